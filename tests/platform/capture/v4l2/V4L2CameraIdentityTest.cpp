/*
 * Checks two decisions about a video node: what the camera behind it is called, and whether it is
 * a camera at all. The first test feeds udev's properties and the driver's capability answer to
 * V4L2CameraIdentity::make() and compares the three names that come out. The second sets only
 * capability masks and asks capturesVideo(). Both work on plain values, with no device or fake
 * driver.
 */
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include "capture/v4l2/V4L2CameraIdentity.h"

namespace {

using brv::capture::v4l2::V4L2CameraIdentity;
using brv::capture::v4l2::V4L2Capability;
using brv::capture::v4l2::V4L2Node;

// The cases run from the richest description to the poorest, each taking away a source so that the
// next one has to serve.
TEST(V4L2CameraIdentityTest, UdevPropertiesAndTheDriversAnswerNameTheCamera) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> properties;
        int index;
        V4L2Capability capability;
        const char* uniqueID;
        const char* localizedName;
        const char* modelID;
    };
    // Shared by the first two cases, so their different unique IDs can come only from the udev
    // properties. Both capability masks are zero, as they play no part in the names.
    const V4L2Capability c920{"uvcvideo", "HD Pro Webcam C920", "usb-0000:00:14.0-2", 0, 0};
    // With ID_SERIAL_SHORT the ID is ID_SERIAL plus the interface number, "-00"; without it
    // ID_PATH is used, even though ID_SERIAL is there. Index 2 adds "#2", index 0 adds nothing.
    // The third case has no ID_USB_DRIVER, yet the driver name uvcvideo still makes it a UVC
    // Camera. "46D" is no four-digit ID and has no model beside it, so the model falls back to the
    // driver's name.
    const Case cases[] = {
        {"serial number: found again on any port",
         {{"ID_SERIAL", "046d_HD_Pro_Webcam_C920_A1B2C3D4"},
          {"ID_SERIAL_SHORT", "A1B2C3D4"},
          {"ID_PATH", "pci-0000:00:14.0-usb-0:2:1.0"},
          {"ID_VENDOR_ID", "046d"},
          {"ID_MODEL_ID", "082d"},
          {"ID_USB_DRIVER", "uvcvideo"},
          {"ID_USB_INTERFACE_NUM", "00"}},
         0,
         c920,
         "v4l2:046d_HD_Pro_Webcam_C920_A1B2C3D4-00",
         "HD Pro Webcam C920",
         "UVC Camera VendorID_0x046d ProductID_0x082d"},
        {"no serial number: two of a model differ by their port",
         {{"ID_SERIAL", "046d_HD_Pro_Webcam_C920"},
          {"ID_PATH", "pci-0000:00:14.0-usb-0:3:1.0"},
          {"ID_VENDOR_ID", "046d"},
          {"ID_MODEL_ID", "082d"},
          {"ID_USB_DRIVER", "uvcvideo"}},
         0,
         c920,
         "v4l2:pci-0000:00:14.0-usb-0:3:1.0",
         "HD Pro Webcam C920",
         "UVC Camera VendorID_0x046d ProductID_0x082d"},
        {"a second picture node of one device",
         {{"ID_PATH", "pci-0000:00:14.0-usb-0:5:1.2"}, {"ID_VENDOR_ID", "04f2"}, {"ID_MODEL_ID", "b6dd"}},
         2,
         {"uvcvideo", "Integrated IR Camera", "usb-0000:00:14.0-5", 0, 0},
         "v4l2:pci-0000:00:14.0-usb-0:5:1.2#2",
         "Integrated IR Camera",
         "UVC Camera VendorID_0x04f2 ProductID_0xb6dd"},
        {"a USB camera of another driver",
         {{"ID_PATH", "pci-0000:00:1d.0-usb-0:1:1.0"},
          {"ID_VENDOR_ID", "0ac8"},
          {"ID_MODEL_ID", "301b"},
          {"ID_USB_DRIVER", "gspca_zc3xx"}},
         0,
         {"zc3xx", "PC Camera", "usb-0000:00:1d.0-1", 0, 0},
         "v4l2:pci-0000:00:1d.0-usb-0:1:1.0",
         "PC Camera",
         "USB Camera VendorID_0x0ac8 ProductID_0x301b"},
        {"no udev path: the driver's bus information",
         {},
         0,
         {"vivid", "vivid", "platform:vivid-000", 0, 0},
         "v4l2:platform:vivid-000",
         "vivid",
         "vivid vivid"},
        {"no card name: udev's product name; ids that are not USB ids",
         {{"ID_PATH", "platform-fe801000.csi"}, {"ID_V4L_PRODUCT", "unicam"}, {"ID_VENDOR_ID", "46D"}},
         0,
         {"unicam", "", "platform:fe801000.csi", 0, 0},
         "v4l2:platform-fe801000.csi",
         "unicam",
         "unicam"},
        {"nothing but the node", {}, 0, {"", "", "", 0, 0}, "v4l2:/dev/video4", "/dev/video4", ""},
    };
    for (const auto& c : cases) {
        V4L2Node node;
        // The same for every case, but expected in a result only by the last one, where nothing
        // else is known.
        node.devnode = "/dev/video4";
        node.index = c.index;
        node.properties = c.properties;
        const auto identity = V4L2CameraIdentity::make(node, c.capability);
        EXPECT_EQ(identity.uniqueID, c.uniqueID) << c.name;
        EXPECT_EQ(identity.localizedName, c.localizedName) << c.name;
        EXPECT_EQ(identity.modelID, c.modelID) << c.name;
    }
}

// A camera needs both V4L2_CAP_VIDEO_CAPTURE and V4L2_CAP_STREAMING, looked up in the mask that
// speaks for the node.
TEST(V4L2CameraIdentityTest, OnlyNodesThatStreamPicturesAreCameras) {
    struct Case {
        const char* name;
        uint32_t capabilities;
        uint32_t deviceCaps;
        bool camera;
    };
    // What a device with a picture and a metadata node reports on either of them. The first two
    // cases share it, so only deviceCaps can separate them.
    const uint32_t all = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
    // Without V4L2_CAP_DEVICE_CAPS, deviceCaps means nothing and capabilities decides: the old
    // driver's 0 must not rule it out. Multi-planar capture has a flag of its own and does not
    // count as V4L2_CAP_VIDEO_CAPTURE.
    const Case cases[] = {
        {"a UVC camera's picture node", all, V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING, true},
        {"its metadata node", all, V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING, false},
        {"an old driver without per-node capabilities", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING, 0, true},
        {"read() only, no streaming", V4L2_CAP_DEVICE_CAPS | V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE,
         V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE, false},
        {"multi-planar only", V4L2_CAP_DEVICE_CAPS | V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING,
         V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING, false},
        {"an output device", V4L2_CAP_DEVICE_CAPS | V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING,
         V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING, false},
    };
    for (const auto& c : cases) {
        V4L2Capability capability;
        capability.capabilities = c.capabilities;
        capability.deviceCaps = c.deviceCaps;
        EXPECT_EQ(capability.capturesVideo(), c.camera) << c.name;
    }
}

}  // namespace
