#pragma once

// Checks of what a caller hands the service: identifiers, slide image names
// and paths. A path that fails names no file the service will touch; the
// caller is refused and the refusal logged.

#include <optional>
#include <string>
#include <string_view>

namespace keynote {

// 8-4-4-4-12 hexadecimal digits with hyphens, either case.
bool isCanonicalUUID(std::string_view text);
// "slide." + at least three decimal digits + ".jpg".
bool isSlideImageFileName(std::string_view name);

// The problem with a recording folder, or nothing: it must be absolute,
// with no empty, "." or ".." components, and named after the recording id,
// which must be a canonical UUID.
std::optional<std::string> checkCaptureFolder(const std::string& folder, const std::string& recordingId);

// The problem with the path of a saved deck to extract from, or nothing: it
// must be <recording folder>/<presentation id>/<presentation id>.key, both
// ids canonical UUIDs, every folder on the way a folder and not a symbolic
// link, and the deck a regular file.
std::optional<std::string> checkPresentationDocument(const std::string& path);

}  // namespace keynote
