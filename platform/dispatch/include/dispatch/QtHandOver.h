#pragma once

// Calls into another thread's Qt event loop. Qt orders its queued calls with
// locks of its own, built without ThreadSanitizer, so a task handed over that
// way looks to the sanitizer like state touched by two threads at once. These
// run the task there and mark the hand-over where the sanitizer can follow it.

#include "dispatch/Dispatch.h"

class QObject;

namespace brv::dispatch {

// Runs `task` later in the event loop of the thread `context` lives in.
void invokeQueued(QObject* context, Task task);
// Runs `task` in the event loop of the thread `context` lives in and waits for
// it. Not from that thread itself.
void invokeBlocking(QObject* context, Task task);

}  // namespace brv::dispatch
