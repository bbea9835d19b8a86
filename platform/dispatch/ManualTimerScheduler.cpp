/*
 * Keeps a virtual time and fires timers from it on whichever thread calls advance(). Both schedule
 * functions append an entry to a shared state and return a handle that holds the entry strongly
 * but the state weakly. Each round of advance() picks the earliest due entry under the mutex,
 * moves the time to it and runs a copy of its task unlocked. Stopping a handle only clears the
 * entry's flag; a later round drops it from the list.
 */
#include "dispatch/ManualTimerScheduler.h"

#include <algorithm>
#include <cmath>

namespace brv::dispatch {

struct ManualTimerScheduler::Entry {
    double due = 0;
    double interval = 0;  // 0 for a one-shot timer
    uint64_t order = 0;   // ties fire in scheduling order
    bool active = true;
    Task task;
};

struct ManualTimerScheduler::State {
    mutable std::mutex mutex;
    double now = 0;
    uint64_t nextOrder = 0;
    std::vector<std::shared_ptr<Entry>> entries;

    // The caller holds the mutex. A handle may still own an entry erased here.
    void prune() {
        entries.erase(std::remove_if(entries.begin(), entries.end(), [](auto& e) { return !e->active; }),
                      entries.end());
    }
};

class ManualTimerScheduler::ManualTimer final : public Timer {
public:
    ManualTimer(std::weak_ptr<State> state, std::shared_ptr<Entry> entry)
        : state_(std::move(state)), entry_(std::move(entry)) {}
    ~ManualTimer() override { stop(); }

    // Does nothing once the scheduler is gone, so a handle may outlive it. It does not wait for a
    // task that advance() has already copied out.
    void stop() override {
        auto state = state_.lock();
        if (!state) return;
        std::lock_guard g(state->mutex);
        entry_->active = false;
    }

    bool isActive() const override {
        auto state = state_.lock();
        if (!state) return false;
        std::lock_guard g(state->mutex);
        return entry_->active;
    }

private:
    std::weak_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
};

ManualTimerScheduler::ManualTimerScheduler() : state_(std::make_shared<State>()) {}
ManualTimerScheduler::~ManualTimerScheduler() = default;

std::unique_ptr<Timer> ManualTimerScheduler::scheduleRepeating(Clock::Seconds interval, Task task) {
    auto entry = std::make_shared<Entry>();
    std::lock_guard g(state_->mutex);
    // A zero interval would make advance() spin forever; a millisecond is the
    // smallest step the event-loop timers know as well.
    entry->interval = std::max(interval.count(), 0.001);
    entry->due = state_->now + entry->interval;
    entry->order = state_->nextOrder++;
    entry->task = std::move(task);
    state_->entries.push_back(entry);
    return std::make_unique<ManualTimer>(state_, entry);
}

std::unique_ptr<Timer> ManualTimerScheduler::scheduleOnce(Clock::Seconds delay, Task task) {
    auto entry = std::make_shared<Entry>();
    std::lock_guard g(state_->mutex);
    entry->interval = 0;
    // A negative delay counts as zero: the timer is due now, yet fires only in an advance(), even
    // one of zero seconds.
    entry->due = state_->now + std::max(delay.count(), 0.0);
    entry->order = state_->nextOrder++;
    entry->task = std::move(task);
    state_->entries.push_back(entry);
    return std::make_unique<ManualTimer>(state_, entry);
}

void ManualTimerScheduler::advance(Clock::Seconds step) {
    double target;
    {
        std::lock_guard g(state_->mutex);
        target = state_->now + std::max(step.count(), 0.0);
    }
    while (true) {
        std::shared_ptr<Entry> next;
        Task task;
        {
            std::lock_guard g(state_->mutex);
            state_->prune();
            for (auto& e : state_->entries) {
                // The tolerance absorbs rounding from repeated addition: 0.1 added three times
                // gives slightly more than 0.3, and advance(0.3) would otherwise miss the third
                // firing.
                if (e->due > target + 1e-9) continue;
                if (!next || e->due < next->due || (e->due == next->due && e->order < next->order)) next = e;
            }
            if (!next) {
                state_->now = target;
                return;
            }
            // Time stops at each deadline, so timers made by a task count from there. In a step of
            // 10 from 0, a one-shot at 2 that schedules another after 3 sees it fire at 5, in the
            // same step.
            state_->now = std::max(state_->now, next->due);
            task = next->task;
            // Rearmed before the task runs, so the task can stop its own timer. The fresh order
            // puts it behind timers already set for the same instant.
            if (next->interval > 0) {
                next->due += next->interval;
                next->order = state_->nextOrder++;
            } else {
                next->active = false;
            }
        }
        // Outside the lock: the task may schedule or stop timers.
        if (task) task();
    }
}

double ManualTimerScheduler::elapsed() const {
    std::lock_guard g(state_->mutex);
    return state_->now;
}

int ManualTimerScheduler::activeTimers() const {
    std::lock_guard g(state_->mutex);
    return static_cast<int>(std::count_if(state_->entries.begin(), state_->entries.end(),
                                          [](auto& e) { return e->active; }));
}

}  // namespace brv::dispatch
