#pragma once

// Path checks for files handed over from outside: resolved on disk, compared
// by whole components.

#include <optional>
#include <string>

#include "base/Error.h"

namespace brivarod {

// The absolute path with every link, "." and ".." resolved; nothing (and the
// system's error) when the path does not exist or cannot be resolved.
std::optional<std::string> canonicalPath(const std::string& path, brv::Error* error);

// The part of `path` below `folder` when `path` lies strictly inside it by
// whole components ("/r/abc/x" is inside "/r/abc", "/r/abcd/x" is not).
// Both must already be canonical.
std::optional<std::string> componentsBelow(const std::string& path, const std::string& folder);

// True when a path names a ".." component anywhere.
bool hasParentComponent(const std::string& path);

}  // namespace brivarod
