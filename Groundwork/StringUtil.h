#pragma once

#include <string>
#include <string_view>

namespace groundwork {

class StringUtil {
public:
    static constexpr size_t kMaxSessionNameCharacters = 255;

    // A session name fit for the server and for file names: each BEL, BS,
    // ESC, FF, LF, CR, TAB and VT becomes a blank, and a name of 256 or more
    // characters (Unicode code points) keeps its first 255. Bytes that are not
    // UTF-8 become U+FFFD, so the result is always whole UTF-8.
    static std::string sanitizeSessionName(std::string_view name);

    // Orders texts the way people read version and file numbers: runs of
    // ASCII digits compare as numbers ("10.0" after "9.9", "007" equal to
    // "7"), everything else byte by byte. Negative, zero or positive.
    static int compareNumerically(std::string_view a, std::string_view b);
};

}  // namespace groundwork
