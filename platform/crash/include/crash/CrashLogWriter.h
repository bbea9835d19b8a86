#pragma once

#include <cstddef>
#include <string>

#include "base/Error.h"

namespace brv::crash {

// The length of a crash log's name prefix: the time follows at this offset.
inline constexpr std::size_t kCrashLogPrefixLength = 17;
// The time in a crash log's name: UTC, "YYYY-MM-DD-HHMMSS".
inline constexpr std::size_t kCrashLogTimeLength = 17;
inline constexpr const char* kCrashLogExtension = ".crash";
inline constexpr const char* kCrashLogLiveLogExtension = ".log";

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and
// SIGTRAP. On such a signal it writes
// <folder>/<prefix><YYYY-MM-DD-HHMMSS>-<pid>.crash (mode 0600; the time in
// UTC) with the signal, the time, the process and the stack's frames, and
// hard-links `liveLogPath` beside it as <same name>.log, so that the lines
// the process logged outlive the next run's fresh log file. Then it restores
// the signal's default action and raises it again (a core dump, the exit
// status). `folder` is made when missing; `prefix` must be exactly
// kCrashLogPrefixLength characters without "/". False with *error when the
// handler could not be installed. Call it once, early in main(), on the main
// thread: that thread also gets an alternate signal stack, so that a stack
// overflow there still writes its log.
bool installCrashLogWriter(const std::string& folder, const std::string& prefix, const std::string& liveLogPath,
                           brv::Error* error);

}  // namespace brv::crash
