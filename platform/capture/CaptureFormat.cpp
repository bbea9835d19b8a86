/*
 * Describes what a device can deliver, as picture size, subtype and frame rate ranges for video or
 * rate and channels for audio. Ranges are stored as frame durations and turned into rates by
 * taking the reciprocal, so the shortest duration belongs to the highest rate. The subtype maps to
 * a short code for text and to a pixel format for media buffers.
 */
#include "capture/CaptureFormat.h"

#include <cmath>
#include <cstdio>

namespace brv::capture {

const char* subtypeCode(VideoSubtype subtype) {
    switch (subtype) {
    case VideoSubtype::MJPEG: return "dmb1";
    case VideoSubtype::UYVY422: return "2vuy";
    case VideoSubtype::YUYV422: return "yuvs";
    case VideoSubtype::NV12: return "420v";
    case VideoSubtype::RGB24: return "24";
    case VideoSubtype::YUV420P: return "y420";
    case VideoSubtype::BGRA: return "BGRA";
    }
    // Reached for a value outside the enumerators, which a cast can produce.
    return "?";
}

media::PixelFormat pixelFormatOf(VideoSubtype subtype) {
    switch (subtype) {
    case VideoSubtype::MJPEG: return media::PixelFormat::MJPEG;
    case VideoSubtype::UYVY422: return media::PixelFormat::UYVY422;
    case VideoSubtype::YUYV422: return media::PixelFormat::YUYV422;
    case VideoSubtype::NV12: return media::PixelFormat::NV12;
    case VideoSubtype::RGB24: return media::PixelFormat::RGB24;
    case VideoSubtype::YUV420P: return media::PixelFormat::YUV420P;
    case VideoSubtype::BGRA: return media::PixelFormat::BGRA;
    }
    // A value outside the enumerators is treated as planar YUV.
    return media::PixelFormat::YUV420P;
}

// A shortest duration of 1/30 s gives 30. A zero or negative duration gives 0 instead of an
// infinite or negative rate.
double FrameRateRange::maxFrameRate() const {
    const double s = minFrameDuration.seconds();
    return s > 0 ? 1.0 / s : 0.0;
}

double FrameRateRange::minFrameRate() const {
    const double s = maxFrameDuration.seconds();
    return s > 0 ? 1.0 / s : 0.0;
}

FrameRateRange FrameRateRange::fixed(int fps) { return between(fps, fps); }

// The bounds change places on the way to durations: between(15, 30) stores 1/30 s as the minimum
// and 1/15 s as the maximum.
FrameRateRange FrameRateRange::between(int minFps, int maxFps) {
    return {media::MediaTime::make(1, maxFps), media::MediaTime::make(1, minFps)};
}

CaptureFormat CaptureFormat::video(VideoSubtype subtype, int width, int height, std::vector<FrameRateRange> ranges) {
    CaptureFormat f;
    f.mediaType = media::MediaType::Video;
    f.subtype = subtype;
    f.width = width;
    f.height = height;
    f.frameRateRanges = std::move(ranges);
    return f;
}

CaptureFormat CaptureFormat::audio(int sampleRate, int channels) {
    CaptureFormat f;
    f.mediaType = media::MediaType::Audio;
    f.sampleRate = sampleRate;
    f.channels = channels;
    return f;
}

std::string CaptureFormat::description() const {
    // The buffer holds one piece at a time and snprintf cuts a piece that is too long; the growing
    // list is kept in a string.
    char buf[128];
    if (mediaType == media::MediaType::Audio) {
        std::snprintf(buf, sizeof buf, "pcm %d Hz %d ch", sampleRate, channels);
        return buf;
    }
    std::snprintf(buf, sizeof buf, "'%s' %dx%d, {", subtypeCode(subtype), width, height);
    std::string text = buf;
    for (size_t i = 0; i < frameRateRanges.size(); ++i) {
        // Rates are rounded to two decimals, so a duration of 7/100 s prints as 14.29 rather than
        // 14.2857. Two ranges read "{ 15-30 fps, 30-60 fps }", and no ranges give "{ }".
        std::snprintf(buf, sizeof buf, "%s %g-%g fps", i ? "," : "",
                      std::round(frameRateRanges[i].minFrameRate() * 100) / 100,
                      std::round(frameRateRanges[i].maxFrameRate() * 100) / 100);
        text += buf;
    }
    return text + " }";
}

bool CaptureFormat::operator==(const CaptureFormat& other) const {
    if (mediaType != other.mediaType || subtype != other.subtype || width != other.width || height != other.height ||
        sampleRate != other.sampleRate || channels != other.channels ||
        frameRateRanges.size() != other.frameRateRanges.size())
        return false;
    // Ranges are compared in order, so the same ranges listed differently make unequal formats.
    // The sizes were matched above, which keeps the index valid for both lists.
    for (size_t i = 0; i < frameRateRanges.size(); ++i) {
        if (frameRateRanges[i].minFrameDuration != other.frameRateRanges[i].minFrameDuration ||
            frameRateRanges[i].maxFrameDuration != other.frameRateRanges[i].maxFrameDuration)
            return false;
    }
    return true;
}

}  // namespace brv::capture
