/*
 * Finds the video4linux nodes that udev knows and reports those that come and go. enumerate()
 * takes a snapshot on the caller's thread, while start() launches a watcher thread whose run()
 * waits on a netlink monitor and calls the handler from there. Both turn a udev device into a
 * V4L2Node through nodeOf() and leave out devices without a device node. stop() wakes the watcher
 * through a pipe and joins it.
 */
#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/Bundle.h"
#include "base/PosixError.h"
#include "capture/v4l2/V4L2DeviceMonitor.h"
#include "log/SystemLog.h"

namespace brv::capture::v4l2 {

// The pointer leads into the node's own map and holds only as long as that entry does. Null means
// the key is absent; a property udev lists without a value gives an empty string, as nodeOf()
// stores it.
const std::string* V4L2Node::property(const std::string& key) const {
    const auto it = properties.find(key);
    return it == properties.end() ? nullptr : &it->second;
}

namespace {

void logMonitorError(const std::string& message) {
    static const brv::log::SystemLog log(std::string(brv::vendorPrefix()) + ".capture", "V4L2");
    log.log(brv::log::Level::Error, message);
}

// Copies what it reads, so the node can outlive the device, which stays the caller's to release.
// What udev does not report keeps the node's default.
V4L2Node nodeOf(udev_device* device) {
    V4L2Node node;
    if (const char* devnode = udev_device_get_devnode(device)) node.devnode = devnode;
    if (const char* syspath = udev_device_get_syspath(device)) node.syspath = syspath;
    if (const char* index = udev_device_get_sysattr_value(device, "index")) node.index = std::atoi(index);
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_device_get_properties_list_entry(device)) {
        const char* name = udev_list_entry_get_name(entry);
        const char* value = udev_list_entry_get_value(entry);
        if (name) node.properties[name] = value ? value : "";
    }
    return node;
}

class UdevDeviceMonitor final : public V4L2DeviceMonitor {
public:
    explicit UdevDeviceMonitor(std::shared_ptr<V4L2DeviceIO> io) : io_(std::move(io)), udev_(udev_new()) {
        if (!udev_) logMonitorError("udev is not available; no cameras will be listed");
    }

    ~UdevDeviceMonitor() override {
        // The watcher uses monitor_, so it has to be joined before the monitor is released.
        stop();
        if (monitor_) udev_monitor_unref(monitor_);
        if (monitorUdev_) udev_unref(monitorUdev_);
        if (udev_) udev_unref(udev_);
    }

    void start(Handler handler) override {
        std::lock_guard lock(mutex_);
        // A watcher that gave up after an error is still joinable and counts as started until
        // stop() has joined it.
        if (!udev_ || thread_.joinable()) return;
        // A context is not to be used by two threads at once: the watcher
        // gets one of its own.
        monitorUdev_ = udev_new();
        monitor_ = monitorUdev_ ? udev_monitor_new_from_netlink(monitorUdev_, "udev") : nullptr;
        // Events queue up from the moment receiving is enabled. The pipe comes last, so a failure
        // before it leaves no descriptors to close.
        if (!monitor_ || udev_monitor_filter_add_match_subsystem_devtype(monitor_, "video4linux", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor_) < 0 || pipe2(stopPipe_, O_CLOEXEC) < 0) {
            logMonitorError("Cannot watch udev for cameras coming and going");
            if (monitor_) udev_monitor_unref(monitor_);
            monitor_ = nullptr;
            return;
        }
        thread_ = std::thread([this, handler = std::move(handler)] { run(handler); });
    }

    std::vector<V4L2Node> enumerate() override {
        std::vector<V4L2Node> nodes;
        if (!udev_) return nodes;
        udev_enumerate* e = udev_enumerate_new(udev_);
        if (!e) return nodes;
        udev_enumerate_add_match_subsystem(e, "video4linux");
        udev_enumerate_scan_devices(e);
        udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
            udev_device* device = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
            // The device can vanish between the scan and this call.
            if (!device) continue;
            V4L2Node node = nodeOf(device);
            if (!node.devnode.empty()) nodes.push_back(std::move(node));
            udev_device_unref(device);
        }
        udev_enumerate_unref(e);
        return nodes;
    }

    void stop() override {
        // The lock is held through the join, and the handler runs on the thread being joined, so a
        // handler must call neither start() nor stop(). The pipe is closed after the join because
        // run() polls its read end.
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) return;
        wakeStopPipe(*io_, stopPipe_[1]);
        thread_.join();
        close(stopPipe_[0]);
        if (stopPipe_[1] >= 0) close(stopPipe_[1]);
        stopPipe_[0] = stopPipe_[1] = -1;
    }

private:
    // Sleeps without a timeout until udev or the stop pipe has something. Whatever happens on the
    // pipe, a hang-up included, ends the loop before a device is received. Of udev's actions only
    // add and remove are passed on.
    void run(const Handler& handler) {
        pollfd fds[2] = {{udev_monitor_get_fd(monitor_), POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        for (;;) {
            if (io_->poll(fds, 2, -1) < 0) {
                const int e = errno;
                if (e == EINTR) continue;
                logMonitorError("The udev watcher failed and stopped: " + brv::systemText(e));
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            udev_device* device = udev_monitor_receive_device(monitor_);
            if (!device) continue;
            const char* action = udev_device_get_action(device);
            const V4L2Node node = nodeOf(device);
            udev_device_unref(device);
            if (!action || node.devnode.empty()) continue;
            const std::string a = action;
            if (a == "add") handler(Action::Added, node);
            if (a == "remove") handler(Action::Removed, node);
        }
    }

    std::mutex mutex_;
    std::shared_ptr<V4L2DeviceIO> io_;
    ::udev* udev_;
    ::udev* monitorUdev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    int stopPipe_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace

std::unique_ptr<V4L2DeviceMonitor> V4L2DeviceMonitor::udev(std::shared_ptr<V4L2DeviceIO> io) {
    return std::make_unique<UdevDeviceMonitor>(std::move(io));
}

}  // namespace brv::capture::v4l2
