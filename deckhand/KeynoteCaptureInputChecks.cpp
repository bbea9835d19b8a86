/*
 * Judges names and paths by their text first and looks at the disk only for a presentation
 * document. normalComponents splits a path or refuses it, and the two path checks compare the last
 * components with the expected identifiers. Those checks return a sentence for the caller on
 * failure and nothing on success.
 */
#include "deckhand/KeynoteCaptureInputChecks.h"

#include <cctype>
#include <filesystem>
#include <vector>

#include "deckhand/DirectoryHandle.h"

namespace keynote {

namespace {

constexpr size_t kMaxPathBytes = 4096;

// The components of an absolute, normal path; nothing for any other.
std::optional<std::vector<std::string>> normalComponents(const std::string& path) {
    if (path.empty() || path.front() != '/' || path.size() > kMaxPathBytes) return std::nullopt;
    if (path.find('\0') != std::string::npos) return std::nullopt;
    std::vector<std::string> parts;
    size_t start = 1;
    // "/a/b" gives "a" and "b". With "/a/" the loop runs once more at the end, finds an empty part
    // and refuses the path; "/" fails the same way.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

}  // namespace

bool isCanonicalUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast matters: isxdigit is undefined for negative char values.
        if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

bool isSlideImageFileName(std::string_view name) {
    constexpr std::string_view prefix = "slide.";
    constexpr std::string_view suffix = ".jpg";
    // The shortest name is 6 + 3 + 4 = 13 characters, as in "slide.001.jpg", so prefix and suffix
    // cannot overlap. The upper limit of 32 leaves room for 22 digits.
    if (name.size() < prefix.size() + 3 + suffix.size() || name.size() > 32) return false;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    for (char c : digits)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::optional<std::string> checkCaptureFolder(const std::string& folder, const std::string& recordingId) {
    if (!isCanonicalUUID(recordingId)) return "The recording id is not a UUID.";
    auto parts = normalComponents(folder);
    if (!parts) return "The recording folder is not an absolute path without '.' or '..' components.";
    // An exact comparison: the same UUID in the other letter case is refused.
    if (parts->empty() || parts->back() != recordingId)
        return "The recording folder is not named after the recording id.";
    return std::nullopt;
}

std::optional<std::string> checkPresentationDocument(const std::string& path) {
    auto parts = normalComponents(path);
    // Three components are needed because the last three are read below: recording, presentation
    // and file.
    if (!parts || parts->size() < 3)
        return "The presentation path is not an absolute path without '.' or '..' components.";
    const std::string& file = (*parts)[parts->size() - 1];
    const std::string& presentation = (*parts)[parts->size() - 2];
    const std::string& recording = (*parts)[parts->size() - 3];
    if (!isCanonicalUUID(presentation) || !isCanonicalUUID(recording))
        return "The presentation path does not lie in a presentation folder of a recording folder.";
    if (file != presentation + ".key") return "The presentation file is not named after its presentation folder.";

    // What the folder is counts, not what it is called: a link anywhere on
    // the way would lead the service's writes elsewhere.
    int failure = 0;
    DirectoryHandle folder =
        DirectoryHandle::open(std::filesystem::path(path).parent_path(), DirectoryHandle::Missing::Fail, &failure);
    if (!folder.isOpen()) return "The presentation folder is not a folder reached without symbolic links.";
    // Asked through the open folder, and of the entry itself, so a link in the deck's place is
    // refused.
    if (!folder.holdsRegularFile(file)) return "The presentation file is not a regular file.";
    return std::nullopt;
}

}  // namespace keynote
