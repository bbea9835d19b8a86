#pragma once

// What the queues and the pool of this library share, and nobody else sees.

#include <functional>
#include <string>

#include "dispatch/Dispatch.h"

namespace brv::dispatch::detail {

// Writes a fault of the queues themselves to the system log.
void logError(const std::string& message);
// Mark a hand-over through Qt's own synchronisation for ThreadSanitizer: what
// the releasing thread did before is seen by the acquiring thread after.
// Nothing outside a sanitizer build.
void handOverRelease(void* address);
void handOverAcquire(void* address);
// Hands `task` to `post` and waits until it has run wherever `post` runs it;
// an exception it throws reaches the caller.
void postAndWait(const std::function<void(Task)>& post, Task task);
// Runs a task; an exception it throws is logged with `where` and goes no further.
void runGuarded(const Task& task, const std::string& where);

}  // namespace brv::dispatch::detail
