#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace brivaro::app {

// What a crash report keeps as "system.log": the program's own lines of the
// hour before the crash, from the journal when it has them, else from the log
// file the crashed run wrote.

// The journal's entries of `identifier` and this user between `from` and
// `to`, one line each ("<time stamp> <message>"); none when the journal
// cannot be read or has no such entry.
std::optional<std::string> journalExcerpt(const std::string& identifier, std::chrono::system_clock::time_point from,
                                          std::chrono::system_clock::time_point to);

// The lines of a log file of ours whose time stamps lie between `from` and
// `to`; a line without a stamp (the rest of a message of several lines)
// goes with the line before it. None when the file cannot be read or has no
// such line.
std::optional<std::string> logFileExcerpt(const std::string& path, std::chrono::system_clock::time_point from,
                                          std::chrono::system_clock::time_point to);

// The time stamp at the start of a log file's line, or none.
std::optional<std::chrono::system_clock::time_point> logLineTime(const std::string& line);

}  // namespace brivaro::app
