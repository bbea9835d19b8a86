/*
 * Builds tone and picture buffers on demand from generators kept for the life of the process.
 * Content follows the frame number alone, while the offset shifts only the presentation time, so
 * the same media can be placed anywhere on a timeline.
 */
#include "tests/recorder/Recording/hub/SyntheticMedia.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "capture/TestPattern.h"
#include "capture/ToneGenerator.h"

namespace hubtest {

using brv::media::FormatDescription;
using brv::media::MediaTime;
using brv::media::PixelFormat;
using brv::media::SampleBuffer;

brv::media::SampleBufferPtr toneBuffer(int64_t firstFrame, int frames, int64_t offsetFrames) {
    static const brv::capture::ToneGenerator tone(kSampleRate, {{440.0, 8000.0}, {440.0, 8000.0}});
    // With firstFrame 44100 and offsetFrames 22050 the samples start one second into the tone but
    // are presented at 66150 / 44100 = 1.5 s.
    return tone.buffer(firstFrame, frames, MediaTime::make(firstFrame + offsetFrames, kSampleRate));
}

brv::media::SampleBufferPtr patternFrame(int index, int width, int height, int fps, int64_t offsetFrames) {
    // The synthetic camera's own picture, one pattern per size.
    static std::mutex mutex;
    static std::map<std::pair<int, int>, std::shared_ptr<const brv::capture::TestPattern>> patterns;
    std::shared_ptr<const brv::capture::TestPattern> pattern;
    {
        // The lock covers only finding or creating the pattern; the copied shared_ptr is then used
        // without it.
        std::lock_guard lock(mutex);
        auto& slot = patterns[{width, height}];
        if (!slot) slot = std::make_shared<const brv::capture::TestPattern>(width, height);
        pattern = slot;
    }
    auto pixels = pattern->picture(index);
    if (!pixels) return nullptr;
    const auto format = FormatDescription::rawVideo(PixelFormat::YUV420P, width, height);
    brv::media::SampleTiming timing;
    timing.presentationTime = MediaTime::make(index + offsetFrames, fps);
    timing.duration = MediaTime::make(1, fps);
    return SampleBuffer::makeVideo(format, timing, std::move(pixels));
}

}  // namespace hubtest
