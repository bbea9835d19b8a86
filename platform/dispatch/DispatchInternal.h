#pragma once

// What the queues and the pool of this library share, and nobody else sees.

#include <string>

#include "dispatch/Dispatch.h"

namespace brv::dispatch::detail {

// Writes a fault of the queues themselves to the system log.
void logError(const std::string& message);
// Runs a task; an exception it throws is logged with `where` and goes no further.
void runGuarded(const Task& task, const std::string& where);

}  // namespace brv::dispatch::detail
