/*
 * Resolves paths through the file system and compares them as plain text, so the containment test
 * is only right for paths that have been resolved first.
 */
#include "brivarod/Extensions/PathAdditions.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/PosixError.h"

namespace brivarod {

std::optional<std::string> canonicalPath(const std::string& path, brv::Error* error) {
    if (path.empty()) {
        brv::assignError(error, brv::fileError(ENOENT, path));
        return std::nullopt;
    }
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) {
        brv::assignError(error, brv::fileError(errno, path));
        return std::nullopt;
    }
    return std::string(resolved);
}

std::optional<std::string> componentsBelow(const std::string& path, const std::string& folder) {
    // The root "/" already ends in a slash and stays as it is; "//" would match no canonical path.
    const std::string prefix = (!folder.empty() && folder.back() == '/') ? folder : folder + "/";
    // The folder itself is not inside: "/r/abc" is shorter than the prefix "/r/abc/".
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return path.substr(prefix.size());
}

bool hasParentComponent(const std::string& path) {
    std::size_t start = 0;
    // In "a/.." the pieces are "a" and "..", so it counts; a name such as "a..b" is compared whole
    // and does not.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace brivarod
