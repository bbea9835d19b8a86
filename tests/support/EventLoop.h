#pragma once

#include <chrono>
#include <functional>

namespace brv {
class ManualClock;
}

namespace brv::test {

// Runs the calling thread's Qt event loop until `done()` holds or `limit`
// passes. A safety net for tests that wait for real I/O, not a way to wait
// out a delay the program itself waits. Returns done()'s final value. The limit is generous:
// a loaded machine (the tests run at twice the cores) can take seconds to
// start a process, and only a failing test ever waits it out.
bool runEventLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Waits on the calling thread, without an event loop, until `done()` holds
// or `limit` passes: for work that other threads do. Like runEventLoopUntil,
// a bound against a hang, never a delay the program waits. Returns done()'s
// final value.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Processes the events that are pending now.
void processEvents();

// Moves the clock on in steps of 50 ms, processing the events between them,
// so that posted work and the timers it sets interleave as they would in
// real time.
void advanceInSteps(ManualClock& clock, double seconds);

}  // namespace brv::test
