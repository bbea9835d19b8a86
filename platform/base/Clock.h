#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace brv {

// Everything that waits, retries or times out takes a Clock, so that tests can
// run a two-minute time-out in microseconds.
class Clock {
public:
    using Seconds = std::chrono::duration<double>;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;

    // Monotonic time, for deadlines and intervals.
    virtual TimePoint now() const = 0;
    // Wall-clock time, for time stamps.
    virtual std::chrono::system_clock::time_point wallNow() const = 0;
    // Blocks the calling thread for the duration (a fake clock only advances).
    virtual void sleepFor(Seconds duration) = 0;
    // Waits on `cv` until `done()` holds or `timeout` has passed on this clock.
    // Returns done()'s final value. `lock` must hold the mutex that guards done().
    virtual bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         Seconds timeout, const std::function<bool()>& done) = 0;

    // The process-wide real clock.
    static Clock& system();
};

class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
    void sleepFor(Seconds duration) override;
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Seconds timeout,
                 const std::function<bool()>& done) override;
};

// A clock that moves only when told to. sleepFor() advances it at once and
// remembers the request; waitFor() returns once advance() has moved the clock
// past the deadline (or done() holds).
class ManualClock final : public Clock {
public:
    ManualClock();

    TimePoint now() const override;
    std::chrono::system_clock::time_point wallNow() const override;
    void sleepFor(Seconds duration) override;
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Seconds timeout,
                 const std::function<bool()>& done) override;

    void advance(Seconds duration);
    void setWallNow(std::chrono::system_clock::time_point t);
    // Every duration passed to sleepFor(), in order.
    std::vector<double> sleeps() const;
    // How many threads are inside waitFor() right now.
    int waiters() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::nanoseconds elapsed_{0};
    std::chrono::system_clock::time_point wallStart_;
    std::vector<double> sleeps_;
    int waiters_ = 0;
};

}  // namespace brv
