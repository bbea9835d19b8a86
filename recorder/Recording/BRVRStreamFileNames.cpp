/*
 * Builds the names of a stream's files from its id, its tag and a bitrate, without touching the
 * file system. sid() checks and normalises the id, prefix() joins it to a checked tag, and the
 * audio, video and local view names extend that prefix; the history name needs the id alone. A
 * refused part travels up as an empty optional, so no partial name comes out.
 */
#include "recorder/Recording/BRVRStreamFileNames.h"

#include <cctype>

namespace {

// The character functions are undefined for negative values, which a plain char may hold, hence
// the cast to unsigned char here and below.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A tag becomes part of a file name: letters, digits and underscores only, so
// it can neither add a path component nor a further name part.
bool isPlainTag(const std::string& tag) {
    // An empty tag would leave two dots in a row in the name.
    if (tag.empty() || tag.size() > 64) return false;
    for (char c : tag) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    }
    return true;
}

std::optional<std::string> prefix(const std::string& streamId, const std::string& streamTag) {
    auto s = BRVRStreamFileNames::sid(streamId);
    if (!s || !isPlainTag(streamTag)) return std::nullopt;
    return *s + "." + streamTag;
}

}  // namespace

std::optional<std::string> BRVRStreamFileNames::sid(const std::string& streamId) {
    std::string text = streamId;
    // 38 is the 36 characters of the UUID plus two braces. With only one brace the text has 37
    // characters and fails the length test below.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36) return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i) {
        // These positions separate the groups of 8, 4, 4, 4 and 12 hex digits.
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !isHex(text[i])) return std::nullopt;
        // Lower-casing gives one stream the same file names however its id was written.
        text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    }
    return text;
}

std::optional<std::string> BRVRStreamFileNames::audioFileName(const std::string& streamId, const std::string& streamTag,
                                                              int aacBitrate) {
    if (aacBitrate <= 0) return std::nullopt;
    auto p = prefix(streamId, streamTag);
    if (!p) return std::nullopt;
    return *p + "." + std::to_string(aacBitrate) + ".brvra";
}

std::optional<std::string> BRVRStreamFileNames::histFileName(const std::string& streamId) {
    auto s = sid(streamId);
    if (!s) return std::nullopt;
    return *s + ".hist.dat";
}

std::optional<std::string> BRVRStreamFileNames::videoFileName(const std::string& streamId, const std::string& streamTag,
                                                              int levelBitrate) {
    auto p = prefix(streamId, streamTag);
    if (!p) return std::nullopt;
    return *p + "." + std::to_string(levelBitrate) + ".brvrv";
}

std::optional<std::string> BRVRStreamFileNames::localViewPath(const std::string& folder, const std::string& streamId,
                                                              const std::string& streamTag) {
    auto p = prefix(streamId, streamTag);
    if (!p) return std::nullopt;
    return folder + "/" + *p + ".localview.mp4";
}

// "/a" and "/a/" with "b" both give "/a/b"; an empty folder gives "b" alone, a relative path
// rather than one at the root.
std::string BRVRStreamFileNames::pathInFolder(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}
