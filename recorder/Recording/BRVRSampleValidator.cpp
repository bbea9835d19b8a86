/*
 * Watches a stream along two paths. Each delivery records its arrival time, runs the checker when
 * its interval has passed and compares the audio start with the previous end, while a repeating
 * timer compares the last arrival with the missed-sample threshold. mutex_ guards the times and
 * the ignored codes shared by both paths, and the delegate is called after it is released. Each
 * start gets a generation number, by which timer work left from an earlier start recognizes that
 * it is stale.
 */
#include "recorder/Recording/BRVRSampleValidator.h"

#include "Groundwork/BRVLog.h"
#include "dispatch/CallSlot.h"
#include "recorder/Recording/BRVRDefaults.h"
#include "settings/UserDefaults.h"

using groundwork::BRVLog;

// What the timer's posted work shares with the validator: a tick runs only
// for the start it belongs to, and stop() waits for a tick under way on
// another thread without the tick holding a lock while it reports.
struct BRVRSampleValidator::Ticks {
    // The start being watched; 0 when stopped.
    brv::dispatch::CallSlot<uint64_t> watched;
    std::mutex mutex;  // guards the two below: the timer is made on the timer queue, let go by stop()
    uint64_t generations = 0;
    std::unique_ptr<brv::dispatch::Timer> timer;
};

BRVRSampleValidator::BRVRSampleValidator(std::shared_ptr<BRVRSampleChecker> checker, double checkerInterval,
                                         double missedSampleThreshold, double audioSampleGapThreshold,
                                         brv::Clock& clock, Environment environment)
    : checker_(std::move(checker)),
      checkerInterval_(checkerInterval),
      missedSampleThreshold_(missedSampleThreshold),
      clock_(clock),
      timerQueue_(environment.timerQueue ? *environment.timerQueue : brv::dispatch::mainQueue()),
      ticks_(std::make_shared<Ticks>()) {
    if (audioSampleGapThreshold > 0.000001) {
        audioSampleGapThreshold_ = audioSampleGapThreshold;
        previousAudioSampleEndSeconds_ = -1.0;
        audioSampleGapCheckEnabled_ = true;
    }
    // The switch is read once, here; changing the default later does not affect this validator.
    brv::UserDefaults& defaults = environment.defaults ? *environment.defaults : brv::UserDefaults::standard();
    if (defaults.boolForKey(kDisableKey)) {
        BRVLog("Sample validator disabled by setting %s", kDisableKey);
    } else {
        enabled_ = true;
    }
}

// The timer's block holds a plain `this`, so ticks have to end before the members go.
BRVRSampleValidator::~BRVRSampleValidator() { stop(); }

void BRVRSampleValidator::setDelegate(BRVRSampleValidatorDelegate* delegate) { delegate_ = delegate; }

double BRVRSampleValidator::secondsSince(TimePoint t) const {
    return std::chrono::duration<double>(clock_.now() - t).count();
}

bool BRVRSampleValidator::startWithError(brv::Error*) {
    if (!enabled_) return true;
    const auto now = clock_.now();
    {
        std::lock_guard lock(mutex_);
        // Counting from now gives the first sample a full threshold to arrive, holds the checker
        // back for one interval and keeps gap reports quiet for the first ten seconds.
        lastCheckerCall_ = now;
        errorsToIgnore_.clear();
        lastAudioSampleGapErrorFired_ = now;
        lastSampleDelivery_ = now;
    }
    uint64_t generation = 0;
    {
        std::lock_guard lock(ticks_->mutex);
        // Incremented before use, so the first start is 1 and no generation equals the 0 that
        // means stopped.
        generation = ++ticks_->generations;
    }
    ticks_->watched.set(generation);
    // Ticks owns the timer, so a strong pointer inside the timer's block would keep both alive in
    // a cycle.
    std::weak_ptr<Ticks> weak = ticks_;
    // With a threshold of 4 s the timer ticks every 2 s, so a stall is noticed roughly 4 to 6 s
    // after the last sample.
    const double interval = missedSampleThreshold_ * 0.5;
    // Local references let the posted block read no member: it may run after the validator is
    // gone, and then it merely passes `this` along or returns.
    brv::Clock& clock = clock_;
    brv::dispatch::Queue& queue = timerQueue_;
    timerQueue_.async([this, weak, generation, interval, &clock, &queue] {
        auto ticks = weak.lock();
        if (!ticks) return;
        // Held from the check to the timer's making: stop() takes the timer
        // under it after it has cleared the watched start.
        std::lock_guard lock(ticks->mutex);
        if (ticks->watched.get() != generation) return;
        ticks->timer =
            brv::dispatch::scheduleRepeating(clock, brv::Clock::Seconds(interval), queue, [this, weak, generation] {
                auto t = weak.lock();
                if (!t) return;
                t->watched.call([this, generation](uint64_t watched) {
                    if (watched == generation) checkForTimeout();
                });
            });
    });
    return true;
}

void BRVRSampleValidator::stop() {
    if (!enabled_) return;
    // A tick under way on another thread finishes first; one that calls
    // stop() through its delegate is not waited for.
    ticks_->watched.set(0);
    std::unique_ptr<brv::dispatch::Timer> timer;
    {
        std::lock_guard lock(ticks_->mutex);
        timer = std::move(ticks_->timer);
    }
    // Destroyed after ticks_->mutex is released, so the timer's teardown does not run under that
    // lock.
    timer.reset();
    std::lock_guard lock(mutex_);
    // Without a last delivery, checkForTimeout() returns early.
    lastSampleDelivery_.reset();
    lastCheckerCall_.reset();
}

void BRVRSampleValidator::suppressError(BRVRErrorCode code) {
    std::lock_guard lock(mutex_);
    errorsToIgnore_.insert(code);
}

void BRVRSampleValidator::report(const brv::Error& error, const char* where) {
    BRVLog("Failure on BRVRSampleValidator %s: %s", where, error.localizedDescription().c_str());
    // Loaded once, so a concurrent setDelegate(nullptr) cannot slip in between the test and the
    // call.
    if (auto* delegate = delegate_.load()) delegate->sampleValidationFailedWithError(error, this);
}

// A finding does not make the delivery fail: it goes to the delegate and the result stays true. A
// null sample is what returns false.
bool BRVRSampleValidator::deliverSample(const brv::media::SampleBufferPtr& sample, brv::Error* error) {
    if (!enabled_) return true;
    if (!sample) return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNull, "sampleBuffer"), error);
    const auto now = clock_.now();
    bool runChecker = false;
    {
        std::lock_guard lock(mutex_);
        lastSampleDelivery_ = now;
        if (checker_ &&
            (!lastCheckerCall_ || std::chrono::duration<double>(now - *lastCheckerCall_).count() > checkerInterval_)) {
            // Claims the interval while still locked, so two deliveries cannot both start a check.
            // The check itself runs unlocked and does not hold up the timer's tick.
            lastCheckerCall_ = now;
            runChecker = true;
        }
    }
    if (runChecker) {
        brv::Error finding;
        if (!checker_->checkSample(sample, &finding)) {
            bool ignored = false;
            {
                std::lock_guard lock(mutex_);
                // Looked up after the check, so a code suppressed while the checker was running is
                // already honoured.
                ignored = errorsToIgnore_.count(finding.code()) > 0;
            }
            if (!ignored) {
                if (auto* delegate = delegate_.load()) delegate->sampleValidationFailedWithError(finding, this);
                BRVLog("Failure on BRVRSampleValidator -deliverSample: %s", finding.localizedDescription().c_str());
            }
        }
    }
    if (audioSampleGapCheckEnabled_) {
        // The buffer's duration covers all its frames.
        const double start = sample->presentationTime().seconds();
        const double duration = sample->duration().isValid() ? sample->duration().seconds() : 0.0;
        std::optional<brv::Error> gapError;
        {
            std::lock_guard lock(mutex_);
            // A negative end means there is no earlier sample to compare with. With a previous end
            // of 10.00 s, a start of 10.25 s and a threshold of 0.1 s, the gap of 0.25 s is
            // reported, at most once in ten seconds. Overlaps give a negative gap and pass.
            if (previousAudioSampleEndSeconds_ >= 0) {
                const double gap = start - previousAudioSampleEndSeconds_;
                if (gap > audioSampleGapThreshold_ && errorsToIgnore_.count(BRVRErrorAudioTimingGap) == 0 &&
                    lastAudioSampleGapErrorFired_ &&
                    std::chrono::duration<double>(now - *lastAudioSampleGapErrorFired_).count() >= 10.0) {
                    gapError =
                        BRVErrors::errorWithCode(BRVRErrorAudioTimingGap, previousAudioSampleEndSeconds_, start, gap);
                    lastAudioSampleGapErrorFired_ = now;
                }
            }
            // Moves on even when a gap went unreported, so each gap is measured between
            // neighbouring samples.
            previousAudioSampleEndSeconds_ = start + duration;
        }
        if (gapError) report(*gapError, "-deliverSample:");
    }
    return true;
}

void BRVRSampleValidator::checkForTimeout() {
    if (!enabled_) return;
    std::optional<brv::Error> finding;
    {
        std::lock_guard lock(mutex_);
        if (!lastSampleDelivery_) return;
        const double elapsed = secondsSince(*lastSampleDelivery_);
        const bool suppressed = errorsToIgnore_.count(BRVRErrorSamplesNotDelivered) > 0;
        if (elapsed <= missedSampleThreshold_) {
            // One tick with recent samples ends the run of ignored time-outs.
            ignoredErrorsCount_ = 0;
        } else if (!suppressed) {
            finding = BRVErrors::errorWithCode(BRVRErrorSamplesNotDelivered, elapsed);
        } else {
            // Counts late ticks, not lost samples. With an allowance of 2, the third late tick in
            // a row reports under a different code although the time-out itself is suppressed, and
            // so does each late tick after it.
            ++ignoredErrorsCount_;
            const auto defaults = BRVRDefaults::sharedInstance();
            const uint64_t allowance = defaults ? static_cast<uint64_t>(defaults->maxDataDeliveryErrorsToIgnore()) : 2;
            if (ignoredErrorsCount_ > allowance)
                finding = BRVErrors::errorWithCode(BRVRErrorTooManySamplesDropped, ignoredErrorsCount_);
        }
    }
    // Reported after mutex_ is released, so the delegate can call suppressError() from the
    // callback.
    if (finding) report(*finding, "-checkForTimeout:");
}
