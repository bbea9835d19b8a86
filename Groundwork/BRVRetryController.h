#pragma once

// Runs a server operation until it succeeds or its retries are spent, sleeping
// between attempts: 4 seconds, then doubling while the doubled delay stays at
// or under 600 seconds, each step moved by up to ±0.2 seconds of jitter.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Groundwork/BRVRetryBackoff.h"
#include "base/Clock.h"

namespace groundwork {

class BRVRetryController {
public:
    // Uniform unsigned 32-bit numbers for the jitter.
    using RandomSource = std::function<uint32_t()>;
    using Action = std::function<bool()>;
    using Finally = std::function<void(bool)>;

    static constexpr unsigned kDefaultMaxRetries = 5;

    // shouldSleep true, quiet false.
    explicit BRVRetryController(brv::Clock& clock);
    // An empty random source means the process's own generator.
    BRVRetryController(bool shouldSleep, bool quiet, brv::Clock& clock, RandomSource random = {});

    // Calls the action up to maxRetries + 1 times on the calling thread, until
    // it answers true, then calls finally exactly once with the outcome. An
    // action that throws ends the sequence: finally gets false and the
    // exception goes on to the caller.
    void retryCallNamed(const std::string& name, unsigned maxRetries, const Action& action,
                        const Finally& finally) const;
    void retryCallNamed(const std::string& name, const Action& action, const Finally& finally) const;

    // The same attempts and pauses, one step at a time, for an owner that
    // waits out the pauses on a timer of its own instead of sleeping here.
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
    brv::Clock& clock_;
    RandomSource random_;
};

}  // namespace groundwork
