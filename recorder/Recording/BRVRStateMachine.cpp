/*
 * Moves the recording engine between its states by looking up the current state and a requested
 * action in one constant table. An accepted action passes the owner check and the lookup, is
 * logged, stored, and then posted to the listeners; a pair without a row stops at the lookup.
 * setState skips the table and the log but shares the same state variable, owner check and
 * listener list. One name table serves both the log lines and the public descriptions.
 */
#include "recorder/Recording/BRVRStateMachine.h"

#include <array>
#include <optional>
#include <string>

#include "Groundwork/BRVLog.h"
#include "dispatch/StateMachine.h"

namespace machine = brv::dispatch::machine;

namespace {

// The from-state and the action together are the key. No pair occurs twice in the table below, so
// the order of its rows does not matter; keep it so when adding one.
struct Transition {
    BRVRState from;
    BRVRAction action;
    BRVRState to;
};

// The machine's whole behaviour: from-state, action, to-state.
constexpr std::array<Transition, 16> kTransitions = {{
    {BRVRStateStopped, BRVRActionStart, BRVRStateStarting},
    {BRVRStateStopped, BRVRActionBeginConfiguration, BRVRStateConfigurationChanging},
    {BRVRStateStopped, BRVRActionReset, BRVRStateStopped},
    {BRVRStateStarting, BRVRActionStarted, BRVRStateRecording},
    {BRVRStateStarting, BRVRActionFail, BRVRStateError},
    {BRVRStateStarting, BRVRActionAbort, BRVRStateError},
    {BRVRStateRecording, BRVRActionStop, BRVRStateStopping},
    {BRVRStateRecording, BRVRActionFail, BRVRStateError},
    {BRVRStateRecording, BRVRActionAbort, BRVRStateError},
    {BRVRStateStopping, BRVRActionStopped, BRVRStateStopped},
    {BRVRStateStopping, BRVRActionFail, BRVRStateError},
    {BRVRStateStopping, BRVRActionAbort, BRVRStateError},
    {BRVRStateConfigurationChanging, BRVRActionEndConfiguration, BRVRStateStopped},
    {BRVRStateConfigurationChanging, BRVRActionFail, BRVRStateError},
    {BRVRStateError, BRVRActionReset, BRVRStateStopped},
    {BRVRStateError, BRVRActionBeginConfiguration, BRVRStateConfigurationChanging},
}};

// The actions as a kind of their own for the name table: BRVRState and
// BRVRAction are the same integer type.
enum class ActionKind : BRVRAction {};
// The cast keeps the number and changes only the type: BRVRActionStart and BRVRStateError are both
// 1, yet can no longer be mixed up in the name table.
constexpr ActionKind kind(BRVRAction action) { return static_cast<ActionKind>(action); }

// The names, in one place.
constexpr auto kNames =
    machine::names<BRVRState, 7, ActionKind, 9>("BRVRState",
                                                {{BRVRStateUnknown, "BRVRStateUnknown"},
                                                 {BRVRStateError, "BRVRStateError"},
                                                 {BRVRStateStopped, "BRVRStateStopped"},
                                                 {BRVRStateStarting, "BRVRStateStarting"},
                                                 {BRVRStateRecording, "BRVRStateRecording"},
                                                 {BRVRStateStopping, "BRVRStateStopping"},
                                                 {BRVRStateConfigurationChanging, "BRVRStateConfigurationChanging"}},
                                                {{kind(BRVRActionStart), "BRVRActionStart"},
                                                 {kind(BRVRActionStarted), "BRVRActionStarted"},
                                                 {kind(BRVRActionFail), "BRVRActionFail"},
                                                 {kind(BRVRActionStop), "BRVRActionStop"},
                                                 {kind(BRVRActionStopped), "BRVRActionStopped"},
                                                 {kind(BRVRActionBeginConfiguration), "BRVRActionBeginConfiguration"},
                                                 {kind(BRVRActionEndConfiguration), "BRVRActionEndConfiguration"},
                                                 {kind(BRVRActionReset), "BRVRActionReset"},
                                                 {kind(BRVRActionAbort), "BRVRActionAbort"}});

constexpr const char* kSubject = "[Recording Engine]";

// Tells whether a value has a name. The description functions ask this first, because their
// argument is a plain integer and may hold a number outside the table.
template <class Kind, std::size_t N>
constexpr bool listed(const machine::NameTable<Kind, N>& table, Kind kind) {
    for (const auto& entry : table)
        if (entry.kind == kind) return true;
    return false;
}

// Finds the one row for the pair, or nothing when the action is refused. Recording with Stop gives
// the row to Stopping; Stopped with Stop has no row.
std::optional<Transition> transitionFor(BRVRState from, BRVRAction action) {
    for (const auto& entry : kTransitions) {
        if (entry.action == action && entry.from == from) return entry;
    }
    return std::nullopt;
}

// The engine's log, as the scaffold writes through it.
struct EngineLogger {
    void logText(brv::log::Level level, const std::string& text) const { groundwork::BRVLogMessage(level, text); }
};

}  // namespace

BRVRStateMachine& BRVRStateMachine::sharedMachine() {
    // A function-local static is initialized once even when threads meet here. The object is never
    // deleted, so it stays usable while other statics are destroyed at exit.
    static auto* machine = new BRVRStateMachine;
    return *machine;
}

const char* BRVRStateMachine::descriptionForState(BRVRState state) {
    return listed(kNames.states, state) ? kNames.name(state) : "???";
}

const char* BRVRStateMachine::descriptionForAction(BRVRAction action) {
    return listed(kNames.events, kind(action)) ? kNames.name(kind(action)) : "???";
}

void BRVRStateMachine::checkOwner() const {
    // The pointer is loaded once, so the null test and the check see the same value even if
    // setOwner stores null in between.
    if (auto* owner = owner_.load()) BRV_CHECK_OWNER(*owner);
}

void BRVRStateMachine::setState(BRVRState state) {
    checkOwner();
    // The exchange writes the new state and yields the replaced one in a single step, so the
    // notice carries the value that was really there.
    const BRVRState old = state_.exchange(state);
    listeners_.post(old, state);
}

bool BRVRStateMachine::takeAction(BRVRAction action) {
    checkOwner();
    // Read once, so that the lookup, the log and the notice agree on the old state. The load here
    // and the store below are separate steps, which holds together only while actions run one
    // after another.
    const BRVRState from = state_.load();
    const auto taken = transitionFor(from, action);
    if (!taken) return false;
    const EngineLogger logger;
    machine::logHandling(logger, kSubject, descriptionForAction(action));
    machine::logTransition(logger, kSubject, descriptionForState(from), descriptionForState(taken->to));
    // Stored before the notice is posted, so a listener that reads the state finds this transition
    // or a later one. Reset while Stopped is a row too: it stores Stopped again, posts Stopped to
    // Stopped and returns true.
    state_.store(taken->to);
    listeners_.post(from, taken->to);
    return true;
}

bool BRVRStateMachine::canTakeAction(BRVRAction action) const {
    checkOwner();
    // Uses the same lookup as takeAction, so the two agree as long as no action or setState comes
    // between them.
    return transitionFor(state_.load(), action).has_value();
}

int BRVRStateMachine::addStateChangeListener(brv::dispatch::Queue& queue, Listener listener) {
    return listeners_.add(queue, std::move(listener));
}

void BRVRStateMachine::removeStateChangeListener(int token) { listeners_.remove(token); }
