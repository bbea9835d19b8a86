#pragma once

// The system calls a V4L2 camera is driven through. Everything the camera
// provider asks of a device node goes through one of these, so that tests can
// replay what a driver answered; no camera can be attached to a build machine.

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace brv::capture::v4l2 {

class V4L2DeviceIO {
public:
    virtual ~V4L2DeviceIO() = default;

    // Each as its system call: -1 (mmap: MAP_FAILED) with errno set on failure.
    virtual int open(const std::string& path, int flags) = 0;
    virtual int close(int fd) = 0;
    // Retried while interrupted by a signal.
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void* mmap(size_t length, int prot, int flags, int fd, int64_t offset) = 0;
    virtual int munmap(void* address, size_t length) = 0;
    // The set may hold descriptors that did not come from open() (a stop pipe).
    virtual int poll(pollfd* fds, nfds_t count, int timeoutMs) = 0;
    // Writes to a stop pipe (never to a device node).
    virtual long write(int fd, const void* data, size_t size) = 0;
    // CLOCK_MONOTONIC in nanoseconds: the time drivers stamp pictures with.
    virtual int64_t monotonicNowNs() = 0;

    // The kernel's.
    static std::shared_ptr<V4L2DeviceIO> system();
};

// Wakes the thread that polls the read end of a stop pipe: writes a byte
// (again when a signal interrupts it); when the byte cannot be written, closes
// the write end, which the reader sees as a hang-up. Either way the reader
// wakes, so joining it cannot wait for ever. `writeEnd` is -1 once closed.
void wakeStopPipe(V4L2DeviceIO& io, int& writeEnd);

}  // namespace brv::capture::v4l2
