#include "log/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/PosixError.h"

namespace brv::log {

bool LogFile::createEmpty(const std::string& path, Error* error) {
    // Written beside the target and renamed over it, so the replacement is
    // atomic and a link planted at the path is not followed.
    std::vector<char> tmpl(path.begin(), path.end());
    const char suffix[] = ".XXXXXX";
    tmpl.insert(tmpl.end(), suffix, suffix + sizeof suffix);  // keeps the NUL
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        assignError(error, fileError(errno, path));
        return false;
    }
    const std::string tmp(tmpl.data());
    int failure = 0;
    if (::fchmod(fd, 0600) != 0) failure = errno;
    ::close(fd);
    if (failure == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) failure = errno;
    if (failure != 0) {
        ::unlink(tmp.c_str());
        assignError(error, fileError(failure, path));
        return false;
    }
    return true;
}

std::unique_ptr<LogFile> LogFile::openForAppending(const std::string& path, Error* error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) {
        assignError(error, fileError(errno, path));
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A device or pipe at the log path is not ours to write into.
        ::close(fd);
        assignError(error, fileError(EINVAL, path));
        return nullptr;
    }
    return std::unique_ptr<LogFile>(new LogFile(fd, path));
}

LogFile::~LogFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool LogFile::append(std::string_view bytes) const {
    if (bytes.empty()) return true;
    ssize_t n;
    do {
        n = ::write(fd_, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    // A short write (disk full) is not retried: the rest could land after
    // another thread's line and garble both.
    return n == static_cast<ssize_t>(bytes.size());
}

}  // namespace brv::log
