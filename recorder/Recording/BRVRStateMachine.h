#pragma once

// The single state of the recording engine. Actions move it along one fixed
// table of transitions; any other action is refused and changes nothing.
//
// The machine belongs to one queue, the recorder's: actions are taken there
// only, one after another, so no lock guards them. The state itself may be
// read from any thread. Every transition is heard afterwards, posted to each
// listener's queue: no listener runs inside the action that made the change,
// and none runs with a lock of the machine held, so a listener may act on
// the machine in turn.

#include <atomic>
#include <cstdint>
#include <functional>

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

class BRVRStateMachine {
public:
    using Listener = std::function<void(BRVRState oldState, BRVRState newState)>;

    BRVRStateMachine() = default;
    BRVRStateMachine(const BRVRStateMachine&) = delete;
    BRVRStateMachine& operator=(const BRVRStateMachine&) = delete;

    // The machine of the process, made on first use.
    static BRVRStateMachine& sharedMachine();

    // From now on every action must be taken on `owner`; null lifts the
    // check (the owner went). Set before the owner's first action.
    void setOwner(brv::dispatch::Queue* owner) { owner_.store(owner); }

    BRVRState state() const { return state_.load(); }
    // Posts the notice also when the value does not change.
    void setState(BRVRState state);

    // Takes the transition for the current state and this action; false (and
    // nothing changes, nobody hears anything) when the table has none.
    bool takeAction(BRVRAction action);
    bool canTakeAction(BRVRAction action) const;

    // The texts of the states; "???" for any other value.
    static const char* descriptionForState(BRVRState state);
    static const char* descriptionForAction(BRVRAction action);

    // The notice of every transition, posted to `queue`.
    int addStateChangeListener(brv::dispatch::Queue& queue, Listener listener);
    void removeStateChangeListener(int token);

private:
    void checkOwner() const;

    std::atomic<brv::dispatch::Queue*> owner_{nullptr};
    // Written on the owner's queue only; atomic so that others may read it.
    std::atomic<BRVRState> state_{BRVRStateStopped};
    brv::capture::NoticeList<BRVRState, BRVRState> listeners_;
};
