#pragma once

// The retry settings of a server operation: whether retries pause (4 seconds,
// then doubling while the doubled delay stays at or under 600 seconds, each
// step moved by up to ±0.2 seconds of jitter), whether the first call is
// logged, and the jitter's random source. Each retried operation takes its
// steps from backoff() and waits out the pauses on a timer of its owner's
// clock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Groundwork/BRVRetryBackoff.h"

namespace groundwork {

class BRVRetryController {
public:
    // Uniform unsigned 32-bit numbers for the jitter.
    using RandomSource = std::function<uint32_t()>;

    static constexpr unsigned kDefaultMaxRetries = 5;

    // shouldSleep true, quiet false.
    BRVRetryController();
    // An empty random source means the process's own generator.
    BRVRetryController(bool shouldSleep, bool quiet, RandomSource random = {});

    // The attempts and pauses of one operation: up to maxRetries + 1 attempts.
    BRVRetryBackoff backoff(const std::string& name, unsigned maxRetries) const;

    // savedMaxDelay, set to 70.2 seconds first when it is (near) zero.
    double maxDelay();

    bool shouldSleep() const { return shouldSleep_; }
    void setShouldSleep(bool v) { shouldSleep_ = v; }
    bool quiet() const { return quiet_; }
    void setQuiet(bool v) { quiet_ = v; }
    double savedMaxDelay() const { return savedMaxDelay_; }
    void setSavedMaxDelay(double v) { savedMaxDelay_ = v; }

    // A delay as the log lines print it: the shortest text that reads back as
    // the same double, so 4.0 prints "4" and 8.1234 prints "8.1234".
    static std::string formatDelay(double seconds);

private:
    std::atomic<bool> shouldSleep_;
    std::atomic<bool> quiet_;
    std::atomic<double> savedMaxDelay_{0.0};
    RandomSource random_;
};

}  // namespace groundwork
