/*
 * Turns the locator's reports into states that decide when the daemon is polled. The delegate
 * callbacks and invalidate() only post events; handle() maps each one to a target state without
 * looking at the current one, and transition() sets the timers and calls the hooks. Nothing is
 * reported until start() has built the locator and made this object its delegate.
 */
#include "recorder/Liftwell/Client/BRVLiftwellLink.h"

#include "Groundwork/BRVFileEventsHelper.h"
#include "Groundwork/BRVLog.h"
#include "Groundwork/BRVProcessInfoAdditions.h"
#include "Groundwork/BRVProcessTerminationTracker.h"
#include "dispatch/Dispatch.h"
#include "dispatch/MainThread.h"
#include "dispatch/StateMachine.h"
#include "recorder/Library/BRVMachineLogger.h"

namespace recorder {

namespace machine = ::brv::dispatch::machine;

using groundwork::BRVLogError;
using Kind = BRVLiftwellLink::Kind;
using Event = BRVLiftwellLink::Event;

namespace {

// The link's names, in one place.
constexpr auto kNames = machine::names<Kind, 4, Event, 3>(
    "BRVLiftwellLink.State",
    {{Kind::searching, "searching"},
     {Kind::located, "located"},
     {Kind::lost, "lost"},
     {Kind::invalidated, "invalidated"}},
    {{Event::found, "found"}, {Event::removed, "removed"}, {Event::invalidate, "invalidate"}});

constexpr const char* kSubject = "[Liftwell link]";

}  // namespace

BRVLiftwellLink::BRVLiftwellLink(brv::Clock& clock, double pollInterval, Hooks hooks)
    : clock_(clock), pollInterval_(pollInterval), hooks_(std::move(hooks)) {}

BRVLiftwellLink::~BRVLiftwellLink() {
    // Expires the weak pointers in queued events and timers first; then the locator, which was
    // given a plain pointer to this object, is told to forget it.
    alive_.reset();
    if (locator_) locator_->setDelegate(nullptr);
}

void BRVLiftwellLink::start(std::optional<std::string> directory, double fileEventsLatency) {
    BRV_CHECK_ON_MAIN_QUEUE();
    // A second call changes nothing: the first directory and latency stay in use.
    if (locator_) return;
    if (!directory) directory = groundwork::resolvedPath();
    locator_ = std::make_unique<liftwell::BRVLiftwellLocator>(
        directory, std::make_unique<groundwork::BRVFileEventsHelper>(brv::Clock::Seconds(fileEventsLatency)),
        std::make_unique<groundwork::BRVProcessTerminationTracker>(clock_, brv::Clock::Seconds(5.0)));
    // Set before locator_->start(), so a report made while starting already has a receiver.
    locator_->setDelegate(this);
    // A directory that is not there cannot be watched: made now (private to
    // the user, as the daemon makes it), a daemon that starts later is seen.
    std::string why;
    // A failure is logged and the locator is started all the same.
    if (!locator_->preparePrivateDirectory(&why)) BRVLogError("Cannot watch for the upload daemon: %s", why.c_str());
    locator_->start();
}

void BRVLiftwellLink::locator(liftwell::BRVLiftwellLocator*, std::int64_t) { post(Event::found); }

void BRVLiftwellLink::locatorRemovedLocalService(liftwell::BRVLiftwellLocator*) { post(Event::removed); }

void BRVLiftwellLink::invalidate() { post(Event::invalidate); }

void BRVLiftwellLink::post(Event event) {
    brv::dispatch::mainQueue().async([this, alive = std::weak_ptr<bool>(alive_), event] {
        if (!alive.expired()) handle(event);
    });
}

void BRVLiftwellLink::handle(Event event) {
    BRV_CHECK_ON_MAIN_QUEUE();
    machine::logHandling(BRVMachineLogger{}, kSubject, kNames.name(event));
    switch (event) {
    case Event::found: return transition(Kind::located);
    case Event::removed: return transition(Kind::lost);
    case Event::invalidate: return transition(Kind::invalidated);
    }
}

void BRVLiftwellLink::transition(Kind to) {
    machine::logTransition(BRVMachineLogger{}, kSubject, kNames.name(state_), kNames.name(to));
    state_ = to;
    std::weak_ptr<bool> alive = alive_;
    switch (state_) {
    case Kind::searching: return;
    case Kind::located:
        // Called directly, so the first poll does not wait for an interval to pass. A repeated
        // found event polls again and replaces the timer, so two never run side by side.
        hooks_.poll();
        pollTimer_ = brv::dispatch::scheduleRepeating(clock_, brv::Clock::Seconds(pollInterval_),
                                                      brv::dispatch::mainQueue(), [this, alive] {
                                                          if (!alive.expired()) hooks_.poll();
                                                      });
        hooks_.daemonChanged();
        return;
    case Kind::lost:
        pollTimer_.reset();
        // Told a second later: a daemon that restarts at once is not missed.
        missingDaemonTimer_ =
            brv::dispatch::scheduleOnce(clock_, brv::Clock::Seconds(1.0), brv::dispatch::mainQueue(), [this, alive] {
                // A daemon found again in the meantime does not cancel this call. Removed at 0 s
                // and found at 0.4 s, the hook runs at 0.4 s and again at 1 s, so it has to look
                // at the current state and not assume that the daemon is gone.
                if (!alive.expired()) hooks_.daemonChanged();
            });
        return;
    case Kind::invalidated: pollTimer_.reset(); return;
    }
}

}  // namespace recorder
