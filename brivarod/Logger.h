#pragma once

// A recording's logger: every line goes to the system log and, when the
// recording has one, to its "Upload.log". Copied freely: copies share the file.

#include <memory>
#include <string>

#include "log/LogFile.h"
#include "log/SystemLog.h"

namespace brivarod {

// The log's one level type, under the name the daemon's callers use.
using LogType = brv::log::Level;

class Logger {
public:
    Logger(brv::log::SystemLog log, std::shared_ptr<brv::log::LogFile> fileHandle);

    // printf-style; the caller has already removed secrets and URL queries.
    void log(LogType type, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    void logText(LogType type, const std::string& text) const;
    // A reply body or script output: the file gets the bytes as they are, the
    // system log gets readable lines of bounded length.
    void logData(const std::string& bytes, LogType type) const;

    const brv::log::SystemLog& systemLog() const { return log_; }
    const std::shared_ptr<brv::log::LogFile>& fileHandle() const { return fileHandle_; }

private:
    brv::log::SystemLog log_;
    std::shared_ptr<brv::log::LogFile> fileHandle_;
};

// The daemon's own log (subsystem = bundle identifier, no category).
const brv::log::SystemLog& daemonLog();
// A logger writing only to the daemon log.
Logger daemonLogger();

// Opens a recording's "Upload.log" for appending. A missing file is created
// with mode 0600; an existing one keeps its lines (the log must survive a
// restart of the daemon); a symbolic link or anything but a regular file at
// the path is refused. Nothing on failure.
std::shared_ptr<brv::log::LogFile> openUploadLog(const std::string& path, brv::Error* error);

// The text with the values of request signatures removed ("Signature=",
// "X-Amz-Signature=", "X-Amz-Security-Token=", <SignatureProvided> and
// <StringToSign...> elements). The store's error replies echo these back, so
// reply bodies pass through here before they are logged.
std::string redactForLog(const std::string& text);

}  // namespace brivarod
