#pragma once

// Finds the legacy upload daemon through the small files it publishes in the
// locator directory (its HTTP port, its process id and the access token of
// its API), watches the directory and the found process, and tells its
// delegate whenever the daemon is found or lost. The daemon uses the same
// class to see whether another instance runs and to publish itself.
//
// The files let anyone who can read them drive the user's uploads, so they
// live in a directory only the user can enter, and readers refuse a
// directory or file that another user owns or that others may read.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "Groundwork/BRVFileEventsHelper.h"
#include "Groundwork/BRVProcessTerminationTracker.h"
#include "recorder/Liftwell/BRVLiftwellLocatorDelegate.h"

namespace liftwell {

class BRVLiftwellLocator final : public groundwork::BRVFileEventsHelperDelegate,
                                 public groundwork::BRVProcessTerminationTrackerDelegate {
public:
    static constexpr const char* kPortFileName = "Liftwell.port";
    static constexpr const char* kPidFileName = "Liftwell.pid";
    static constexpr const char* kTokenFileName = "Liftwell.token";
    static constexpr std::int64_t kNoPort = std::numeric_limits<std::int64_t>::max();

    // What the paths depend on in the process's environment, read by the
    // program once at start-up: XDG_RUNTIME_DIR and HOME.
    struct Environment {
        std::optional<std::string> runtimeDirectory;
        std::optional<std::string> home;
        // Read from the process now (not thread-safe against a setenv).
        static Environment ofProcess();
    };

    // "$XDG_RUNTIME_DIR/brivaro", or "/tmp/brivaro-<uid>" without a runtime directory.
    static std::string defaultDirectory(const Environment& environment);
    static std::string defaultDirectory() { return defaultDirectory(Environment::ofProcess()); }
    // Expands a leading "~", drops "." and ".." components and a trailing
    // "/"; "." alone is the current working directory.
    static std::string standardizedPath(const std::string& path, const Environment& environment);
    static std::string standardizedPath(const std::string& path) {
        return standardizedPath(path, Environment::ofProcess());
    }

    // `path` nothing: the default directory.
    BRVLiftwellLocator(const std::optional<std::string>& path, const Environment& environment,
                       std::unique_ptr<groundwork::BRVFileEventsHelper> eventsHelper,
                       std::unique_ptr<groundwork::BRVProcessTerminationTracker> tracker);
    BRVLiftwellLocator(const std::optional<std::string>& path,
                       std::unique_ptr<groundwork::BRVFileEventsHelper> eventsHelper,
                       std::unique_ptr<groundwork::BRVProcessTerminationTracker> tracker)
        : BRVLiftwellLocator(path, Environment::ofProcess(), std::move(eventsHelper), std::move(tracker)) {}
    ~BRVLiftwellLocator() override;
    BRVLiftwellLocator(const BRVLiftwellLocator&) = delete;
    BRVLiftwellLocator& operator=(const BRVLiftwellLocator&) = delete;

    // Watches the directory, then checks at once (the delegate hears the
    // first answer before start() returns).
    void start();
    void stop();

    // Creates the directory (mode 0700) when missing; false when it cannot
    // be made or is not the user's own private directory.
    bool preparePrivateDirectory(std::string* why = nullptr) const;
    // Replaces each file atomically (mode 0600): port, token, then the pid.
    // False when any of them could not be written (logged).
    bool writeLocatorFilesForPort(std::int64_t port, const std::string& accessToken);
    void deleteLocatorFiles();

    // The daemon's access token as published; nothing when the file is
    // missing, unsafe or empty.
    std::optional<std::string> accessToken();

    std::int64_t currentPort() const { return currentPort_; }
    bool hasLocatedService() const { return hasLocatedService_; }
    BRVLiftwellLocatorDelegate* delegate() const { return delegate_; }
    void setDelegate(BRVLiftwellLocatorDelegate* delegate) { delegate_ = delegate; }
    const std::string& path() const { return path_; }

    void fileEventsHelper(groundwork::BRVFileEventsHelper* helper, const std::string& updateForPath) override;
    void processTerminationTracker(groundwork::BRVProcessTerminationTracker* tracker,
                                   std::int32_t terminatedPid) override;

    // The check: reads both files and tells the delegate.
    void updatePortService();
    // Whole file as text when the directory and the file are the user's
    // own and private; nothing (logged) otherwise.
    std::optional<std::string> fileContentsAtPath(const std::string& path);
    static bool isProcessRunningForPID(std::int32_t pid);

private:
    std::string filePath(const char* name) const { return path_ + "/" + name; }
    bool writeFileAtomically(const std::string& path, const std::string& contents, std::string* why) const;

    std::string path_;
    BRVLiftwellLocatorDelegate* delegate_ = nullptr;
    std::unique_ptr<groundwork::BRVFileEventsHelper> eventsHelper_;
    std::unique_ptr<groundwork::BRVProcessTerminationTracker> tracker_;
    std::int64_t currentPort_ = 0;
    bool hasLocatedService_ = false;
};

}  // namespace liftwell
