#include "SyntheticMedia.h"

#include <cmath>
#include <vector>

namespace hubtest {

using brv::media::FormatDescription;
using brv::media::MediaTime;
using brv::media::PixelBuffer;
using brv::media::PixelFormat;
using brv::media::SampleBuffer;

brv::media::SampleBufferPtr toneBuffer(int64_t firstFrame, int frames, int64_t offsetFrames) {
    static const auto format = FormatDescription::pcmS16Interleaved(kSampleRate, kChannels);
    std::vector<uint8_t> bytes(static_cast<size_t>(frames) * kChannels * 2);
    auto* samples = reinterpret_cast<int16_t*>(bytes.data());
    for (int i = 0; i < frames; ++i) {
        const double t = static_cast<double>(firstFrame + i) / kSampleRate;
        const auto value = static_cast<int16_t>(std::lround(8000.0 * std::sin(2.0 * M_PI * 440.0 * t)));
        samples[2 * i] = value;
        samples[2 * i + 1] = value;
    }
    return SampleBuffer::makePCM(format, MediaTime::make(firstFrame + offsetFrames, kSampleRate), std::move(bytes));
}

brv::media::SampleBufferPtr patternFrame(int index, int width, int height, int fps, int64_t offsetFrames) {
    auto pixels = PixelBuffer::create(PixelFormat::YUV420P, width, height);
    if (!pixels) return nullptr;
    AVFrame* frame = pixels->mutableFrame();
    for (int y = 0; y < height; ++y) {
        uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
        for (int x = 0; x < width; ++x) row[x] = static_cast<uint8_t>((x + y + 4 * index) & 0xFF);
    }
    for (int plane = 1; plane <= 2; ++plane) {
        for (int y = 0; y < height / 2; ++y) {
            uint8_t* row = frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane];
            for (int x = 0; x < width / 2; ++x) {
                // A bar that walks across the picture.
                row[x] = ((x + 2 * index) % 40 < 8) ? static_cast<uint8_t>(plane == 1 ? 200 : 60) : 128;
            }
        }
    }
    const auto format = FormatDescription::rawVideo(PixelFormat::YUV420P, width, height);
    brv::media::SampleTiming timing;
    timing.presentationTime = MediaTime::make(index + offsetFrames, fps);
    timing.duration = MediaTime::make(1, fps);
    return SampleBuffer::makeVideo(format, timing, std::move(pixels));
}

}  // namespace hubtest
