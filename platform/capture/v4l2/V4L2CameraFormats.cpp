/*
 * Asks an open V4L2 node what it is and which pictures it can deliver. Enumeration is nested:
 * enumerateFormats walks the driver's pixel formats, keeps those subtypeForFourcc can map, takes
 * the sizes of each from sizesOf and the frame durations of each size from ratesOf. Each walk
 * raises an index until the ioctl fails, which is how a driver ends a list. No state is kept
 * between calls, and the descriptor stays the caller's to close.
 */
#include "capture/v4l2/V4L2CameraFormats.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <utility>

#include "platform/capture/v4l2/V4L2Fraction.h"

namespace brv::capture::v4l2 {

namespace {

// A driver that never answers EINVAL must not keep us enumerating.
constexpr uint32_t kMaxEntries = 256;

// The sizes offered from a range of sizes, besides its largest.
constexpr std::pair<uint32_t, uint32_t> kCommonSizes[] = {
    {320, 240},  {640, 480},   {800, 600},   {1024, 768},  {1280, 720},
    {1280, 960}, {1600, 1200}, {1920, 1080}, {2560, 1440}, {3840, 2160},
};

// The driver's text fields have a fixed size and may lack a terminator when full, so the search
// for one stops at the field's end.
std::string cString(const uint8_t* bytes, size_t size) {
    const auto* chars = reinterpret_cast<const char*>(bytes);
    return std::string(chars, strnlen(chars, size));
}

// Range and grid test for one dimension. With min 160 and step 64, 800 passes (640 % 64 is 0) but
// 640 fails (480 % 64 is 32). A step of 0 or 1 accepts the whole range and avoids a division by
// zero; testing value >= min first keeps the unsigned subtraction from wrapping.
bool onSteps(uint32_t value, uint32_t min, uint32_t max, uint32_t step) {
    return value >= min && value <= max && (step <= 1 || (value - min) % step == 0);
}

std::vector<std::pair<uint32_t, uint32_t>> sizesOf(V4L2DeviceIO& io, int fd, uint32_t fourcc) {
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    for (uint32_t i = 0; i < kMaxEntries; ++i) {
        v4l2_frmsizeenum e{};
        e.index = i;
        e.pixel_format = fourcc;
        if (io.ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &e) < 0) break;
        if (e.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            sizes.emplace_back(e.discrete.width, e.discrete.height);
            continue;
        }
        // Stepwise and continuous ranges are one answer at index 0.
        const auto& s = e.stepwise;
        for (const auto& [w, h] : kCommonSizes) {
            if (onSteps(w, s.min_width, s.max_width, s.step_width) &&
                onSteps(h, s.min_height, s.max_height, s.step_height))
                sizes.emplace_back(w, h);
        }
        // The range's maximum is offered even when it is no common size: 2592x1944 is appended,
        // while a maximum of 1920x1080 that the loop already added is not listed twice.
        if (std::find(sizes.begin(), sizes.end(), std::make_pair(s.max_width, s.max_height)) == sizes.end())
            sizes.emplace_back(s.max_width, s.max_height);
        break;
    }
    return sizes;
}

// The rate of the current format, for drivers that list no intervals.
FrameRateRange nominalRate(V4L2DeviceIO& io, int fd) {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // A failed ioctl and a time per frame that durationOf rejects, such as 0/0, both fall through
    // to a fixed 30 frames per second.
    if (io.ioctl(fd, VIDIOC_G_PARM, &parm) == 0) {
        const media::MediaTime d = durationOf(parm.parm.capture.timeperframe);
        if (d.isValid()) return {d, d};
    }
    return FrameRateRange::fixed(30);
}

std::vector<FrameRateRange> ratesOf(V4L2DeviceIO& io, int fd, uint32_t fourcc, uint32_t width, uint32_t height) {
    std::vector<FrameRateRange> ranges;
    for (uint32_t i = 0; i < kMaxEntries; ++i) {
        v4l2_frmivalenum e{};
        e.index = i;
        e.pixel_format = fourcc;
        e.width = width;
        e.height = height;
        if (io.ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &e) < 0) break;
        if (e.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            const media::MediaTime d = durationOf(e.discrete);
            // An unusable interval is skipped without ending the walk, so the valid ones after it
            // are still found.
            if (d.isValid()) ranges.push_back({d, d});
            continue;
        }
        // Intervals are times per frame, so the smallest is the fastest rate: min 1/60 and max 1/5
        // give a range from 60 down to 5 frames per second. The step between them is not kept.
        const media::MediaTime fastest = durationOf(e.stepwise.min);
        const media::MediaTime slowest = durationOf(e.stepwise.max);
        if (fastest.isValid() && slowest.isValid()) ranges.push_back({fastest, slowest});
        break;
    }
    // Callers can rely on at least one range, even for a driver that lists no intervals or only
    // invalid ones.
    if (ranges.empty()) ranges.push_back(nominalRate(io, fd));
    return ranges;
}

}  // namespace

// Two fourccs share the MJPEG subtype, so the subtype alone does not tell which one to request
// from the driver; enumerateFormats stores the fourcc beside it. On false, *out is left unwritten.
bool subtypeForFourcc(uint32_t fourcc, VideoSubtype* out) {
    switch (fourcc) {
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: *out = VideoSubtype::MJPEG; return true;
    case V4L2_PIX_FMT_UYVY: *out = VideoSubtype::UYVY422; return true;
    case V4L2_PIX_FMT_YUYV: *out = VideoSubtype::YUYV422; return true;
    case V4L2_PIX_FMT_NV12: *out = VideoSubtype::NV12; return true;
    case V4L2_PIX_FMT_RGB24: *out = VideoSubtype::RGB24; return true;
    case V4L2_PIX_FMT_YUV420: *out = VideoSubtype::YUV420P; return true;
    default: return false;
    }
}

bool queryCapability(V4L2DeviceIO& io, int fd, V4L2Capability* out, int* errorNumber) {
    v4l2_capability cap{};
    if (io.ioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) {
        // errno is read before another call can overwrite it. errorNumber may be null, and *out is
        // written only after the ioctl succeeds.
        if (errorNumber) *errorNumber = errno;
        return false;
    }
    out->driver = cString(cap.driver, sizeof cap.driver);
    out->card = cString(cap.card, sizeof cap.card);
    out->busInfo = cString(cap.bus_info, sizeof cap.bus_info);
    out->capabilities = cap.capabilities;
    out->deviceCaps = cap.device_caps;
    return true;
}

std::vector<V4L2CameraFormat> enumerateFormats(V4L2DeviceIO& io, int fd) {
    std::vector<V4L2CameraFormat> formats;
    for (uint32_t i = 0; i < kMaxEntries; ++i) {
        v4l2_fmtdesc desc{};
        desc.index = i;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (io.ioctl(fd, VIDIOC_ENUM_FMT, &desc) < 0) break;
        VideoSubtype subtype;
        if (!subtypeForFourcc(desc.pixelformat, &subtype)) continue;
        for (const auto& [w, h] : sizesOf(io, fd, desc.pixelformat)) {
            // Sizes become int below, so zero and values an int cannot hold are dropped here.
            if (w == 0 || h == 0 || w > INT32_MAX || h > INT32_MAX) continue;
            // A driver listing both MJPEG and JPEG at 1280x720 yields one entry, under whichever
            // fourcc came first. Testing before ratesOf also saves the interval queries for the
            // duplicate.
            const bool seen = std::any_of(formats.begin(), formats.end(), [&, w = w, h = h](const auto& f) {
                return f.format.subtype == subtype && f.format.width == static_cast<int>(w) &&
                       f.format.height == static_cast<int>(h);
            });
            if (seen) continue;
            formats.push_back({CaptureFormat::video(subtype, static_cast<int>(w), static_cast<int>(h),
                                                    ratesOf(io, fd, desc.pixelformat, w, h)),
                               desc.pixelformat});
        }
    }
    return formats;
}

}  // namespace brv::capture::v4l2
