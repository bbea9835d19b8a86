// Reading of multipart/related request bodies, as MTOM callers send them: a
// media type with its parameters and the parts of a body framed by its
// boundary. Every read stays inside the body handed in; a body that does not
// follow the framing is refused, never guessed at. Both SOAP groups read their
// MTOM requests through this one parser (see MtomRequest.h).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devserver {

// A media type with its parameters ("multipart/related;type=...;boundary=...").
// The type and the parameter names are kept in lower case; values are
// unquoted.
struct MediaType {
    std::string type;
    std::map<std::string, std::string> parameters;

    const std::string* parameter(const std::string& lowerCaseName) const;
};

// Nothing, with the reason, when the text is not a media type followed by
// well-formed parameters.
std::optional<MediaType> parseMediaType(std::string_view text, std::string* why = nullptr);

// One body part: its headers (names in lower case, values trimmed) and a view
// of its bytes inside the body that was parsed.
struct MimePart {
    std::map<std::string, std::string> headers;
    std::string_view body;

    const std::string* header(const std::string& lowerCaseName) const;
    // The Content-ID without its angle brackets; nothing when it has none.
    std::optional<std::string> contentId() const;
};

class MultipartRelated {
public:
    // Callers send two parts (envelope and one attachment); the caps keep a
    // hostile body from making a long list or a huge header map.
    static constexpr std::size_t kMaxParts = 8;
    static constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
    static constexpr std::size_t kMaxHeaderLines = 32;

    // Parts of `body` framed by `boundary`. The views point into `body`, which
    // must outlive the result. Nothing, with the reason, when the body has no
    // opening delimiter, a part without its blank line after the headers, a
    // malformed or repeated header, headers over either cap, no closing
    // delimiter, or too many parts.
    static std::optional<std::vector<MimePart>> parseParts(std::string_view body, const std::string& boundary,
                                                           std::string* why = nullptr);

    // A boundary as RFC 2046 allows it: 1 to 70 characters of its set, not
    // ending in a space.
    static bool isValidBoundary(const std::string& boundary);
};

// The part whose Content-ID is `contentId`, given with or without its angle
// brackets (a `start` parameter is written either way).
const MimePart* findPartByContentId(const std::vector<MimePart>& parts, const std::string& contentId);

}  // namespace devserver
