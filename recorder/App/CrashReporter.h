#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brv {
class UserDefaults;
}  // namespace brv

namespace brv::dispatch {
class SerialQueue;
}  // namespace brv::dispatch

namespace brivaro::app {

class AppFolders;

// Finds the crash log the previous run left and turns it into a report on the
// user's desktop. The crash handler (platform/crash) writes the logs; main()
// installs it with kCrashLogPrefix and the live log file.
//
// Asked on the main queue; the report is built on a queue of its own, since
// copying the store and zipping take seconds.
class CrashReporter {
public:
    // The modification time of the last crash log looked at, ISO-8601 UTC.
    static constexpr const char* kLastCrashDateKey = "lastCrashDate";
    // What the crash handler's log names begin with: the program's name, and
    // as long as the handler wants it.
    static constexpr const char* kCrashLogPrefix = "Brivaro-crash-log";
    static constexpr const char* kReportNamePrefix = "BrivaroRecorderCrashReport_";
    static constexpr const char* kSystemLogName = "system.log";

    CrashReporter(AppFolders& folders, brv::UserDefaults& settings);
    ~CrashReporter();
    CrashReporter(const CrashReporter&) = delete;
    CrashReporter& operator=(const CrashReporter&) = delete;

    // The newest crash log of this program in the crash folder when it is
    // newer than the one looked at last time (or none was ever looked at);
    // records its time either way.
    std::optional<std::string> getLastCrashLogPath();

    // Leaves "BrivaroRecorderCrashReport_<time>.zip" on the desktop (mode
    // 0600, replacing one of that name) holding the crash log, a copy of the
    // store at `storePath` and "system.log". `done` is posted on the main
    // queue with whether the archive was written.
    void createCrashReport(const std::string& crashLogPath, const std::string& storePath,
                           std::function<void(bool written)> done);

private:
    AppFolders& folders_;
    brv::UserDefaults& settings_;
    std::unique_ptr<brv::dispatch::SerialQueue> queue_;
};

}  // namespace brivaro::app
