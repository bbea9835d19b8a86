#pragma once

// Timers that fire only when a test moves time on, so code that polls every
// five seconds can be tested in microseconds and without a real event loop.

#include <map>
#include <memory>
#include <mutex>

#include "dispatch/Dispatch.h"

namespace brv::dispatch {

class ManualTimerScheduler final : public TimerScheduler {
public:
    ManualTimerScheduler();
    ~ManualTimerScheduler() override;

    std::unique_ptr<Timer> scheduleRepeating(Clock::Seconds interval, Task task) override;
    std::unique_ptr<Timer> scheduleOnce(Clock::Seconds delay, Task task) override;

    // Moves time on and fires every timer that falls due, on the calling
    // thread, in deadline order. A repeating timer fires once for each
    // interval that fits into the step.
    void advance(Clock::Seconds step);
    void advance(double seconds) { advance(Clock::Seconds(seconds)); }

    // Seconds since the scheduler was made.
    double elapsed() const;
    // Timers scheduled and neither stopped nor (one-shot) fired.
    int activeTimers() const;

private:
    struct Entry;
    class ManualTimer;
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace brv::dispatch
