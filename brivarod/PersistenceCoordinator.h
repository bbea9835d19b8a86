#pragma once

// Marks the daemon state as changed from anywhere and saves it at most once per
// turn of the main event loop, just before the loop blocks.

#include <functional>
#include <mutex>

#include <QMetaObject>

namespace brivarod {

class PersistenceCoordinator {
public:
    explicit PersistenceCoordinator(std::function<void()> saveHandler);
    ~PersistenceCoordinator();
    PersistenceCoordinator(const PersistenceCoordinator&) = delete;
    PersistenceCoordinator& operator=(const PersistenceCoordinator&) = delete;

    // Any thread. Cheap: only sets a flag.
    void save();
    // Hooks the save into the main thread's event loop (needs a QCoreApplication).
    void attachToMainLoop();
    // Saves now when something is marked (shutdown, tests).
    void flushNow();
    bool needsSave() const;

private:
    void saveIfNeeded();

    std::function<void()> saveHandler_;
    // Serialises runs of the handler (the loop's hook and flushNow()).
    std::mutex runLock_;
    mutable std::mutex saveLock_;
    bool needsSave_ = false;
    QMetaObject::Connection hook_;
};

}  // namespace brivarod
