/*
 * Collects a child process's output from two pipes at once, so that neither fills up while the
 * other is being read. A poll loop gives each ready stream one read per round, until both have
 * ended or poll itself fails. An error is returned beside whatever output was gathered, and the
 * descriptors stay open for the caller.
 */
#include "watch/PipeDrainer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/PosixError.h"

namespace brv::watch {

namespace {

struct Stream {
    int fd;
    std::string* data;
    bool* truncated;
    bool open;
};

// Reads what poll(2) said is there. Returns false once the stream has ended.
bool readAvailable(Stream& stream, size_t cap, std::optional<Error>& error) {
    char buffer[64 * 1024];
    ssize_t n;
    do {
        n = ::read(stream.fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0) {
        if (!error) error = posixError(errno, "Cannot read from a child process's pipe");
        return false;
    }
    if (n == 0) return false;
    // Bytes past the cap are read but dropped, so the child does not block on a full pipe. With a
    // cap of 100 and 90 held, a read of 20 keeps 10 and sets the flag.
    const size_t room = cap > stream.data->size() ? cap - stream.data->size() : 0;
    const size_t keep = std::min(room, static_cast<size_t>(n));
    stream.data->append(buffer, keep);
    if (keep < static_cast<size_t>(n)) *stream.truncated = true;
    return true;
}

}  // namespace

DrainedOutput drainPipes(int outFd, int errFd, const DrainOptions& options) {
    DrainedOutput result;
    // If both descriptors are the same, it is read once and everything lands in out.
    Stream streams[2] = {
        {outFd, &result.out, &result.outTruncated, outFd >= 0},
        {errFd, &result.err, &result.errTruncated, errFd >= 0 && errFd != outFd},
    };
    // A step of 0 would make the loop spin; a negative one would wait without limit.
    const int step = static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, options.pollStep.count()));

    while (streams[0].open || streams[1].open) {
        pollfd fds[2];
        nfds_t count = 0;
        // Leads from a slot in fds back to its stream, since ended streams are skipped.
        Stream* polled[2];
        for (Stream& s : streams) {
            if (!s.open) continue;
            fds[count] = {s.fd, POLLIN, 0};
            polled[count++] = &s;
        }
        int ready = ::poll(fds, count, step);
        if (ready < 0) {
            if (errno == EINTR) continue;
            result.error = posixError(errno, "Cannot wait for a child process's output");
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            Stream& s = *polled[i];
            const short revents = fds[i].revents;
            if (revents & POLLNVAL) {
                if (!result.error) result.error = posixError(EBADF, "Cannot read from a child process's pipe");
                s.open = false;
            } else if (revents & (POLLIN | POLLHUP | POLLERR)) {
                // After POLLHUP the pipe may still hold data: read until read() says 0.
                s.open = readAvailable(s, options.maxBytesPerStream, result.error);
            }
        }
    }
    return result;
}

}  // namespace brv::watch
