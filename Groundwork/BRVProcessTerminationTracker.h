#pragma once

#include <cstdint>
#include <memory>

#include "Groundwork/BRVProcessTerminationTrackerDelegate.h"
#include "base/Clock.h"
#include "watch/ProcessExitWatcher.h"

namespace groundwork {

// Watches one process for its exit and tells the delegate, on the main queue,
// `reportDelay` (5 s unless told otherwise) after the exit was seen. One
// registration gives at most one report.
//
// Meant to be used from the main thread, like its owners do: deregistering
// or dropping the tracker there also withdraws a report still waiting out
// its delay.
class BRVProcessTerminationTracker {
public:
    explicit BRVProcessTerminationTracker(brv::Clock& clock,
                                          brv::Clock::Seconds reportDelay = brv::Clock::Seconds(5.0));
    ~BRVProcessTerminationTracker();
    BRVProcessTerminationTracker(const BRVProcessTerminationTracker&) = delete;
    BRVProcessTerminationTracker& operator=(const BRVProcessTerminationTracker&) = delete;

    // Starts watching `pid` on the calling thread's event loop; a previous
    // registration is dropped first. Returns false, and logs it, when the
    // process does not exist (or cannot be watched): its exit would never
    // be reported.
    bool registerForPid(int32_t pid);
    // Stops watching and withdraws a pending report. Harmless when idle.
    void deregister();

    BRVProcessTerminationTrackerDelegate* delegate() const { return delegate_; }
    void setDelegate(BRVProcessTerminationTrackerDelegate* delegate) { delegate_ = delegate; }

    // From a successful registration until deregister().
    bool isRegistered() const { return registration_ != nullptr; }
    // The exit has been seen and its report is waiting out the delay.
    bool hasPendingReport() const;

private:
    struct Registration;
    void exited(int32_t pid);

    BRVProcessTerminationTrackerDelegate* delegate_ = nullptr;
    brv::Clock::Seconds reportDelay_;
    brv::Clock& clock_;
    brv::watch::ProcessExitWatcher watcher_;
    // Shared with the delayed report, which checks it before calling out.
    std::shared_ptr<Registration> registration_;
};

}  // namespace groundwork
