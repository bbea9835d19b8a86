#pragma once

// Watches one medium of one capture graph while it records and reports what
// the user should see: samples that stop arriving, samples a checker rejects
// and (for audio) gaps in the time line. Reports go to the delegate; the user
// may choose to ignore a code, which suppresses it until the next start.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/Clock.h"
#include "dispatch/Dispatch.h"
#include "media/SampleBuffer.h"
#include "recorder/Recording/BRVErrors.h"
#include "recorder/Recording/BRVRSampleChecker.h"

namespace brv {
class UserDefaults;
}

class BRVRSampleValidator;

class BRVRSampleValidatorDelegate {
public:
    virtual ~BRVRSampleValidatorDelegate() = default;
    // On the delivery thread (checker and gap reports) or on the timer's queue
    // (time-outs). Must not call stop() of the reporting validator.
    virtual void sampleValidationFailedWithError(const brv::Error& error, BRVRSampleValidator* validator) = 0;
};

// Where a validator runs its timer and reads its switch.
struct BRVRSampleValidatorEnvironment {
    brv::dispatch::Queue* timerQueue = nullptr;  // the main queue when null
    brv::UserDefaults* defaults = nullptr;       // the standard defaults when null
};

class BRVRSampleValidator {
public:
    using Environment = BRVRSampleValidatorEnvironment;

    // The user default that switches every validator off.
    static constexpr const char* kDisableKey = "DisableSampleValidator";

    // The gap check is on when `audioSampleGapThreshold` is above 0.000001.
    // `clock` tells the time and runs the timer; it outlives the validator.
    BRVRSampleValidator(std::shared_ptr<BRVRSampleChecker> checker, double checkerInterval,
                        double missedSampleThreshold, double audioSampleGapThreshold, brv::Clock& clock,
                        Environment environment = {});
    ~BRVRSampleValidator();
    BRVRSampleValidator(const BRVRSampleValidator&) = delete;
    BRVRSampleValidator& operator=(const BRVRSampleValidator&) = delete;

    // Non-owning; cleared by its owner before it goes.
    void setDelegate(BRVRSampleValidatorDelegate* delegate);

    bool startWithError(brv::Error* error);
    // False with -5 when there is no sample.
    bool deliverSample(const brv::media::SampleBufferPtr& sample, brv::Error* error);
    // Once it returns no tick runs and no time-out is reported.
    void stop();
    void suppressError(BRVRErrorCode code);
    // The timer's tick.
    void checkForTimeout();

    bool enabled() const { return enabled_; }
    bool audioSampleGapCheckEnabled() const { return audioSampleGapCheckEnabled_; }

private:
    struct Ticks;
    using TimePoint = brv::Clock::TimePoint;
    double secondsSince(TimePoint t) const;
    void report(const brv::Error& error, const char* where);

    bool enabled_ = false;
    bool audioSampleGapCheckEnabled_ = false;
    std::shared_ptr<BRVRSampleChecker> checker_;
    double checkerInterval_;
    double missedSampleThreshold_;
    double audioSampleGapThreshold_ = 0;
    brv::Clock& clock_;
    brv::dispatch::Queue& timerQueue_;

    std::atomic<BRVRSampleValidatorDelegate*> delegate_{nullptr};
    mutable std::mutex mutex_;
    std::optional<TimePoint> lastSampleDelivery_;
    std::set<BRVRErrorCode> errorsToIgnore_;
    uint64_t ignoredErrorsCount_ = 0;
    std::optional<TimePoint> lastCheckerCall_;
    double previousAudioSampleEndSeconds_ = -1.0;
    std::optional<TimePoint> lastAudioSampleGapErrorFired_;

    std::shared_ptr<Ticks> ticks_;
};
