#pragma once

// Who a camera is: the identifier that finds it again after it was unplugged,
// the name to show and the model that block lists name.

#include <cstdint>
#include <string>

#include "capture/v4l2/V4L2DeviceMonitor.h"

namespace brv::capture::v4l2 {

// The driver's answer to VIDIOC_QUERYCAP.
struct V4L2Capability {
    std::string driver;
    std::string card;
    std::string busInfo;
    uint32_t capabilities = 0;
    uint32_t deviceCaps = 0;

    // The node itself (not only another node of its device) captures
    // pictures through the single-planar interface; metadata nodes do not.
    bool capturesVideo() const;
};

struct V4L2CameraIdentity {
    // "v4l2:" and, in order of preference: udev's ID_SERIAL when the device
    // has a serial number, its ID_PATH (the port it is plugged into), the
    // driver's bus information, the device node; a node other than the
    // device's first gets "#" and its index.
    std::string uniqueID;
    // The driver's card name; udev's product name, then the node, when empty.
    std::string localizedName;
    // USB cameras: "UVC Camera VendorID_0x046d ProductID_0x0825" (or "USB
    // Camera" with another driver than uvcvideo), the form the engine's block
    // list and the synthetic cameras use. Others: the driver's name and the
    // card name.
    std::string modelID;

    static V4L2CameraIdentity make(const V4L2Node& node, const V4L2Capability& capability);
};

}  // namespace brv::capture::v4l2
