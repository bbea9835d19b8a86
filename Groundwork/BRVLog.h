#pragma once

#include <cstdarg>
#include <functional>
#include <string>

#include "log/SystemLog.h"

namespace groundwork {

// The logging operation of the recorder, Liftwell and Deckhand: each call
// goes through platform/log to the system log and, as one time-stamped line,
// to the program's log file. Formats are printf formats (the compiler checks
// the arguments).

using BRVLogLevel = brv::log::Level;

void BRVLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void BRVLogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void BRVLogMessage(BRVLogLevel level, const std::string& message);

// The text a printf format makes of its arguments, for loggers of their own
// (the upload daemon's); "" when the format cannot be applied.
std::string BRVStringWithFormatArguments(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));

// Extra receivers of every message (after the system log and the file). Tests
// use one to see exactly which lines a piece of code logged.
using BRVLogObserver = std::function<void(BRVLogLevel, const std::string&)>;
int BRVAddLogObserver(BRVLogObserver observer);
// Once this returns the observer is not running on another thread and is never
// called again, so what it captured may be freed.
void BRVRemoveLogObserver(int token);

}  // namespace groundwork
