/*
 * Watches at most one running copy of the presentation program and reports through handlers when
 * it launches, is polled, stops or terminates. Workspace notices lead to a fresh look at the
 * running applications, which picks the copy to watch and starts its timer. Each tick sends a poll
 * through the program calls, and the reply is matched against the copy and scripting object it was
 * made for before it is reported. State is held in program_ and changed on the main queue only, so
 * it has no lock. The object must be owned by a shared_ptr before start(), as its callbacks hold
 * weak references to it.
 */
#include "deckhand/KeynoteProgramWatch.h"

#include <vector>

#include "Groundwork/BRVLog.h"
#include "deckhand/KeynoteCaptureConstants.h"
#include "deckhand/KeynoteInstallHelper.h"

namespace keynote {

namespace {

using groundwork::BRVLog;

// Set on every scripting object made here; it bounds how long a call waits for a program that
// hangs.
constexpr std::chrono::duration<double> kScriptingTimeout{30};

}  // namespace

// Nothing is observed or polled until start(), since weak references to the object cannot be made
// during construction.
KeynoteProgramWatch::KeynoteProgramWatch(const Environment& environment, double pollingInterval, Handlers handlers)
    : environment_(environment), pollingInterval_(pollingInterval), handlers_(std::move(handlers)) {}

void KeynoteProgramWatch::start() {
    BRV_CHECK_OWNER(environment_.mainQueue);
    // The observation is stored in this object, so a strong capture would form a cycle and keep
    // the watch alive.
    std::weak_ptr<KeynoteProgramWatch> weak = weak_from_this();
    workspaceObservation_ = environment_.workspace.observe(environment_.mainQueue, [weak](const auto& notice) {
        if (auto self = weak.lock()) self->handleWorkspaceNotice(notice);
    });
    // The running applications are evaluated at once, as if they had just changed.
    handleRunningApplicationsChanged();
}

// The observation goes first, so that a notice still under way is ignored and cannot start a new
// watch. The stopped handler runs even when no copy was watched.
void KeynoteProgramWatch::stop() {
    BRV_CHECK_OWNER(environment_.mainQueue);
    workspaceObservation_.reset();
    handleKeynoteStopped();
}

void KeynoteProgramWatch::setPollingInterval(double seconds) {
    pollingInterval_ = seconds;
    // The new interval needs a new timer, which also polls at once. Without a running timer the
    // value is just kept for the next one.
    if (program_ && program_->pollTimer) scheduleTimer();
}

int64_t KeynoteProgramWatch::processIdentifier() const {
    return program_ ? program_->application.processIdentifier : -1;
}

// Null without a watched copy, before its first poll, and between a process id change and the next
// poll.
std::shared_ptr<brv::scripting::Application> KeynoteProgramWatch::scripting() const {
    return program_ ? program_->scripting : nullptr;
}

void KeynoteProgramWatch::handleWorkspaceNotice(const brv::scripting::WorkspaceNotice& notice) {
    // A notice may still arrive after stop() has dropped the observation.
    if (!workspaceObservation_) return;
    using Kind = brv::scripting::WorkspaceNotice::Kind;
    if (notice.kind != Kind::ProcessIdentifierChanged) return handleRunningApplicationsChanged();
    // Copies are told apart by instanceId because the process id can change while the copy stays
    // the same. A change in another copy is ignored.
    if (program_ && program_->application.instanceId == notice.application.instanceId) {
        program_->application.processIdentifier = notice.application.processIdentifier;
        BRVLog(">>> Running Keynote Application process ID changed.");
        // The scripting object was made for the old process id. Dropping it makes the next poll
        // build a new one, and makes handlePoll() discard the reply of a poll still running.
        program_->scripting.reset();
    }
}

void KeynoteProgramWatch::handleRunningApplicationsChanged() {
    BRV_CHECK_OWNER(environment_.mainQueue);
    BRVLog(">>> Running applications state has changed");
    std::vector<brv::scripting::RunningApplication> supported;
    for (const auto& application : environment_.workspace.runningApplications())
        if (application.bundleIdentifier == keynoteBundleIdentifier && application.bundle &&
            KeynoteInstallHelper::isSupportedKeynoteVersionForNewPlugin(application.bundle->shortVersion))
            supported.push_back(application);
    if (supported.size() > 1) BRVLog("More than 1 running Keynote application? Using the last.");

    // The watched copy has quit: it is stopped, and another supported copy,
    // if one runs, is watched in its place.
    if (program_) {
        bool stillRunning = false;
        for (const auto& application : supported)
            if (application.instanceId == program_->application.instanceId) stillRunning = true;
        if (stillRunning) return;
        // The old copy is stopped before another is taken. If A is watched and quits while B runs,
        // the handlers get stopped and then launched for B; terminated is called only when no
        // supported copy is left.
        handleKeynoteStopped();
        if (supported.empty()) {
            BRVLog("Notifying that Keynote terminated");
            handlers_.terminated();
            return;
        }
    }
    if (supported.empty()) return;
    // The scripting object and timer start out null; the first poll makes the former,
    // scheduleTimer() the latter.
    program_ = WatchedProgram{supported.back(), nullptr, nullptr};
    // This already sends the first poll, but its reply comes in a later turn of the main queue, so
    // launched still runs before polled.
    scheduleTimer();
    BRVLog("Notifying that Keynote launched");
    handlers_.launched();
}

// The watched copy is gone (or no longer watched): a show it gave ends.
void KeynoteProgramWatch::handleKeynoteStopped() {
    // The program is cleared before the handler runs, so a handler that asks for the process
    // identifier gets -1. A late poll reply no longer finds its copy and is dropped.
    if (program_) {
        removeTimer();
        program_.reset();
    }
    handlers_.stopped();
}

void KeynoteProgramWatch::scheduleTimer() {
    if (!program_) return;
    program_->pollTimer.reset();
    BRVLog("Started polling Keynote for status...");
    std::weak_ptr<KeynoteProgramWatch> weak = weak_from_this();
    program_->pollTimer = brv::dispatch::scheduleRepeating(environment_.clock, brv::Clock::Seconds(pollingInterval_),
                                                           environment_.mainQueue, [weak] {
                                                               if (auto self = weak.lock()) self->performPeriodicTask();
                                                           });
    // Polls right away in addition to the ticks; if a poll is still running, this call does
    // nothing.
    performPeriodicTask();
}

void KeynoteProgramWatch::removeTimer() {
    if (!program_ || !program_->pollTimer) return;
    program_->pollTimer.reset();
    BRVLog("Stopped polling keynote for status.");
}

// Makes the scripting object on first use and again after it was dropped, with the process id
// known at that time.
void KeynoteProgramWatch::updateScriptingApplicationIfNeeded() {
    if (!program_ || program_->scripting) return;
    program_->scripting = environment_.bridge.applicationWithProcessIdentifier(program_->application.processIdentifier);
    program_->scripting->setTimeout(kScriptingTimeout);
    program_->scripting->setFailureHandler(&KeynoteProgramCalls::logScriptingFailure);
}

void KeynoteProgramWatch::performPeriodicTask() {
    BRV_CHECK_OWNER(environment_.mainQueue);
    // A program that does not answer is asked once, not once more every interval.
    if (!program_ || program_->pollRunning) return;
    updateScriptingApplicationIfNeeded();
    // Stays set until the reply arrives. With a 1 s interval and an answer after 5 s, the ticks in
    // between return early and no polls pile up.
    program_->pollRunning = true;
    std::weak_ptr<KeynoteProgramWatch> weak = weak_from_this();
    // The work may run on another thread, so it takes its own copies of the scripting pointer and
    // process id and does not touch program_. The window server is captured by reference and must
    // outlive the poll.
    environment_.calls.call(
        [keynote = program_->scripting, pid = program_->application.processIdentifier,
         &windowServer = environment_.windowServer] { return KeynoteProgramCalls::poll(*keynote, windowServer, pid); },
        [weak, keynote = program_->scripting, instanceId = program_->application.instanceId](ProgramPoll poll) {
            if (auto self = weak.lock()) self->handlePoll(instanceId, keynote, poll);
        });
}

void KeynoteProgramWatch::handlePoll(const std::string& instanceId,
                                     const std::shared_ptr<brv::scripting::Application>& keynote,
                                     const ProgramPoll& poll) {
    // A reply for an earlier copy must leave pollRunning alone, as the flag now belongs to the new
    // copy's poll.
    if (!program_ || program_->application.instanceId != instanceId) return;
    program_->pollRunning = false;
    // The process id changed while the poll ran: the next poll asks the new process.
    if (program_->scripting != keynote) return;
    if (!poll.running) {
        BRVLog("Scripting Application is not running yet.");
        // The next tick makes a new scripting object and asks again; the polled handler hears
        // nothing of this round.
        program_->scripting.reset();
        return;
    }
    handlers_.polled(poll);
}

}  // namespace keynote
