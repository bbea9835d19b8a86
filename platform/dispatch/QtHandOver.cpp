#include "dispatch/QtHandOver.h"

#include <QMetaObject>
#include <QObject>

#include <memory>

#include "DispatchInternal.h"

namespace brv::dispatch {

void invokeQueued(QObject* context, Task task) {
    auto shared = std::make_shared<Task>(std::move(task));
    detail::handOverRelease(shared.get());
    QMetaObject::invokeMethod(
        context,
        [shared] {
            detail::handOverAcquire(shared.get());
            (*shared)();
        },
        Qt::QueuedConnection);
}

void invokeBlocking(QObject* context, Task task) {
    auto shared = std::make_shared<Task>(std::move(task));
    detail::handOverRelease(shared.get());
    QMetaObject::invokeMethod(
        context,
        [shared] {
            detail::handOverAcquire(shared.get());
            (*shared)();
            // What the task did is the caller's once the call returns.
            detail::handOverRelease(shared.get());
        },
        Qt::BlockingQueuedConnection);
    detail::handOverAcquire(shared.get());
}

}  // namespace brv::dispatch
