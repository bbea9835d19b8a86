/*
 * Hands a message to the system log first and then, when there is a file, appends it there as one
 * stamped line; console output bypasses both.
 */
#include "log/Log.h"

#include <cstdio>

#include "log/LogDateFormatter.h"

namespace brv::log {

void logLine(const SystemLog& systemLog, const LogFile* file, Level level, const std::string& message) {
    systemLog.log(level, message);
    if (!file) return;
    std::string line = LogDateFormatter::shared().stringFromNow();
    // The 2 covers the space and the line feed.
    line.reserve(line.size() + message.size() + 2);
    line += ' ';
    line += message;
    line += '\n';
    (void)file->append(line);
}

void writeToConsole(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace brv::log
