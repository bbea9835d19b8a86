#include "BRVRStateMachine.h"

#include "BRVLog.h"

using groundwork::BRVLog;

// The machine's whole behaviour: from-state, action, to-state.
const std::array<BRVRTransition, numTransitionTableEntries> transitionTable = {{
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

namespace {

// The names, in one place.
constexpr const char* kStateNames[] = {
    "BRVRStateUnknown",
    "BRVRStateError",
    "BRVRStateStopped",
    "BRVRStateStarting",
    "BRVRStateRecording",
    "BRVRStateStopping",
    "BRVRStateConfigurationChanging",
};
constexpr const char* kActionNames[] = {
    "???",
    "BRVRActionStart",
    "BRVRActionStarted",
    "BRVRActionFail",
    "BRVRActionStop",
    "BRVRActionStopped",
    "BRVRActionBeginConfiguration",
    "BRVRActionEndConfiguration",
    "BRVRActionReset",
    "BRVRActionAbort",
};

}  // namespace

BRVRStateMachine::BRVRStateMachine() = default;

BRVRStateMachine& BRVRStateMachine::sharedMachine() {
    static auto* machine = new BRVRStateMachine;
    return *machine;
}

const char* BRVRStateMachine::descriptionForState(BRVRState state) {
    if (state < 0 || state > BRVRStateConfigurationChanging) return "???";
    return kStateNames[state];
}

const char* BRVRStateMachine::descriptionForAction(BRVRAction action) {
    if (action < 1 || action > BRVRActionAbort) return "???";
    return kActionNames[action];
}

const BRVRTransition* BRVRStateMachine::findEntryForAction(BRVRAction action) const {
    const BRVRState current = state_.load();
    for (const auto& entry : transitionTable) {
        if (entry.action == action && entry.from == current) return &entry;
    }
    return nullptr;
}

void BRVRStateMachine::notifyObservers(BRVRState oldState, BRVRState newState) {
    std::vector<std::shared_ptr<Observer>> observers;
    {
        std::lock_guard lock(observersMutex_);
        for (const auto& [token, observer] : observers_) observers.push_back(observer);
    }
    for (const auto& observer : observers) (*observer)(oldState, newState);
}

void BRVRStateMachine::setState(BRVRState state) {
    std::lock_guard lock(mutex_);
    const BRVRState old = state_.exchange(state);
    notifyObservers(old, state);
}

bool BRVRStateMachine::takeAction(BRVRAction action) {
    BRVRTransition taken{};
    {
        std::lock_guard lock(mutex_);
        const BRVRTransition* entry = findEntryForAction(action);
        if (!entry) return false;
        taken = *entry;
        // The one transition line of every machine.
        BRVLog("BRVRStateMachine: %s -> %s on %s", descriptionForState(taken.from), descriptionForState(taken.to),
               descriptionForAction(action));
        state_.store(taken.to);
        notifyObservers(taken.from, taken.to);
    }
    listeners_.post(taken.from, taken.to);
    return true;
}

bool BRVRStateMachine::canTakeAction(BRVRAction action) const {
    std::lock_guard lock(mutex_);
    return findEntryForAction(action) != nullptr;
}

int BRVRStateMachine::addStateObserver(Observer observer) {
    std::lock_guard lock(observersMutex_);
    observers_.emplace_back(++lastToken_, std::make_shared<Observer>(std::move(observer)));
    return lastToken_;
}

void BRVRStateMachine::removeStateObserver(int token) {
    std::lock_guard lock(observersMutex_);
    std::erase_if(observers_, [&](const auto& entry) { return entry.first == token; });
}

int BRVRStateMachine::addStateChangeListener(brv::dispatch::Queue& queue,
                                             std::function<void(BRVRState, BRVRState)> listener) {
    return listeners_.add(queue, std::move(listener));
}

void BRVRStateMachine::removeStateChangeListener(int token) { listeners_.remove(token); }
