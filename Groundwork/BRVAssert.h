#pragma once

namespace groundwork {

// Checks a programming error: a caller broke a rule it can check for itself
// (a missing argument, a path outside the home directory). It stays on in
// release builds, because going on with a broken rule corrupts state later
// and farther from the cause.
[[noreturn]] void BRVAssertFailed(const char* file, int line, const char* message);

#define BRV_ASSERT(condition, message)                                                  \
    do {                                                                                \
        if (!(condition)) ::groundwork::BRVAssertFailed(__FILE__, __LINE__, (message)); \
    } while (0)

}  // namespace groundwork
