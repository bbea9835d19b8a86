#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "BRVRStateMachine.h"
#include "dispatch/Dispatch.h"

namespace {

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
    EXPECT_EQ(transitionTable.size(), 16u);
    brv::dispatch::SerialQueue queue("state-listeners");
    for (BRVRState from : std::vector<BRVRState>{BRVRStateUnknown, E, S, ST, R, SP, C}) {
        for (BRVRAction action = BRVRActionStart; action <= BRVRActionAbort; ++action) {
            SCOPED_TRACE(std::string(BRVRStateMachine::descriptionForState(from)) + " + " +
                         BRVRStateMachine::descriptionForAction(action));
            BRVRStateMachine machine;
            machine.setState(from);
            Heard observed, posted;
            machine.addStateObserver([&](BRVRState a, BRVRState b) {
                EXPECT_EQ(machine.state(), b) << "observers see the new state";
                observed.add(a, b);
            });
            machine.addStateChangeListener(queue, [&](BRVRState a, BRVRState b) { posted.add(a, b); });

            const auto it = kTransitions.find({from, action});
            const bool allowed = it != kTransitions.end();
            EXPECT_EQ(machine.canTakeAction(action), allowed);
            EXPECT_EQ(machine.takeAction(action), allowed);
            queue.sync([] {});
            const std::vector<std::pair<BRVRState, BRVRState>> expected =
                allowed ? std::vector{std::pair{from, it->second}} : std::vector<std::pair<BRVRState, BRVRState>>{};
            EXPECT_EQ(machine.state(), allowed ? it->second : from);
            EXPECT_EQ(observed.take(), expected);
            EXPECT_EQ(posted.take(), expected);
        }
    }
}

TEST(BRVRStateMachineTest, AFreshMachineIsStoppedAndLeavesErrorThroughConfiguration) {
    BRVRStateMachine machine;
    EXPECT_EQ(machine.state(), BRVRStateStopped);
    std::set<BRVRAction> allowed;
    for (BRVRAction a = BRVRActionStart; a <= BRVRActionAbort; ++a)
        if (machine.canTakeAction(a)) allowed.insert(a);
    EXPECT_EQ(allowed, (std::set<BRVRAction>{BRVRActionStart, BRVRActionBeginConfiguration, BRVRActionReset}));

    machine.setState(BRVRStateError);
    EXPECT_TRUE(machine.takeAction(BRVRActionBeginConfiguration));
    EXPECT_TRUE(machine.takeAction(BRVRActionEndConfiguration));
    EXPECT_EQ(machine.state(), BRVRStateStopped);
}

TEST(BRVRStateMachineTest, StateTextsAndUnknownValues) {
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
    BRVRStateMachine machine;
    Heard observed;
    const int token = machine.addStateObserver([&](BRVRState a, BRVRState b) { observed.add(a, b); });
    machine.setState(BRVRStateStopped);
    EXPECT_EQ(observed.take(), (std::vector{std::pair{S, S}}));
    machine.removeStateObserver(token);
    machine.setState(BRVRStateError);
    EXPECT_TRUE(observed.take().empty());
}

}  // namespace
