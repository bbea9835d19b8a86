#pragma once

// The time base of an encoding hub's stream: the stream's first usable sample
// of either medium fixes it, once, and every file counts its times from it.
// It lives under the hub's lock: the *Locked calls run with that lock held,
// the others take it.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/Clock.h"
#include "base/Error.h"
#include "media/SampleBuffer.h"

class BRVREncoderTimeBase {
public:
    explicit BRVREncoderTimeBase(std::mutex& lock) : lock_(lock) {}

    // Fixes the time base at a sample's presentation time, with the wall
    // time of `clock`; false with *failure when it was fixed already.
    bool fixLocked(const brv::media::MediaTime& presentationTime, const brv::Clock& clock, int64_t* rtInitial,
                   std::optional<brv::Error>* failure);
    // Whether a sample presented at `time` came before the time base.
    bool precedesLocked(const brv::media::MediaTime& time) const {
        return initialTimestamp_.isValid() && time < initialTimestamp_;
    }
    const brv::media::MediaTime& initialTimestampLocked() const { return initialTimestamp_; }
    // Wall-clock HNS of the first sample, BRVRInvalidHNS before it.
    int64_t wallTimeHNSLocked() const;

    int64_t wallTimeHNS() const;
    // Media HNS of the first sample, BRVRInvalidHNS before it.
    int64_t rtInitialTimestamp() const;
    // Wall-clock seconds since the first sample; 0 before it.
    double secondsSinceInitialSample(const brv::Clock& clock) const;

    // A buffer's start (HNS from the time base) and duration; false with the
    // (logged) error when either cannot be had.
    bool retrieveStart(int64_t* start, int64_t* duration, const brv::media::SampleBufferPtr& buffer,
                       brv::Error* error) const;

private:
    std::mutex& lock_;
    int64_t rtInitialTimestamp_ = -1;
    std::optional<std::chrono::system_clock::time_point> initialSampleWallTime_;
    brv::media::MediaTime initialTimestamp_;
};
