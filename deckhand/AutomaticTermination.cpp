/*
 * Two counts, open connections and outstanding disables, decide whether a one-shot timer is held.
 * Changes to them go through update(), which schedules the timer once both are zero and drops it
 * as soon as either is not.
 */
#include "deckhand/AutomaticTermination.h"

#include "Groundwork/BRVLog.h"

namespace keynote {

AutomaticTermination::AutomaticTermination(brv::Clock& clock, brv::dispatch::Queue& queue, brv::Clock::Seconds idleTime,
                                           std::function<void()> exit)
    : clock_(clock), queue_(queue), idleTime_(idleTime), exit_(std::move(exit)) {
    // Both counts start at zero, so the idle time already runs from construction, before any
    // client has connected.
    update();
}

AutomaticTermination::~AutomaticTermination() = default;

void AutomaticTermination::disableAutomaticTermination(const std::string&) {
    BRV_CHECK_OWNER(queue_);
    ++disabledCount_;
    update();
}

void AutomaticTermination::enableAutomaticTermination(const std::string& reason) {
    BRV_CHECK_OWNER(queue_);
    if (disabledCount_ == 0) {
        // A stop without its start (detection never started on that object).
        return;
    }
    --disabledCount_;
    update();
}

void AutomaticTermination::connectionOpened() {
    BRV_CHECK_OWNER(queue_);
    ++connections_;
    update();
}

void AutomaticTermination::connectionClosed() {
    BRV_CHECK_OWNER(queue_);
    // Held at zero on a surplus close: at -1, the next open would give 0 and a connected client
    // would count as idle.
    if (connections_ > 0) --connections_;
    update();
}

void AutomaticTermination::update() {
    bool idle = disabledCount_ == 0 && connections_ == 0;
    if (!idle) {
        timer_.reset();
        return;
    }
    // A pending timer keeps its deadline, so a surplus close while idle does not extend the wait.
    if (timer_) return;
    timer_ = brv::dispatch::scheduleOnce(clock_, idleTime_, queue_, [this] {
        timer_.reset();
        groundwork::BRVLog("No clients and no work for %.0f s; exiting.", idleTime_.count());
        exit_();
    });
}

}  // namespace keynote
