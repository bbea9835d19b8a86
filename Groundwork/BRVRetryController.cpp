#include "BRVRetryController.h"

#include <charconv>
#include <mutex>
#include <random>

#include "BRVLog.h"

namespace groundwork {

namespace {

constexpr double kFirstDelay = 4.0;
constexpr double kDelayCap = 600.0;
constexpr double kJitter = 0.2;
constexpr double kDefaultMaxDelay = 70.2;

uint32_t processRandom() {
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard g(mutex);
    return static_cast<uint32_t>(generator());
}

}  // namespace

BRVRetryController::BRVRetryController(brv::Clock& clock) : BRVRetryController(true, false, clock) {}

BRVRetryController::BRVRetryController(bool shouldSleep, bool quiet, brv::Clock& clock, RandomSource random)
    : shouldSleep_(shouldSleep),
      quiet_(quiet),
      clock_(clock),
      random_(random ? std::move(random) : RandomSource(processRandom)) {}

std::string BRVRetryController::formatDelay(double seconds) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

void BRVRetryController::retryCallNamed(const std::string& name, const Action& action, const Finally& finally) const {
    retryCallNamed(name, kDefaultMaxRetries, action, finally);
}

void BRVRetryController::retryCallNamed(const std::string& name, unsigned maxRetries, const Action& action,
                                        const Finally& finally) const {
    double delay = kFirstDelay;
    bool outcome = false;
    try {
        for (unsigned long attempt = 0; attempt <= maxRetries; ++attempt) {
            if (attempt == 0) {
                if (!quiet_) BRVLog("Calling %s on server", name.c_str());
            } else {
                if (shouldSleep_) {
                    BRVLog("Throttle %s %s seconds", name.c_str(), formatDelay(delay).c_str());
                    clock_.sleepFor(brv::Clock::Seconds(delay));
                    delay = delayAfter(delay);
                } else {
                    BRVLog("shouldSleep is false, NOT throttling");
                }
                BRVLog("Retrying %s on server", name.c_str());
            }
            if (action && action()) {
                outcome = true;
                break;
            }
        }
    } catch (...) {
        // The owner's clean-up runs however the sequence ends.
        if (finally) finally(false);
        throw;
    }
    if (finally) finally(outcome);
}

double BRVRetryController::firstDelay() { return kFirstDelay; }

double BRVRetryController::delayAfter(double delay) const {
    const double r = random_() / 4294967295.0;
    if (delay * 2.0 <= kDelayCap) delay *= 2.0;
    return delay + (2.0 * r - 1.0) * kJitter;
}

double BRVRetryController::maxDelay() {
    if (savedMaxDelay_ < 0.0001) savedMaxDelay_ = kDefaultMaxDelay;
    return savedMaxDelay_;
}

}  // namespace groundwork
