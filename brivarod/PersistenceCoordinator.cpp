#include "PersistenceCoordinator.h"

#include <algorithm>

#include "dispatch/Dispatch.h"

namespace brivarod {

PersistenceCoordinator::PersistenceCoordinator(std::function<void()> saveHandler, brv::Clock& clock,
                                               brv::dispatch::Queue* queue)
    : saveHandler_(std::move(saveHandler)), clock_(clock), queue_(queue ? *queue : brv::dispatch::mainQueue()) {}

PersistenceCoordinator::~PersistenceCoordinator() {
    std::unique_ptr<brv::Timer> timer;
    {
        std::lock_guard g(saveLock_);
        timer = std::move(timer_);
    }
    // Stopped on its queue, the timer's turn does not come even when already
    // posted: nothing runs on a coordinator that is gone.
    if (timer) timer->stop();
}

void PersistenceCoordinator::save() {
    std::unique_ptr<brv::Timer> fired;
    {
        std::lock_guard g(saveLock_);
        needsSave_ = true;
        if (scheduled_) return;
        scheduled_ = true;
        brv::Clock::Seconds delay{0};
        if (lastSaveAt_) {
            const brv::Clock::Seconds since = clock_.now() - *lastSaveAt_;
            delay = std::clamp(kSaveInterval - since, brv::Clock::Seconds(0), kSaveInterval);
        }
        // The timer replaced has fired or was stopped; it goes outside the lock.
        fired = std::move(timer_);
        timer_ = brv::dispatch::scheduleOnce(clock_, delay, queue_, [this] { scheduledSaveFired(); });
    }
}

void PersistenceCoordinator::scheduledSaveFired() {
    {
        std::lock_guard g(saveLock_);
        scheduled_ = false;
    }
    saveIfNeeded();
}

void PersistenceCoordinator::flushNow() {
    std::unique_ptr<brv::Timer> timer;
    {
        std::lock_guard g(saveLock_);
        timer = std::move(timer_);
        scheduled_ = false;
    }
    if (timer) timer->stop();
    saveIfNeeded();
}

bool PersistenceCoordinator::needsSave() const {
    std::lock_guard g(saveLock_);
    return needsSave_;
}

bool PersistenceCoordinator::saveScheduled() const {
    std::lock_guard g(saveLock_);
    return scheduled_;
}

void PersistenceCoordinator::saveIfNeeded() {
    std::lock_guard run(runLock_);
    {
        // The flag is cleared before the handler runs, not after: a save()
        // made during the write (from another thread, or by the handler
        // itself) is then written by a later save instead of being lost, and
        // the handler may call save() without dead-locking.
        std::lock_guard g(saveLock_);
        if (!needsSave_) return;
        needsSave_ = false;
        lastSaveAt_ = clock_.now();
    }
    if (saveHandler_) saveHandler_();
}

}  // namespace brivarod
