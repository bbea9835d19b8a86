#pragma once

// Hooks into the shared transfer engine for the client's own tests.

namespace brv::http {

// Wakes the transfer thread and returns once it has been through a whole round
// of its loop: idle deadlines checked on the clock, results handed over. Not
// for the transfer thread itself.
void wakeForTesting();

// libcurl calls whose failure cannot be brought about from outside.
enum class TestFault { EasyInit, AddHandle, MultiPerform };

// The next call of that kind fails as if libcurl had failed it.
void failNextForTesting(TestFault fault);

}  // namespace brv::http
