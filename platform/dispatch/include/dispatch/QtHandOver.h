#pragma once

// Calls into another thread's Qt event loop. Qt orders its queued calls with
// locks of its own, built without ThreadSanitizer, so a task handed over that
// way looks to the sanitizer like state touched by two threads at once.
// A TaskReceiver takes tasks in an event of ours, made and marked before it is
// posted, so that the sanitizer follows the whole hand-over.

#include <QObject>

#include "dispatch/Dispatch.h"

class QEvent;

namespace brv::dispatch {

// Lives on a thread with an event loop and runs the tasks posted to it there,
// in the order posted.
class TaskReceiver : public QObject {
public:
    using QObject::QObject;
    // Any thread.
    void post(Task task);

protected:
    bool event(QEvent* event) override;
};

// Runs `task` later in the event loop of the thread `context` lives in
// (through TaskReceiver::post when the context is one).
void invokeQueued(QObject* context, Task task);
// Runs `task` in the event loop of the thread `context` lives in and waits for
// it; an exception it throws reaches the caller. Not from that thread itself,
// and only while that thread's event loop runs.
void invokeBlocking(QObject* context, Task task);

}  // namespace brv::dispatch
