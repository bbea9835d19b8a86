#include "Groundwork/BRVAssert.h"

#include <cstdlib>
#include <string>

#include "Groundwork/BRVLog.h"
#include "log/Log.h"

namespace groundwork {

void BRVAssertFailed(const char* file, int line, const char* message) {
    const std::string text = std::string(file) + ":" + std::to_string(line) + ": assertion failed: " + message;
    // The console first: whoever started the process (a terminal, a death
    // test) sees why it ends even if logging does not get through. The log
    // keeps the reason for the logs a user sends in.
    brv::log::writeToConsole(text);
    BRVLogMessage(BRVLogLevel::Error, text);
    std::abort();
}

}  // namespace groundwork
