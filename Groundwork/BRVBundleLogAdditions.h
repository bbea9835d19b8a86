#pragma once

// Where a program's log goes: its system-log handle and its log file
// "Brivaro.log" in its folder of the Application Support directory.

#include <optional>
#include <string>

#include "base/Bundle.h"
#include "log/LogFile.h"
#include "log/SystemLog.h"

namespace groundwork {

// The log folder's name for an executable: the recorder ("Brivaro") logs into
// "Brivaro Recorder", every other program into a folder of its own name.
std::string BRVLogFolderName(const std::string& executableName);

// The log folder, created when missing; nothing when it cannot be. The folder
// name always comes from the main bundle.
std::optional<std::string> applicationSupportDirectory(const brv::Bundle& bundle = brv::Bundle::main());
// The log folder plus "Brivaro.log".
std::optional<std::string> logFileURL(const brv::Bundle& bundle = brv::Bundle::main());
// The process's log file, emptied and opened at the first request and kept
// open for the life of the process; nullptr when it could not be made.
brv::log::LogFile* logFileHandle(const brv::Bundle& bundle = brv::Bundle::main());
// The bundle's system-log handle: subsystem = its identifier, empty category.
const brv::log::SystemLog& defaultLog(const brv::Bundle& bundle = brv::Bundle::main());

}  // namespace groundwork
