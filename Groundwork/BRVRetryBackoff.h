#pragma once

// The attempts and pauses of a server operation retried until it succeeds or
// its retries are spent, one step at a time: 4 seconds before the first
// retry, then doubling while the doubled delay stays at or under 600 seconds,
// each step moved by up to ±0.2 seconds of jitter. The owner makes the
// attempts and waits out the pauses on its clock's timers.

#include <cstdint>
#include <functional>
#include <string>

namespace groundwork {

class BRVRetryBackoff {
public:
    // Uniform unsigned 32-bit numbers for the jitter; empty: the process's
    // own generator.
    using RandomSource = std::function<uint32_t()>;

    // `shouldSleep` false: retries follow at once. `quiet`: the first call is
    // not logged.
    BRVRetryBackoff(std::string name, unsigned maxRetries, bool shouldSleep, bool quiet, RandomSource random = {});

    // Logs the first attempt.
    void firstAttempt() const;
    // After a failed attempt: false when the retries are spent; else logs the
    // throttle and gives the seconds to wait before nextAttempt() (0: none).
    bool failed(double* pause);
    // Logs the retry about to be made.
    void nextAttempt() const;

    static constexpr double kFirstDelay = 4.0;

private:
    std::string name_;
    unsigned maxRetries_;
    bool shouldSleep_;
    bool quiet_;
    RandomSource random_;
    unsigned retries_ = 0;
    double delay_ = kFirstDelay;
};

}  // namespace groundwork
