/*
 * Drives the state machine through its states and actions and checks both where it ends up and
 * which changes its listeners hear. Listeners run on a serial queue, so the tests act on the
 * machine, then run an empty sync on that queue, and only then read what was heard: the sync
 * returns after the notices queued before it have run. The expected moves come from a table kept
 * apart from the machine's own rules, so a changed transition has to be changed here as well.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "dispatch/Dispatch.h"
#include "recorder/Recording/BRVRStateMachine.h"

namespace {

// BRVRStateUnknown has no short name because no table row starts from it: each action the loop
// below tries there must be refused.
constexpr BRVRState S = BRVRStateStopped, ST = BRVRStateStarting, R = BRVRStateRecording, SP = BRVRStateStopping,
                    C = BRVRStateConfigurationChanging, E = BRVRStateError;

// The engine's transitions, written out by hand: (from, action) -> to.
const std::map<std::pair<BRVRState, BRVRAction>, BRVRState> kTransitions = {
    {{S, BRVRActionStart}, ST},
    {{S, BRVRActionBeginConfiguration}, C},
    {{S, BRVRActionReset}, S},
    {{ST, BRVRActionStarted}, R},
    {{ST, BRVRActionFail}, E},
    {{ST, BRVRActionAbort}, E},
    {{R, BRVRActionStop}, SP},
    {{R, BRVRActionFail}, E},
    {{R, BRVRActionAbort}, E},
    {{SP, BRVRActionStopped}, S},
    {{SP, BRVRActionFail}, E},
    {{SP, BRVRActionAbort}, E},
    {{C, BRVRActionEndConfiguration}, S},
    {{C, BRVRActionFail}, E},
    {{E, BRVRActionReset}, S},
    {{E, BRVRActionBeginConfiguration}, C},
};

// Filled by a listener on a queue and read by the test, hence the lock. Taking the list also
// empties it, so each check sees just the changes since the previous one.
class Heard {
public:
    void add(BRVRState from, BRVRState to) {
        std::lock_guard lock(mutex_);
        changes_.emplace_back(from, to);
    }
    std::vector<std::pair<BRVRState, BRVRState>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(changes_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<BRVRState, BRVRState>> changes_;
};

TEST(BRVRStateMachineTest, EveryStateAndActionFollowsTheTableAndNothingElseMoves) {
    brv::dispatch::SerialQueue queue("state-listeners");
    for (BRVRState from : std::vector<BRVRState>{BRVRStateUnknown, E, S, ST, R, SP, C}) {
        // Relies on the actions being consecutive values from Start to Abort; an action placed
        // outside that range would not be tried.
        for (BRVRAction action = BRVRActionStart; action <= BRVRActionAbort; ++action) {
            SCOPED_TRACE(std::string(BRVRStateMachine::descriptionForState(from)) + " + " +
                         BRVRStateMachine::descriptionForAction(action));
            BRVRStateMachine machine;
            machine.setState(from);
            Heard posted;
            // Added after setState, which notifies too and would otherwise put an extra pair in
            // front of the expected one.
            machine.addStateChangeListener(queue, [&](BRVRState a, BRVRState b) { posted.add(a, b); });

            const auto it = kTransitions.find({from, action});
            const bool allowed = it != kTransitions.end();
            EXPECT_EQ(machine.canTakeAction(action), allowed);
            EXPECT_EQ(machine.takeAction(action), allowed);
            // Also needed for lifetime: the listener refers to a local that dies at the end of
            // this pass.
            queue.sync([] {});
            // A refused action must be silent, while an allowed one that stays in place is still
            // announced: Reset in Stopped expects the single pair (Stopped, Stopped).
            const std::vector<std::pair<BRVRState, BRVRState>> expected =
                allowed ? std::vector{std::pair{from, it->second}} : std::vector<std::pair<BRVRState, BRVRState>>{};
            EXPECT_EQ(machine.state(), allowed ? it->second : from);
            EXPECT_EQ(posted.take(), expected);
        }
    }
}

// The owner hears a transition it made only after the action returned, and
// may then act on the machine from inside the notice: nothing of the machine
// is held while a listener runs.
TEST(BRVRStateMachineTest, TheOwnerHearsItsTransitionsAfterTheActionAndMayActFromTheNotice) {
    brv::dispatch::SerialQueue owner("state-owner");
    BRVRStateMachine machine;
    machine.setOwner(&owner);
    Heard posted;
    bool heardInsideTheAction = false;
    machine.addStateChangeListener(owner, [&](BRVRState a, BRVRState b) {
        posted.add(a, b);
        if (b == BRVRStateStarting) machine.takeAction(BRVRActionStarted);
    });
    owner.sync([&] {
        EXPECT_TRUE(machine.takeAction(BRVRActionStart));
        // This block occupies the owner's serial queue, so a notice that was queued cannot have
        // run yet; one found here was called directly from takeAction.
        heardInsideTheAction = !posted.take().empty();
    });
    EXPECT_FALSE(heardInsideTheAction);
    // Two rounds are needed. The first waits for the Starting notice, whose listener takes the
    // Started action and so queues a second notice, possibly behind this sync; the second round
    // waits for that one.
    owner.sync([] {});
    owner.sync([] {});
    EXPECT_EQ(machine.state(), BRVRStateRecording);
    EXPECT_EQ(posted.take(), (std::vector{std::pair{S, ST}, std::pair{ST, R}}));
    machine.setOwner(nullptr);
}

TEST(BRVRStateMachineTest, AFreshMachineIsStoppedAndLeavesErrorThroughConfiguration) {
    BRVRStateMachine machine;
    EXPECT_EQ(machine.state(), BRVRStateStopped);
    std::set<BRVRAction> allowed;
    for (BRVRAction a = BRVRActionStart; a <= BRVRActionAbort; ++a)
        if (machine.canTakeAction(a)) allowed.insert(a);
    EXPECT_EQ(allowed, (std::set<BRVRAction>{BRVRActionStart, BRVRActionBeginConfiguration, BRVRActionReset}));

    // setState goes straight to Error without consulting the table, so no failing action is needed
    // first.
    machine.setState(BRVRStateError);
    EXPECT_TRUE(machine.takeAction(BRVRActionBeginConfiguration));
    EXPECT_TRUE(machine.takeAction(BRVRActionEndConfiguration));
    EXPECT_EQ(machine.state(), BRVRStateStopped);
}

TEST(BRVRStateMachineTest, StateTextsAndUnknownValues) {
    // Pins the numeric values as well as the texts, with one value just outside each end of the
    // range.
    const std::pair<BRVRState, const char*> texts[] = {
        {0, "BRVRStateUnknown"},
        {1, "BRVRStateError"},
        {2, "BRVRStateStopped"},
        {3, "BRVRStateStarting"},
        {4, "BRVRStateRecording"},
        {5, "BRVRStateStopping"},
        {6, "BRVRStateConfigurationChanging"},
        {7, "???"},
        {-1, "???"},
    };
    for (const auto& [state, text] : texts) EXPECT_STREQ(BRVRStateMachine::descriptionForState(state), text) << state;
}

TEST(BRVRStateMachineTest, SetStateNotifiesAlsoWithoutAChange) {
    brv::dispatch::SerialQueue queue("state-listeners");
    BRVRStateMachine machine;
    Heard posted;
    const int token = machine.addStateChangeListener(queue, [&](BRVRState a, BRVRState b) { posted.add(a, b); });
    machine.setState(BRVRStateStopped);
    queue.sync([] {});
    EXPECT_EQ(posted.take(), (std::vector{std::pair{S, S}}));
    machine.removeStateChangeListener(token);
    machine.setState(BRVRStateError);
    // Without this wait the empty list would prove nothing, as a notice could still be queued.
    queue.sync([] {});
    EXPECT_TRUE(posted.take().empty());
}

}  // namespace
