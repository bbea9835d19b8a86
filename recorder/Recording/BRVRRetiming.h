#pragma once

// Puts the samples of two capture sessions on one clock. Each stream's output
// time is its first sample's presentation time plus the host time elapsed
// since its re-timing object was made; the second object made is paired with
// the first, so that both count from the same origin.

#include <cstdint>
#include <memory>

#include "base/Clock.h"
#include "base/Error.h"
#include "media/SampleBuffer.h"

class BRVRRetiming {
public:
    // Null (error -3) without a sample. `pair` is the other stream's object,
    // or null when it has none yet. The host clock is `clock`'s monotonic time.
    static std::unique_ptr<BRVRRetiming> create(const brv::media::SampleBufferPtr& initialSample,
                                                const BRVRRetiming* pair, brv::Error* error, brv::Clock& clock);

    // A copy of the sample at the re-timed time; null without a sample. Times
    // are exact (no 64-bit product overflows, however long the recording) and
    // strictly increasing: a sample handled within the same tick of the
    // timescale as the one before it gets the next tick.
    brv::media::SampleBufferPtr copySample(const brv::media::SampleBufferPtr& sample);
    // A copy with presentation and decode time set to value/timescale; the
    // duration stays.
    static brv::media::SampleBufferPtr newSampleBuffer(const brv::media::SampleBufferPtr& sample, int64_t value,
                                                       int32_t timescale);

    uint64_t initialClockNS() const { return initialClockNS_; }
    uint64_t count() const { return count_; }
    brv::media::MediaTime initialPresentationTime() const { return initialPresentationTime_; }

private:
    explicit BRVRRetiming(brv::Clock& clock) : clock_(clock) {}
    uint64_t hostNanoseconds() const;

    brv::Clock& clock_;
    uint64_t initialClockNS_ = 0;
    uint64_t count_ = 0;
    brv::media::MediaTime initialPresentationTime_;
    int64_t lastValue_ = 0;
};
