#pragma once

// Captured media made up for the tests: the synthetic devices' stereo tone
// and moving picture, with the times a capture session would give them.

#include <cstdint>

#include "media/SampleBuffer.h"

namespace hubtest {

inline constexpr int kSampleRate = 44100;
inline constexpr int kChannels = 2;

// `frames` frames of a 440 Hz tone (s16, interleaved stereo) starting at
// audio frame `firstFrame` of the tone; the presentation time is
// (firstFrame + offsetFrames) / 44100 s.
brv::media::SampleBufferPtr toneBuffer(int64_t firstFrame, int frames, int64_t offsetFrames = 0);

// Picture `index` of the test pattern (YUV420P, moving every frame), presented at
// (index + offsetFrames) / fps s and lasting one frame time.
brv::media::SampleBufferPtr patternFrame(int index, int width, int height, int fps = 30, int64_t offsetFrames = 0);

}  // namespace hubtest
