/*
 * Turns a base directory and an optional component into a path that exists as a directory. The
 * component is checked as text before makeDirectories runs, so a refused one creates nothing.
 * Failures travel as errno values and become a brv::Error only in findOrCreateDirectory.
 */
#include "Groundwork/BRVFileManagerAdditions.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/Bundle.h"
#include "base/PosixError.h"

namespace groundwork {

namespace {

// Compares whole parts between slashes, so "a/.." is refused at its second part while a name like
// "..a" passes. Empty parts, as in "a//b" or after a trailing slash, are accepted.
bool componentStaysInside(const std::string& component) {
    if (component.empty() || component.front() == '/') return false;
    size_t start = 0;
    while (start <= component.size()) {
        size_t end = component.find('/', start);
        if (end == std::string::npos) end = component.size();
        const std::string part = component.substr(start, end - start);
        if (part == ".." || part == ".") return false;
        start = end + 1;
    }
    return true;
}

// mkdir -p with private permissions; answers 0 or the errno of the failure.
int makeDirectories(const std::string& path) {
    // Starts at 1 so that the leading slash never yields an empty prefix, and runs to size() so
    // that the last part is made too: "/a/b" creates "/a" at 2 and "/a/b" at 4.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        const std::string prefix = path.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        // EEXIST is also what mkdir reports for a plain file, hence the stat below. It follows
        // symbolic links, so a link to a directory counts as one.
        if (errno != EEXIST) return errno;
        struct stat st {};
        if (::stat(prefix.c_str(), &st) != 0) return errno;
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    }
    return 0;
}

}  // namespace

std::optional<std::string> findOrCreateDirectory(BRVSearchPathDirectory, BRVSearchPathDomain,
                                                 const std::optional<std::string>& appendPathComponent,
                                                 brv::Error* error) {
    // Only the user's Application Support directory is ever asked for.
    std::string path = brv::applicationSupportBase();
    // The cleared error lets applicationSupportDirectory tell this case from a failed creation and
    // print nothing.
    if (path.empty()) {
        brv::assignError(error, brv::Error());
        return std::nullopt;
    }
    if (appendPathComponent) {
        if (!componentStaysInside(*appendPathComponent)) {
            brv::assignError(error, brv::fileError(EINVAL, *appendPathComponent));
            return std::nullopt;
        }
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        path += "/" + *appendPathComponent;
    }
    if (int code = makeDirectories(path); code != 0) {
        brv::assignError(error, brv::fileError(code, path));
        return std::nullopt;
    }
    brv::assignError(error, brv::Error());
    return path;
}

}  // namespace groundwork
