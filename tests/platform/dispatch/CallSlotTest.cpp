/*
 * Checks how a slot's calls and changes meet across threads: a change waits for a call running on
 * another thread, yet not for the call it is made from. Promises, atomics and joins fix the order
 * of events, so the results do not hang on timing.
 */
#include "dispatch/CallSlot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/support/EventLoop.h"

using brv::dispatch::CallSlot;

namespace {

struct Listener {
    int calls = 0;
};

}  // namespace

TEST(CallSlot, AClearingReturnsOnlyAfterACallUnderWayOnAnotherThreadHasEnded) {
    Listener listener;
    CallSlot<Listener*> slot(&listener);
    std::promise<void> callStarted;
    std::atomic<bool> callEnded{false};
    std::thread caller([&] {
        slot.call([&](Listener* current) {
            // Lets the main thread begin its clearing only once this call is certainly under way.
            callStarted.set_value();
            // The call reads the slot while it runs: the slot's lock is not held.
            EXPECT_TRUE(brv::test::waitUntil([&] { return slot.get() == nullptr; }));
            ++current->calls;
            callEnded = true;
        });
    });
    callStarted.get_future().wait();
    slot.set(nullptr);
    // Read straight after set() and before the join, which would make it true in any case.
    const bool endedBeforeReturn = callEnded.load();
    caller.join();
    EXPECT_TRUE(endedBeforeReturn) << "the clearing returned while the call still ran";
    EXPECT_EQ(listener.calls, 1);
    EXPECT_FALSE(slot.call([](Listener*) { ADD_FAILURE() << "an empty slot calls nothing"; }));
}

TEST(CallSlot, ACalleeMayClearTheSlotItCallsThrough) {
    Listener listener;
    CallSlot<Listener*> slot(&listener);
    EXPECT_TRUE(slot.call([&](Listener* current) {
        ++current->calls;
        slot.set(nullptr);  // would never return if it waited for its own call
    }));
    EXPECT_FALSE(slot.call([&](Listener* current) { ++current->calls; }));
    EXPECT_EQ(listener.calls, 1);
}

TEST(CallSlot, ACallAfterAChangeGoesToTheNewValue) {
    Listener first;
    Listener second;
    CallSlot<Listener*> slot(&first);
    // Joined at once, so this call has ended before the slot changes.
    std::thread([&] { slot.call([](Listener* current) { ++current->calls; }); }).join();
    slot.set(&second);
    std::thread([&] { slot.call([](Listener* current) { ++current->calls; }); }).join();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
}
