/*
 * Repeats open() while signals interrupt it; the returned descriptor stays non-blocking, and the
 * caller must close it.
 */
#include "base/FileOpening.h"

#include <fcntl.h>

#include <cerrno>

namespace brv {

int openForReading(const std::string& path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace brv
