#pragma once

// The application's machines on the shared state-machine scaffold write their
// transition and event lines to the application's log.

#include <string>

#include "Groundwork/BRVLog.h"
#include "log/SystemLog.h"

namespace recorder {

struct BRVMachineLogger {
    void logText(brv::log::Level level, const std::string& text) const {
        if (level == brv::log::Level::Error)
            groundwork::BRVLogError("%s", text.c_str());
        else
            groundwork::BRVLog("%s", text.c_str());
    }
};

}  // namespace recorder
