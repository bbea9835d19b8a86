#pragma once

// The single state of the recording engine. Actions move it along one fixed
// table of transitions; any other action is refused and changes nothing.
// Observers of the state hear every transition at once, on the acting thread;
// listeners hear it afterwards, posted to their queue.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/NoticeList.h"

using BRVRState = int32_t;
enum : BRVRState {
    BRVRStateUnknown = 0,
    BRVRStateError = 1,
    BRVRStateStopped = 2,
    BRVRStateStarting = 3,
    BRVRStateRecording = 4,
    BRVRStateStopping = 5,
    BRVRStateConfigurationChanging = 6,
};

using BRVRAction = int32_t;
enum : BRVRAction {
    BRVRActionStart = 1,
    BRVRActionStarted = 2,
    BRVRActionFail = 3,
    BRVRActionStop = 4,
    BRVRActionStopped = 5,
    BRVRActionBeginConfiguration = 6,
    BRVRActionEndConfiguration = 7,
    BRVRActionReset = 8,
    BRVRActionAbort = 9,
};

struct BRVRTransition {
    BRVRState from;
    BRVRAction action;
    BRVRState to;
};

inline constexpr size_t numTransitionTableEntries = 16;
extern const std::array<BRVRTransition, numTransitionTableEntries> transitionTable;

class BRVRStateMachine {
public:
    // Called on the acting thread with the transition's lock held: it may
    // read state() but must take no action.
    using Observer = std::function<void(BRVRState oldState, BRVRState newState)>;

    BRVRStateMachine();
    BRVRStateMachine(const BRVRStateMachine&) = delete;
    BRVRStateMachine& operator=(const BRVRStateMachine&) = delete;

    // The machine of the process, made on first use.
    static BRVRStateMachine& sharedMachine();

    BRVRState state() const { return state_.load(); }
    // Notifies the observers also when the value does not change.
    void setState(BRVRState state);

    // Takes the transition for the current state and this action; false (and
    // nothing changes, nobody hears anything) when the table has none.
    bool takeAction(BRVRAction action);
    bool canTakeAction(BRVRAction action) const;

    // The texts of the states; "???" for any other value.
    static const char* descriptionForState(BRVRState state);
    static const char* descriptionForAction(BRVRAction action);

    int addStateObserver(Observer observer);
    void removeStateObserver(int token);
    // The state-change notice, posted after the transition.
    int addStateChangeListener(brv::dispatch::Queue& queue, std::function<void(BRVRState, BRVRState)> listener);
    void removeStateChangeListener(int token);

private:
    // With mutex_ held.
    const BRVRTransition* findEntryForAction(BRVRAction action) const;
    void notifyObservers(BRVRState oldState, BRVRState newState);

    mutable std::mutex mutex_;  // serializes transitions and table searches
    std::atomic<BRVRState> state_{BRVRStateStopped};
    std::mutex observersMutex_;
    std::vector<std::pair<int, std::shared_ptr<Observer>>> observers_;
    int lastToken_ = 0;
    brv::capture::NoticeList<BRVRState, BRVRState> listeners_;
};
