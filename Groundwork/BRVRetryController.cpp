/*
 * Holds the settings that retried operations share and stamps them into a new back-off per
 * operation, so changing a setting does not affect a back-off already handed out.
 */
#include "Groundwork/BRVRetryController.h"

#include <charconv>

#include "Groundwork/BRVRetryBackoff.h"

namespace groundwork {

namespace {

constexpr double kDefaultMaxDelay = 70.2;

}  // namespace

BRVRetryController::BRVRetryController() : BRVRetryController(true, false) {}

BRVRetryController::BRVRetryController(bool shouldSleep, bool quiet, RandomSource random)
    : shouldSleep_(shouldSleep), quiet_(quiet), random_(std::move(random)) {}

std::string BRVRetryController::formatDelay(double seconds) {
    // The shortest form of a double takes at most 24 characters, so the buffer suffices.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

BRVRetryBackoff BRVRetryController::backoff(const std::string& name, unsigned maxRetries) const {
    return BRVRetryBackoff(name, maxRetries, shouldSleep_, quiet_, random_);
}

double BRVRetryController::maxDelay() {
    // Negative values fall below the threshold as well and are replaced like zero.
    if (savedMaxDelay_ < 0.0001) savedMaxDelay_ = kDefaultMaxDelay;
    return savedMaxDelay_;
}

}  // namespace groundwork
