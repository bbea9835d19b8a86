#pragma once

// The sound of the synthetic microphone and system sound: one sine per
// channel, signed 16-bit interleaved, continuous across buffers.

#include <cstdint>
#include <vector>

#include "media/SampleBuffer.h"

namespace brv::capture {

class ToneGenerator {
public:
    struct Channel {
        double frequency;  // Hz
        double amplitude;  // peak, in sample units
    };

    ToneGenerator(int sampleRate, std::vector<Channel> channels);

    int sampleRate() const { return sampleRate_; }
    int channels() const { return static_cast<int>(channels_.size()); }

    // `frames` frames starting at frame `firstFrame` of the tone.
    std::vector<uint8_t> bytes(int64_t firstFrame, int frames) const;
    // The same as a PCM buffer presented at `presentationTime`.
    media::SampleBufferPtr buffer(int64_t firstFrame, int frames, media::MediaTime presentationTime) const;

private:
    int sampleRate_;
    std::vector<Channel> channels_;
    media::FormatDescriptionPtr format_;
};

}  // namespace brv::capture
