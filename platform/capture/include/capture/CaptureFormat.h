#pragma once

// What a capture device can deliver: its formats, each with the frame-rate
// ranges it supports.

#include <string>
#include <vector>

#include "media/SampleBuffer.h"

namespace brv::capture {

// The pixel layouts cameras and screens capture in. The names of the four-
// character codes the engine's preference lists use ("dmb1", "2vuy", "yuvs",
// "420v" and 24 for packed RGB) map onto these one to one.
enum class VideoSubtype { MJPEG, UYVY422, YUYV422, NV12, RGB24, YUV420P, BGRA };

// The code as the engine's preference list writes it: "dmb1", "2vuy", "yuvs",
// "420v", "24"; the others by their common name.
const char* subtypeCode(VideoSubtype subtype);

// The pixel format a subtype's pictures come in. Motion JPEG is no layout:
// a provider decodes it before a picture leaves it.
media::PixelFormat pixelFormatOf(VideoSubtype subtype);

// One range of frame rates, as the shortest and the longest time between two
// frames (the fastest and the slowest rate).
struct FrameRateRange {
    media::MediaTime minFrameDuration;
    media::MediaTime maxFrameDuration;

    double maxFrameRate() const;
    double minFrameRate() const;
    // A range of exactly one rate, `fps` frames per second.
    static FrameRateRange fixed(int fps);
    // Every rate from `minFps` to `maxFps`.
    static FrameRateRange between(int minFps, int maxFps);
};

struct CaptureFormat {
    media::MediaType mediaType = media::MediaType::Video;
    // Video
    VideoSubtype subtype = VideoSubtype::YUV420P;
    int width = 0;
    int height = 0;
    std::vector<FrameRateRange> frameRateRanges;
    // Audio
    int sampleRate = 0;
    int channels = 0;

    static CaptureFormat video(VideoSubtype subtype, int width, int height, std::vector<FrameRateRange> ranges);
    static CaptureFormat audio(int sampleRate, int channels);

    // "'420v' 1280x720, { 1-30 fps }" or "pcm 44100 Hz 2 ch".
    std::string description() const;
    bool operator==(const CaptureFormat& other) const;
};

}  // namespace brv::capture
