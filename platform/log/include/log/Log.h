#pragma once

// The one path of a log line. Every logger of the programs (the foundation's
// BRVLog, the upload daemon's Logger) ends here, so a line looks the same
// wherever it comes from.

#include <string>

#include "log/LogFile.h"
#include "log/SystemLog.h"

namespace brv::log {

// The system log gets the message as one entry under the handle's subsystem
// and category; the file, when there is one, gets it as one line in one
// write: the local time stamp of LogDateFormatter::shared(), a space, the
// message, a line feed. A failed file write is dropped: logging never stops
// the work that logs.
void logLine(const SystemLog& systemLog, const LogFile* file, Level level, const std::string& message);

// Standard error, one line: for the few messages that whoever started the
// process must see, when the log itself is what failed or the process is
// about to end.
void writeToConsole(const std::string& line);

}  // namespace brv::log
