// udev's watcher of video4linux nodes: what its stop relies on.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "capture/v4l2/V4L2DeviceIO.h"
#include "capture/v4l2/V4L2DeviceMonitor.h"
#include "tests/support/EventLoop.h"

namespace {

using brv::capture::v4l2::V4L2DeviceIO;
using brv::capture::v4l2::V4L2DeviceMonitor;

// The kernel's calls, except that a stop pipe cannot be written to; counts
// the watcher's waits so the test knows it runs.
class UnwritableStopPipe final : public V4L2DeviceIO {
public:
    int open(const std::string& path, int flags) override { return V4L2DeviceIO::system()->open(path, flags); }
    int close(int fd) override { return V4L2DeviceIO::system()->close(fd); }
    int ioctl(int fd, unsigned long request, void* arg) override {
        return V4L2DeviceIO::system()->ioctl(fd, request, arg);
    }
    void* mmap(size_t length, int prot, int flags, int fd, int64_t offset) override {
        return V4L2DeviceIO::system()->mmap(length, prot, flags, fd, offset);
    }
    int munmap(void* address, size_t length) override { return V4L2DeviceIO::system()->munmap(address, length); }
    int poll(pollfd* fds, nfds_t count, int timeoutMs) override {
        ++polls;
        return ::poll(fds, count, timeoutMs);
    }
    int64_t monotonicNowNs() override { return V4L2DeviceIO::system()->monotonicNowNs(); }
    long write(int, const void*, size_t) override {
        ++writes;
        errno = EIO;
        return -1;
    }

    std::atomic<int> polls{0};
    std::atomic<int> writes{0};
};

TEST(UdevDeviceMonitorTest, StopsEvenWhenItsStopPipeCannotBeWritten) {
    auto io = std::make_shared<UnwritableStopPipe>();
    auto monitor = V4L2DeviceMonitor::udev(io);
    monitor->start([](V4L2DeviceMonitor::Action, const brv::capture::v4l2::V4L2Node&) {});
    // A bound on the watcher's start, not a delay the monitor waits.
    brv::test::waitUntil([&] { return io->polls.load() != 0; });
    if (io->polls.load() == 0) GTEST_SKIP() << "udev cannot be watched here (no netlink socket for udev)";

    // A stop that hangs must fail the test, not the run: it goes on a thread
    // of its own that is left behind when it does not come back.
    auto stopped = std::make_shared<std::promise<void>>();
    auto done = stopped->get_future();
    std::thread([monitor = monitor.get(), stopped] {
        monitor->stop();
        stopped->set_value();
    }).detach();
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        (void)monitor.release();  // its watcher still runs: leave it be
        FAIL() << "stop() does not return when the stop pipe cannot be written";
    }
    EXPECT_GE(io->writes.load(), 1) << "the stop tried the pipe first";
}

}  // namespace
