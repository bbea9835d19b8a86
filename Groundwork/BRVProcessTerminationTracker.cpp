/*
 * Ties a process watcher to a delayed report on the main queue. The watcher's callback marks the
 * registration and schedules the report, and the report reaches the delegate through the
 * registration, not through the tracker itself. Withdrawing clears the registration's back
 * pointer, so a report that fires later finds no tracker and does nothing.
 */
#include "Groundwork/BRVProcessTerminationTracker.h"

#include "Groundwork/BRVLog.h"
#include "dispatch/Dispatch.h"

namespace groundwork {

struct BRVProcessTerminationTracker::Registration {
    BRVProcessTerminationTracker* tracker;  // cleared when the registration is withdrawn
    bool reportPending = false;
};

BRVProcessTerminationTracker::BRVProcessTerminationTracker(brv::Clock& clock, brv::Clock::Seconds reportDelay)
    : reportDelay_(reportDelay), clock_(clock) {}

BRVProcessTerminationTracker::~BRVProcessTerminationTracker() { deregister(); }

bool BRVProcessTerminationTracker::registerForPid(int32_t pid) {
    deregister();
    brv::Error error;
    if (!watcher_.watch(
            static_cast<pid_t>(pid), [this](pid_t exited) { this->exited(exited); }, &error)) {
        BRVLogError("Unable to track termination of pid %d: %s", pid, error.message().c_str());
        return false;
    }
    registration_ = std::make_shared<Registration>(Registration{this});
    return true;
}

void BRVProcessTerminationTracker::deregister() {
    watcher_.cancel();
    // The delayed task may still hold this registration. A later registerForPid makes a new one,
    // so an old report cannot pass for the new process's.
    if (registration_) registration_->tracker = nullptr;
    registration_.reset();
}

bool BRVProcessTerminationTracker::hasPendingReport() const { return registration_ && registration_->reportPending; }

void BRVProcessTerminationTracker::exited(int32_t pid) {
    auto registration = registration_;
    if (!registration) return;
    registration->reportPending = true;
    brv::dispatch::asyncAfter(clock_, reportDelay_, brv::dispatch::mainQueue(), [registration, pid] {
        // Cleared before the delegate is called, so hasPendingReport() is already false inside the
        // callback.
        registration->reportPending = false;
        BRVProcessTerminationTracker* tracker = registration->tracker;
        if (tracker && tracker->delegate_) tracker->delegate_->processTerminationTracker(tracker, pid);
    });
}

}  // namespace groundwork
