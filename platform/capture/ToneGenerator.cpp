/*
 * Computes sine tones, one per channel, as interleaved 16-bit PCM, and wraps them with their
 * format and time in a sample buffer. No position is kept between calls; the caller passes the
 * first frame.
 */
#include "capture/ToneGenerator.h"

#include <cmath>

namespace brv::capture {

// The format counts channels_ because the parameter has been moved from, so channels_ must be
// declared before format_.
ToneGenerator::ToneGenerator(int sampleRate, std::vector<Channel> channels)
    : sampleRate_(sampleRate),
      channels_(std::move(channels)),
      format_(media::FormatDescription::pcmS16Interleaved(sampleRate, static_cast<int>(channels_.size()))) {}

std::vector<uint8_t> ToneGenerator::bytes(int64_t firstFrame, int frames) const {
    const size_t n = channels_.size();
    std::vector<uint8_t> out(static_cast<size_t>(frames) * n * 2);
    auto* samples = reinterpret_cast<int16_t*>(out.data());
    for (int i = 0; i < frames; ++i) {
        // Time comes from the absolute frame number, so a buffer starting at frame 1024 continues
        // the wave of frames 0 to 1023 without a jump.
        const double t = static_cast<double>(firstFrame + i) / sampleRate_;
        for (size_t c = 0; c < n; ++c) {
            samples[i * n + c] = static_cast<int16_t>(
                std::lround(channels_[c].amplitude * std::sin(2.0 * M_PI * channels_[c].frequency * t)));
        }
    }
    return out;
}

media::SampleBufferPtr ToneGenerator::buffer(int64_t firstFrame, int frames, media::MediaTime presentationTime) const {
    return media::SampleBuffer::makePCM(format_, presentationTime, bytes(firstFrame, frames));
}

}  // namespace brv::capture
