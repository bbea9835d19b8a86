#include "dispatch/QtHandOver.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>

#include <mutex>

#include "platform/dispatch/DispatchInternal.h"

namespace brv::dispatch {

namespace {

constexpr QEvent::Type kTaskType = QEvent::Type(QEvent::User + 0x4253);

class TaskEvent final : public QEvent {
public:
    explicit TaskEvent(Task task) : QEvent(kTaskType), task(std::move(task)) {}
    // An event Qt frees undelivered (its receiver gone first) is handed over too.
    ~TaskEvent() override { detail::handOverAcquire(this); }
    Task task;
};

// Held by posters around the post and taken for a moment by the receiver:
// what a poster did inside Qt's post list is then seen to come first.
std::mutex& postLock() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

void TaskReceiver::post(Task task) {
    auto* event = new TaskEvent(std::move(task));
    detail::handOverRelease(event);
    std::lock_guard g(postLock());
    QCoreApplication::postEvent(this, event);
}

bool TaskReceiver::event(QEvent* event) {
    detail::handOverAcquire(event);
    if (event->type() != kTaskType) return QObject::event(event);
    { std::lock_guard g(postLock()); }
    detail::runGuarded(static_cast<TaskEvent*>(event)->task, "a task receiver");
    return true;
}

void invokeQueued(QObject* context, Task task) {
    if (auto* receiver = dynamic_cast<TaskReceiver*>(context)) {
        receiver->post(std::move(task));
        return;
    }
    QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
}

void invokeBlocking(QObject* context, Task task) {
    // A queued call and a future, not Qt's blocking call: that one frees its
    // call object on the caller's thread after a wake-up through Qt's own
    // semaphore, where the sanitizer cannot see that the worker is done with it.
    detail::postAndWait([context](Task wrapped) { invokeQueued(context, std::move(wrapped)); }, std::move(task));
}

}  // namespace brv::dispatch
