#include "PersistenceCoordinator.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

namespace brivarod {

PersistenceCoordinator::PersistenceCoordinator(std::function<void()> saveHandler)
    : saveHandler_(std::move(saveHandler)) {}

PersistenceCoordinator::~PersistenceCoordinator() {
    if (hook_) QObject::disconnect(hook_);
}

void PersistenceCoordinator::save() {
    std::lock_guard g(saveLock_);
    needsSave_ = true;
}

void PersistenceCoordinator::attachToMainLoop() {
    if (hook_) return;
    auto* app = QCoreApplication::instance();
    if (!app) return;
    auto* dispatcher = QAbstractEventDispatcher::instance(app->thread());
    if (!dispatcher) return;
    // Direct: the hook runs on the main thread just before the loop waits, so
    // all changes of one turn are written together.
    hook_ = QObject::connect(
        dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher, [this] { saveIfNeeded(); },
        Qt::DirectConnection);
}

void PersistenceCoordinator::flushNow() { saveIfNeeded(); }

bool PersistenceCoordinator::needsSave() const {
    std::lock_guard g(saveLock_);
    return needsSave_;
}

void PersistenceCoordinator::saveIfNeeded() {
    std::lock_guard run(runLock_);
    {
        // The flag is cleared before the handler runs, not after: a save()
        // made during the write (from another thread, or by the handler
        // itself) is then written in a later turn instead of being lost, and
        // the handler may call save() without dead-locking.
        std::lock_guard g(saveLock_);
        if (!needsSave_) return;
        needsSave_ = false;
    }
    if (saveHandler_) saveHandler_();
}

}  // namespace brivarod
