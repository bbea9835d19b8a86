#pragma once

// Marks the daemon state as changed from anywhere and saves it on its queue
// (the main queue). A busy upload changes some part's state in nearly every
// turn of the event loop; saving every turn re-encoded and rewrote the files
// dozens of times a second, and even ten saves a second cost a fifth of the
// daemon's CPU time on a fast link. So the churn of parts is saved at most
// once per save interval: a crash loses at most the last half second of
// parts, which are sent again after a restart. The rare changes that are
// dear to redo (a file completed with the server, a recording finished) are
// saved in the next turn. Whatever a promise depends on is written by the
// owner at once, without waiting for either (see Liftwell::saveStateAndWait).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/Clock.h"

namespace brv::dispatch {
class Queue;
}

namespace brivarod {

class PersistenceCoordinator {
public:
    // The longest a change waits for its save; also the shortest time
    // between two saves.
    static constexpr brv::Clock::Seconds kSaveInterval{0.5};

    // Saves run on `queue` (the main queue unless a test says otherwise) and
    // wait on `clock`. Made, flushed and destroyed on that queue.
    explicit PersistenceCoordinator(std::function<void()> saveHandler, brv::Clock& clock,
                                    brv::dispatch::Queue* queue = nullptr);
    ~PersistenceCoordinator();
    PersistenceCoordinator(const PersistenceCoordinator&) = delete;
    PersistenceCoordinator& operator=(const PersistenceCoordinator&) = delete;

    // Any thread. Cheap: sets a flag and, when no save is due yet, schedules
    // one: at once when the last save is an interval old, else when it will be.
    void save();
    // Any thread. Like save(), but the save comes in the next turn whatever
    // the time since the last one.
    void saveInNextTurn();
    // Saves now when something is marked (shutdown, tests); the scheduled
    // save then has nothing left to do.
    void flushNow();
    bool needsSave() const;
    // A save is scheduled and has not run yet.
    bool saveScheduled() const;

private:
    void schedule(bool withinInterval);
    void scheduledSaveFired();
    void saveIfNeeded();

    std::function<void()> saveHandler_;
    brv::Clock& clock_;
    brv::dispatch::Queue& queue_;
    // Guards everything below: save() and saveInNextTurn() come from any
    // thread. The handler runs on the queue only, without a lock.
    mutable std::mutex saveLock_;
    bool needsSave_ = false;
    std::unique_ptr<brv::Timer> timer_;
    bool scheduled_ = false;
    brv::Clock::TimePoint scheduledAt_{};
    std::optional<brv::Clock::TimePoint> lastSaveAt_;
};

}  // namespace brivarod
