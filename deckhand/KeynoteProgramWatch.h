#pragma once

// Which supported copy of the presentation program a detection watches, and
// its polls. It follows the workspace's notices, takes the last supported
// copy when none is watched, keeps it until it quits, and polls it at the
// polling interval through the program calls; each answered poll goes to the
// owner. Owned by the main queue; the owner's handlers run there, inside the
// watch's own calls, and may not destroy it.

#include <functional>
#include <memory>
#include <optional>

#include "base/Clock.h"
#include "deckhand/KeynoteProgramCalls.h"
#include "dispatch/Dispatch.h"
#include "scripting/Scripting.h"

namespace keynote {

class KeynoteProgramWatch : public std::enable_shared_from_this<KeynoteProgramWatch> {
public:
    struct Environment {
        brv::scripting::Workspace& workspace;
        brv::scripting::ScriptingBridge& bridge;
        brv::scripting::WindowServer& windowServer;
        brv::Clock& clock;
        brv::dispatch::Queue& mainQueue;
        KeynoteProgramCalls calls;
    };
    struct Handlers {
        // A supported copy is watched now.
        std::function<void()> launched;
        // The watched copy is watched no longer (a show it gave has ended).
        std::function<void()> stopped;
        // ... and no other supported copy runs.
        std::function<void()> terminated;
        // A poll of the watched copy was answered.
        std::function<void(const ProgramPoll&)> polled;
    };

    KeynoteProgramWatch(const Environment& environment, double pollingInterval, Handlers handlers);

    // Observes the workspace and evaluates the running copies at once.
    void start();
    // Stops observing and forgets the watched copy; `stopped` follows.
    void stop();
    void setPollingInterval(double seconds);

    bool isWatching() const { return program_.has_value(); }
    // The watched copy's process, -1 for none.
    int64_t processIdentifier() const;
    // Its scripting object; none before the first poll and after its process changed.
    std::shared_ptr<brv::scripting::Application> scripting() const;

private:
    struct WatchedProgram {
        brv::scripting::RunningApplication application;
        std::shared_ptr<brv::scripting::Application> scripting;
        std::unique_ptr<brv::Timer> pollTimer;
        // A poll's calls are under way.
        bool pollRunning = false;
    };

    void handleWorkspaceNotice(const brv::scripting::WorkspaceNotice& notice);
    void handleRunningApplicationsChanged();
    void handleKeynoteStopped();
    void scheduleTimer();
    void removeTimer();
    void updateScriptingApplicationIfNeeded();
    void performPeriodicTask();
    void handlePoll(const std::string& instanceId, const std::shared_ptr<brv::scripting::Application>& keynote,
                    const ProgramPoll& poll);

    Environment environment_;
    double pollingInterval_;
    Handlers handlers_;
    std::unique_ptr<brv::scripting::Subscription> workspaceObservation_;
    std::optional<WatchedProgram> program_;
};

}  // namespace keynote
