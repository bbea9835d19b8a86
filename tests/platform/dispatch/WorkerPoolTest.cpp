#include "dispatch/WorkerPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/EventLoop.h"
#include "tests/support/HeldTasks.h"

using brv::dispatch::WorkerPool;
using namespace std::chrono_literals;

namespace {

std::set<int> asSet(const std::vector<int>& numbers) { return {numbers.begin(), numbers.end()}; }

}  // namespace

// Two tasks that start together run on two threads, so which of them reaches
// its first line first is the scheduler's choice; what the pool promises is
// that a freed thread takes the oldest waiting task.
TEST(WorkerPool, RunsAtMostItsLimitAndAFreedThreadTakesTheOldestWaitingTask) {
    brv::test::HeldTasks tasks;
    {
        WorkerPool pool("test.pool", 2);
        for (int number = 1; number <= 5; ++number) pool.async(tasks.make(number));
        EXPECT_EQ(asSet(tasks.started(2)), (std::set<int>{1, 2}));
        EXPECT_EQ(pool.waiting(), 3u);
        for (int freed = 3; freed <= 5; ++freed) {
            tasks.release(1);
            const auto started = tasks.started(static_cast<std::size_t>(freed));
            ASSERT_EQ(started.size(), static_cast<std::size_t>(freed));
            EXPECT_EQ(started.back(), freed);
        }
        tasks.release(2);
        // Going, the pool lets what was submitted finish first.
    }
    EXPECT_EQ(tasks.maxRunning(), 2);
}

TEST(WorkerPool, ATaskThatThrowsLeavesThePoolWorking) {
    std::promise<void> ran;
    {
        WorkerPool pool("test.pool.throws", 1);
        pool.async([] { throw std::runtime_error("a task's fault"); });
        pool.async([&] { ran.set_value(); });
    }
    EXPECT_EQ(ran.get_future().wait_for(0s), std::future_status::ready);
}

TEST(WorkerPool, TheReplyComesOnTheCallersQueueInALaterTurn) {
    WorkerPool pool("test.pool.reply", 2);
    std::thread::id workedOn;
    std::optional<int> reply;
    std::thread::id repliedOn;
    brv::dispatch::postWithReply(
        pool,
        [&] {
            workedOn = std::this_thread::get_id();
            return 42;
        },
        brv::dispatch::mainQueue(),
        [&](int value) {
            reply = value;
            repliedOn = std::this_thread::get_id();
        });
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return reply.has_value(); }));
    EXPECT_EQ(*reply, 42);
    EXPECT_NE(workedOn, std::this_thread::get_id());
    EXPECT_EQ(repliedOn, std::this_thread::get_id());

    // From the main queue to itself: still not inside the call.
    reply.reset();
    brv::dispatch::postWithReply(
        brv::dispatch::mainQueue(), [] { return 7; }, brv::dispatch::mainQueue(), [&](int value) { reply = value; });
    EXPECT_FALSE(reply);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return reply.has_value(); }));
    EXPECT_EQ(*reply, 7);
}

TEST(OwnerCheck, ACallOffTheOwningQueueStopsTheProgramNamingTheQueue) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            brv::dispatch::SerialQueue owner("test.owner");
            BRV_CHECK_OWNER(owner);
        },
        "called off the queue test.owner");
    // On its own queue the check passes.
    brv::dispatch::SerialQueue owner("test.owner.ok");
    bool passed = false;
    owner.sync([&] {
        BRV_CHECK_OWNER(owner);
        passed = true;
    });
    EXPECT_TRUE(passed);
}
