#pragma once

// The intake limit of one medium of an encoding hub: how many captured
// buffers may wait for the encoders, which ones are dropped beyond that, the
// log line that counts the drops, and the periodic check that turns too many
// dropped video frames into a warning for the person recording.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/Error.h"

class BRVREncoderDropAccounting {
public:
    enum class Medium { Audio, Video };

    // The first drops are each logged; after that only every this many-th.
    // A queue that overflows once shows every drop; one that stays full for
    // minutes (an encoder that cannot keep up) still shows its count grow,
    // without a log line per captured buffer.
    static constexpr int32_t kDropsLoggedEach = 9;
    static constexpr int32_t kDropLogEvery = 100;

    // `streamIdUp` names the stream in the log lines.
    BRVREncoderDropAccounting(Medium medium, std::string streamIdUp, int32_t maxPendings);

    // Called by the delivering thread: true when the buffer may be queued
    // (it then counts as pending until handedOver()), false when it is dropped.
    bool admit();
    // Called on the encoding queue once the buffer is with the encoders.
    void handedOver() { pendings_.fetch_sub(1); }

    int32_t pendings() const { return pendings_.load(); }
    int32_t drops() const { return drops_; }
    int32_t maxPendings() const { return maxPendings_; }

    // The warning of one interval's check, if any: too many hand-overs the
    // encoders refused, else a share of dropped frames above the allowed
    // percentage of `countIn` (everything delivered so far).
    std::optional<brv::Error> checkInterval(int32_t countIn, int32_t deliveryFailures, int32_t deliveryFailureThreshold,
                                            int32_t dropPercentThreshold) const;

private:
    Medium medium_;
    std::string streamIdUp_;
    int32_t maxPendings_;
    std::atomic<int32_t> pendings_{0};
    int32_t drops_ = 0;  // the delivering thread's; read by others for diagnostics only
};
