/*
 * Keeps the retry count and the next delay of one operation. A call to failed() uses up one retry
 * and hands out the current delay before working out the following one, so the first pause is
 * exactly 4 seconds.
 */
#include "Groundwork/BRVRetryBackoff.h"

#include <mutex>
#include <random>

#include "Groundwork/BRVLog.h"
#include "Groundwork/BRVRetryController.h"

namespace groundwork {

namespace {

constexpr double kDelayCap = 600.0;
constexpr double kJitter = 0.2;

// One generator serves the whole process, and the lock is needed because back-offs on different
// threads may draw from it at once.
uint32_t processRandom() {
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard g(mutex);
    return static_cast<uint32_t>(generator());
}

}  // namespace

BRVRetryBackoff::BRVRetryBackoff(std::string name, unsigned maxRetries, bool shouldSleep, bool quiet,
                                 RandomSource random)
    : name_(std::move(name)),
      maxRetries_(maxRetries),
      shouldSleep_(shouldSleep),
      quiet_(quiet),
      random_(random ? std::move(random) : RandomSource(processRandom)) {}

void BRVRetryBackoff::firstAttempt() const {
    if (!quiet_) BRVLog("Calling %s on server", name_.c_str());
}

bool BRVRetryBackoff::failed(double* pause) {
    *pause = 0;
    if (retries_ >= maxRetries_) return false;
    ++retries_;
    if (!shouldSleep_) {
        BRVLog("shouldSleep is false, NOT throttling");
        return true;
    }
    BRVLog("Throttle %s %s seconds", name_.c_str(), BRVRetryController::formatDelay(delay_).c_str());
    *pause = delay_;
    // Scales the random number to 0 to 1, so the jitter runs from -0.2 to +0.2: a delay of 4
    // becomes 7.8 to 8.2.
    const double r = random_() / 4294967295.0;
    // About 256 still doubles to 512, but 1024 would pass the cap, so from there the delay stays
    // near 512.
    if (delay_ * 2.0 <= kDelayCap) delay_ *= 2.0;
    delay_ += (2.0 * r - 1.0) * kJitter;
    return true;
}

void BRVRetryBackoff::nextAttempt() const { BRVLog("Retrying %s on server", name_.c_str()); }

}  // namespace groundwork
