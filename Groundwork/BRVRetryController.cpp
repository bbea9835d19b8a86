#include "Groundwork/BRVRetryController.h"

#include <charconv>

#include "Groundwork/BRVRetryBackoff.h"

namespace groundwork {

namespace {

constexpr double kDefaultMaxDelay = 70.2;

}  // namespace

BRVRetryController::BRVRetryController(brv::Clock& clock) : BRVRetryController(true, false, clock) {}

BRVRetryController::BRVRetryController(bool shouldSleep, bool quiet, brv::Clock& clock, RandomSource random)
    : shouldSleep_(shouldSleep), quiet_(quiet), clock_(clock), random_(std::move(random)) {}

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
    BRVRetryBackoff backoff(name, maxRetries, shouldSleep_, quiet_, random_);
    bool outcome = false;
    try {
        backoff.firstAttempt();
        for (;;) {
            if (action && action()) {
                outcome = true;
                break;
            }
            double pause = 0;
            if (!backoff.failed(&pause)) break;
            if (pause > 0) clock_.sleepFor(brv::Clock::Seconds(pause));
            backoff.nextAttempt();
        }
    } catch (...) {
        // The owner's clean-up runs however the sequence ends.
        if (finally) finally(false);
        throw;
    }
    if (finally) finally(outcome);
}

BRVRetryBackoff BRVRetryController::backoff(const std::string& name, unsigned maxRetries) const {
    return BRVRetryBackoff(name, maxRetries, shouldSleep_, quiet_, random_);
}

double BRVRetryController::maxDelay() {
    if (savedMaxDelay_ < 0.0001) savedMaxDelay_ = kDefaultMaxDelay;
    return savedMaxDelay_;
}

}  // namespace groundwork
