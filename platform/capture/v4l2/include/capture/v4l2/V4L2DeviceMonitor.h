#pragma once

// The video4linux device nodes of the machine, and notices when one comes or
// goes: udev's view, behind an interface so that the provider's hot-plug
// handling can be driven without hardware.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capture/v4l2/V4L2DeviceIO.h"

namespace brv::capture::v4l2 {

// One video4linux node as udev describes it.
struct V4L2Node {
    std::string devnode;  // "/dev/video0"
    std::string syspath;
    // The node's number among the nodes of one device (sysfs "index"): a UVC
    // camera's picture node is 0, its metadata node 1.
    int index = 0;
    // udev's properties: ID_PATH, ID_SERIAL, ID_SERIAL_SHORT, ID_VENDOR_ID,
    // ID_MODEL_ID, ID_USB_DRIVER, ID_USB_INTERFACE_NUM, ID_V4L_PRODUCT, ...
    std::map<std::string, std::string> properties;

    const std::string* property(const std::string& key) const;
};

class V4L2DeviceMonitor {
public:
    enum class Action { Added, Removed };
    using Handler = std::function<void(Action action, const V4L2Node& node)>;

    virtual ~V4L2DeviceMonitor() = default;

    // Starts watching; `handler` runs on the monitor's own thread, one notice
    // at a time. Start before enumerate() so that no node that comes between
    // the two is missed (a node may then be reported twice).
    virtual void start(Handler handler) = 0;
    // The nodes present now.
    virtual std::vector<V4L2Node> enumerate() = 0;
    // No handler runs once this has returned.
    virtual void stop() = 0;

    // udev's; without udev (no /sys, no udevd) it lists nothing and reports
    // nothing. Its watcher waits and is woken to stop through `io`.
    static std::unique_ptr<V4L2DeviceMonitor> udev(std::shared_ptr<V4L2DeviceIO> io = V4L2DeviceIO::system());
};

}  // namespace brv::capture::v4l2
