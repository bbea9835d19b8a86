#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace brv {

// A pending call of a clock. Stopping or destroying it means its task is not
// called any more; a call already under way finishes.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};

// The one time source of a program: it tells the time and fires delayed work.
// Everything that waits, retries, polls or times out takes a Clock, so that a
// test holding a ManualClock runs a two-minute time-out in microseconds, and
// the time it reads and the timers it fires can never disagree.
//
// Every duration a clock is given (a delay, an interval, a time-out, a sleep)
// is first made one it can hold: a negative or NaN one counts as zero, and
// one longer than kLongestDelay (+infinity included) as kLongestDelay. So a
// delay read from outside, however wild, becomes a wait that ends, or one
// that never comes within a program's life, never a count of nanoseconds
// that overflows into the past.
class Clock {
public:
    using Seconds = std::chrono::duration<double>;
    using TimePoint = std::chrono::steady_clock::time_point;
    using Task = std::function<void()>;

    // A hundred years: the longest wait a clock keeps.
    static constexpr Seconds kLongestDelay{100 * 365.25 * 24 * 3600};

    virtual ~Clock() = default;

    // Monotonic time, for deadlines and intervals.
    virtual TimePoint now() const = 0;
    // Wall-clock time, for time stamps.
    virtual std::chrono::system_clock::time_point wallNow() const = 0;
    // Blocks the calling thread for the duration (a fake clock only advances).
    virtual void sleepFor(Seconds duration) = 0;
    // Waits on `cv` until `done()` holds or `timeout` has passed on this clock.
    // Returns done()'s final value. `lock` must hold the mutex that guards done().
    virtual bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Seconds timeout,
                         const std::function<bool()>& done) = 0;

    // Calls `fire` once `delay` has passed, and then every `interval` if it is
    // positive. The clock's own thread makes the call (the system clock's timer
    // thread, or the thread that advances a ManualClock), so `fire` must be
    // quick and hand real work to its owner: the dispatch layer's timers post it
    // to a queue. Tie-breaks keep the order of scheduling.
    virtual std::unique_ptr<Timer> callAfter(Seconds delay, Seconds interval, Task fire) = 0;

    // True when this clock's time passes on its own, as real time does: a
    // system call's own time-out then ends together with a deadline on it. A
    // clock that moves only when told to must be asked to wake a waiter.
    virtual bool passesOnItsOwn() const = 0;

    // The process-wide real clock.
    static Clock& system();
};

class SystemClock final : public Clock {
public:
    SystemClock();
    ~SystemClock() override;
    SystemClock(const SystemClock&) = delete;
    SystemClock& operator=(const SystemClock&) = delete;

    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
    void sleepFor(Seconds duration) override;
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Seconds timeout,
                 const std::function<bool()>& done) override;
    std::unique_ptr<Timer> callAfter(Seconds delay, Seconds interval, Task fire) override;
    bool passesOnItsOwn() const override { return true; }

private:
    struct Timers;
    std::shared_ptr<Timers> timers_;
};

// A clock that moves only when told to. advance() moves time on and makes the
// calls that fall due, in deadline order, on the advancing thread, with now()
// reading each call's due time while it runs. sleepFor() advances it at once
// and remembers the request (or, with setSleepsWait(true), waits to be
// advanced past its end); waitFor() returns once the clock has been moved
// past the deadline (or done() holds). Wall time starts at the real time and
// moves with advance() unless holdWallNow() holds it.
class ManualClock final : public Clock {
public:
    ManualClock();
    ~ManualClock() override;

    TimePoint now() const override;
    std::chrono::system_clock::time_point wallNow() const override;
    void sleepFor(Seconds duration) override;
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Seconds timeout,
                 const std::function<bool()>& done) override;
    std::unique_ptr<Timer> callAfter(Seconds delay, Seconds interval, Task fire) override;
    bool passesOnItsOwn() const override { return false; }

    void advance(Seconds duration);
    void advance(double seconds) { advance(Seconds(seconds)); }
    // Moves the clock on to the earliest scheduled call and makes the calls
    // due then, so that a test can run a program's retries as they come
    // without knowing their delays. False when nothing is scheduled.
    bool advanceToNextCall();

    // Sets the wall time; advance() moves it on from there.
    void setWallNow(std::chrono::system_clock::time_point t);
    // Sets the wall time and keeps it there whatever advance() does (time
    // stamps that two runs must write alike), until setWallNow().
    void holdWallNow(std::chrono::system_clock::time_point t);

    // With true, sleepFor() no longer moves the clock: the sleeping thread
    // waits until another one has advanced the clock past the sleep's end, so
    // that a test decides when a delayed request goes on. Setting it back to
    // false lets every waiting sleep return at once.
    void setSleepsWait(bool wait);
    // How many threads wait inside sleepFor() right now.
    int sleepers() const;

    // Seconds the clock has been moved on since it was made.
    double elapsed() const;
    // Every duration passed to sleepFor(), in order.
    std::vector<double> sleeps() const;
    // Every delay passed to callAfter(), in order.
    std::vector<double> delays() const;
    // How many threads are inside waitFor() right now.
    int waiters() const;
    // Calls scheduled and neither stopped nor (one-shot) made.
    int activeTimers() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace brv
