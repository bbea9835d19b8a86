#include "brivarod/PersistenceCoordinator.h"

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

void PersistenceCoordinator::save() { schedule(/*withinInterval=*/true); }

void PersistenceCoordinator::saveInNextTurn() { schedule(/*withinInterval=*/false); }

void PersistenceCoordinator::schedule(bool withinInterval) {
    std::unique_ptr<brv::Timer> replaced;
    {
        std::lock_guard g(saveLock_);
        needsSave_ = true;
        const brv::Clock::TimePoint now = clock_.now();
        brv::Clock::Seconds delay{0};
        if (withinInterval && lastSaveAt_) {
            const brv::Clock::Seconds since = now - *lastSaveAt_;
            delay = std::clamp(kSaveInterval - since, brv::Clock::Seconds(0), kSaveInterval);
        }
        const auto due = now + std::chrono::duration_cast<brv::Clock::TimePoint::duration>(delay);
        // A save already coming no later than this one writes this change too.
        if (scheduled_ && scheduledAt_ <= due) return;
        scheduled_ = true;
        scheduledAt_ = due;
        // The timer replaced has fired, was stopped, or is stopped by its
        // destruction, outside the lock.
        replaced = std::move(timer_);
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
    // The scheduled save and flushNow() both run here, one after the other.
    BRV_CHECK_OWNER(queue_);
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
