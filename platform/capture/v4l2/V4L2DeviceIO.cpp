/*
 * Forwards device calls to the operating system through a stateless object, and wakes a thread
 * that waits on a stop pipe.
 */
#include "capture/v4l2/V4L2DeviceIO.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace brv::capture::v4l2 {

namespace {

class SystemDeviceIO final : public V4L2DeviceIO {
public:
    int open(const std::string& path, int flags) override { return ::open(path.c_str(), flags); }
    int close(int fd) override { return ::close(fd); }
    // A signal can interrupt the call, so EINTR is retried here and callers see only real results,
    // with errno intact.
    int ioctl(int fd, unsigned long request, void* arg) override {
        int r;
        do {
            r = ::ioctl(fd, request, arg);
        } while (r < 0 && errno == EINTR);
        return r;
    }
    void* mmap(size_t length, int prot, int flags, int fd, int64_t offset) override {
        return ::mmap(nullptr, length, prot, flags, fd, static_cast<off_t>(offset));
    }
    int munmap(void* address, size_t length) override { return ::munmap(address, length); }
    // Unlike ioctl, an interrupted poll returns to the caller; repeating it with the full timeout
    // would lengthen the wait.
    int poll(pollfd* fds, nfds_t count, int timeoutMs) override { return ::poll(fds, count, timeoutMs); }
    long write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
    int64_t monotonicNowNs() override {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Seconds are widened before multiplying, so the product is 64-bit: 3 s and 5 ns give
        // 3000000005.
        return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }
};

}  // namespace

void wakeStopPipe(V4L2DeviceIO& io, int& writeEnd) {
    if (writeEnd < 0) return;
    const char byte = 1;
    long written = 0;
    do {
        written = io.write(writeEnd, &byte, 1);
    } while (written < 0 && errno == EINTR);
    // A full non-blocking pipe already holds a wake-up.
    if (written == 1 || (written < 0 && errno == EAGAIN)) return;
    // The pipe is the caller's own, not a device node of `io`.
    ::close(writeEnd);
    // Closing the last write end wakes the reader by hang-up instead, and -1 turns later calls
    // into no-ops.
    writeEnd = -1;
}

std::shared_ptr<V4L2DeviceIO> V4L2DeviceIO::system() {
    static const auto io = std::make_shared<SystemDeviceIO>();
    return io;
}

}  // namespace brv::capture::v4l2
