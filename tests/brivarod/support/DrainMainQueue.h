#pragma once

// The uploaders handle every event as a task posted to the main queue, never
// inside the call that raised it. A test that acts on an uploader lets the
// main queue run before it looks at the outcome.

#include <cstddef>

namespace brivarod::test {

// Runs the main queue's posted tasks, and those they post in turn, until none
// is left. Returns how many ran. Main thread of a QCoreApplication only.
std::size_t drainMainQueue();

}  // namespace brivarod::test
