#pragma once

// A camera's formats as the driver enumerates them (VIDIOC_ENUM_FMT,
// VIDIOC_ENUM_FRAMESIZES, VIDIOC_ENUM_FRAMEINTERVALS), turned into the
// capture layer's formats with their frame-rate ranges.

#include <cstdint>
#include <vector>

#include "capture/CaptureFormat.h"
#include "capture/v4l2/V4L2CameraIdentity.h"
#include "capture/v4l2/V4L2DeviceIO.h"

namespace brv::capture::v4l2 {

struct V4L2CameraFormat {
    CaptureFormat format;
    uint32_t fourcc = 0;  // the driver's pixel format
};

// The subtype of a driver's pixel format; false for those the engine cannot
// take (compressed streams other than motion JPEG, Bayer, greyscale, ...).
// "MJPG" and "JPEG" are both motion JPEG.
bool subtypeForFourcc(uint32_t fourcc, VideoSubtype* out);

// VIDIOC_QUERYCAP; false with errno's value in *errorNumber.
bool queryCapability(V4L2DeviceIO& io, int fd, V4L2Capability* out, int* errorNumber);

// Every format in the driver's order, one per pixel format and size (the
// first pixel format of a subtype wins when two map onto one). Discrete
// sizes are taken as listed; a stepwise or continuous range of sizes gives
// the common sizes that lie on its steps and its largest size. Discrete
// frame intervals become one fixed rate each, a stepwise or continuous range
// of intervals one range. A driver that cannot enumerate the intervals of a
// size gets the rate it reports for its current format (VIDIOC_G_PARM), or
// 30 frames per second when it reports none.
std::vector<V4L2CameraFormat> enumerateFormats(V4L2DeviceIO& io, int fd);

}  // namespace brv::capture::v4l2
