/*
 * Derives a camera's identity from the udev properties of its node and the driver's capability
 * answer. V4L2CameraIdentity::make builds the unique ID, the display name and the model ID
 * separately, each from the best source present with fallbacks behind it. The unique ID must come
 * out the same on each plug-in, since the provider matches returning cameras by it.
 */
#include "capture/v4l2/V4L2CameraIdentity.h"

#include <linux/videodev2.h>

namespace brv::capture::v4l2 {

namespace {

// A missing property and an empty one count the same, so both move on to the next fallback.
bool nonEmpty(const std::string* value) { return value && !value->empty(); }

// udev writes USB ids as four lower-case hex digits; anything else is not an id.
bool isUsbId(const std::string* value) {
    if (!value || value->size() != 4) return false;
    for (const char c : *value) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

bool V4L2Capability::capturesVideo() const {
    // With V4L2_CAP_DEVICE_CAPS set, capabilities describes the whole device and device_caps this
    // node alone. A camera's metadata node would otherwise pass for a capture node.
    const uint32_t caps = (capabilities & V4L2_CAP_DEVICE_CAPS) ? deviceCaps : capabilities;
    return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

V4L2CameraIdentity V4L2CameraIdentity::make(const V4L2Node& node, const V4L2Capability& capability) {
    V4L2CameraIdentity identity;

    // A serial number tells two cameras of one model apart wherever they are
    // plugged in; without one the port is what stays the same.
    std::string key;
    const std::string* serial = node.property("ID_SERIAL");
    const std::string* path = node.property("ID_PATH");
    // udev fills ID_SERIAL from vendor and model even when the device has no serial number, so
    // ID_SERIAL_SHORT is what proves there is one.
    if (nonEmpty(node.property("ID_SERIAL_SHORT")) && nonEmpty(serial)) {
        key = *serial;
        // Two cameras inside one USB device share its serial; the interface number separates them,
        // as in "v4l2:Cam_42-02".
        if (const std::string* interface = node.property("ID_USB_INTERFACE_NUM"); nonEmpty(interface))
            key += "-" + *interface;
    } else if (nonEmpty(path)) {
        key = *path;
    } else if (!capability.busInfo.empty()) {
        key = capability.busInfo;
    } else {
        key = node.devnode;
    }
    identity.uniqueID = "v4l2:" + key;
    // Further nodes with the same key get a suffix such as "#1"; index 0 keeps the bare key.
    if (node.index > 0) identity.uniqueID += "#" + std::to_string(node.index);

    if (!capability.card.empty()) {
        identity.localizedName = capability.card;
    } else if (const std::string* product = node.property("ID_V4L_PRODUCT"); nonEmpty(product)) {
        identity.localizedName = *product;
    } else {
        identity.localizedName = node.devnode;
    }

    const std::string* vendor = node.property("ID_VENDOR_ID");
    const std::string* model = node.property("ID_MODEL_ID");
    // Both ids must pass: "1a2b" and "00ff" give "VendorID_0x1a2b ProductID_0x00ff", while "1A2B"
    // sends the camera to the driver and card text below.
    if (isUsbId(vendor) && isUsbId(model)) {
        const std::string* driver = node.property("ID_USB_DRIVER");
        const bool uvc = (driver && *driver == "uvcvideo") || capability.driver == "uvcvideo";
        identity.modelID =
            std::string(uvc ? "UVC Camera" : "USB Camera") + " VendorID_0x" + *vendor + " ProductID_0x" + *model;
    } else {
        identity.modelID = capability.driver;
        if (!capability.card.empty()) identity.modelID += (identity.modelID.empty() ? "" : " ") + capability.card;
    }
    return identity;
}

}  // namespace brv::capture::v4l2
