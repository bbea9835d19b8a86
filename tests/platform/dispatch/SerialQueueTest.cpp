/*
 * Checks that a serial queue runs its tasks singly and in order on a thread of its own, through
 * exceptions, nested calls, delays and its own destruction. Most tests submit work with async()
 * and then call sync(), which returns only after the tasks ahead of it, so the results can be read
 * without a lock.
 */
#include "dispatch/Dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using brv::dispatch::SerialQueue;
using namespace std::chrono_literals;

TEST(SerialQueue, RunsTasksOneAtATimeInSubmissionOrder) {
    SerialQueue queue("test.fifo");
    std::vector<int> seen;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 2000; ++i) {
        queue.async([&, i] {
            // fetch_add returns the count before the addition, so anything but 0 means another
            // task was still inside.
            if (running.fetch_add(1) != 0) overlapped = true;
            seen.push_back(i);  // unguarded on purpose: a serial queue needs no lock
            running.fetch_sub(1);
        });
    }
    // An empty task serves as a barrier: once it has run, so have the 2000 submitted before it.
    queue.sync([] {});
    ASSERT_EQ(seen.size(), 2000u);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, KeepsEachProducersOrderAcrossThreads) {
    SerialQueue queue("test.producers");
    std::vector<std::pair<int, int>> seen;
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < 500; ++i) queue.async([&, p, i] { seen.emplace_back(p, i); });
        });
    }
    for (auto& t : producers) t.join();
    queue.sync([] {});
    ASSERT_EQ(seen.size(), 2000u);
    // Starts at -1 so that each producer's first number has to be 0.
    int last[4] = {-1, -1, -1, -1};
    for (auto [p, i] : seen) {
        // Producers may interleave freely, as in (0,0), (2,0), (0,1), but each one's numbers must
        // rise by one without a gap.
        EXPECT_EQ(i, last[p] + 1);
        last[p] = i;
    }
}

TEST(SerialQueue, SyncFromItsOwnThreadRunsInlineInsteadOfDeadlocking) {
    SerialQueue queue("test.reentrant");
    std::promise<std::vector<std::string>> result;
    queue.async([&] {
        std::vector<std::string> steps{"outer"};
        EXPECT_TRUE(queue.isCurrent());
        queue.sync([&] { steps.push_back("inner"); });
        steps.push_back("after");
        result.set_value(steps);
    });
    auto f = result.get_future();
    // The time-out turns a deadlock into a failure with a message; a plain get() would hang.
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "sync() on its own queue dead-locked";
    EXPECT_EQ(f.get(), (std::vector<std::string>{"outer", "inner", "after"}));
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, SyncWaitsForTheTaskAndPassesItsExceptionOn) {
    SerialQueue queue("test.sync");
    int value = 0;
    queue.sync([&] { value = 42; });
    EXPECT_EQ(value, 42);
    // The exception is thrown on the queue's thread and has to reach the caller's.
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(SerialQueue, AThrowingAsyncTaskDoesNotStopTheQueue) {
    SerialQueue queue("test.throws");
    queue.async([] { throw std::runtime_error("boom"); });
    bool ran = false;
    // Runs behind the throwing task, so it also shows that the queue's thread outlived the
    // exception.
    queue.sync([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(SerialQueue, DelayedTasksRunByDueTimeBehindReadyOnes) {
    brv::ManualClock clock;
    SerialQueue queue("test.after");
    std::vector<std::string> order;  // touched on the queue only
    asyncAfter(clock, brv::Clock::Seconds(0.06), queue, [&] { order.push_back("late"); });
    asyncAfter(clock, brv::Clock::Seconds(0.02), queue, [&] { order.push_back("early"); });
    // Submitted before time moves, so it is ahead of "early", which joins the queue only when it
    // falls due.
    queue.async([&] { order.push_back("now"); });
    // Passes 0.02 but not 0.06, so only "early" falls due; the next step of 0.01 reaches 0.06.
    clock.advance(0.05);
    queue.sync([] {});
    EXPECT_EQ(order, (std::vector<std::string>{"now", "early"}));
    clock.advance(0.01);
    queue.sync([] {});
    EXPECT_EQ(order, (std::vector<std::string>{"now", "early", "late"}));
}

TEST(SerialQueue, DestructionFinishesSubmittedTasks) {
    std::atomic<int> count{0};
    {
        SerialQueue queue("test.drain");
        // Keeps the queue busy, so that the increments are still waiting when the destructor
        // starts.
        queue.async([] { std::this_thread::sleep_for(20ms); });
        for (int i = 0; i < 100; ++i) queue.async([&] { ++count; });
    }
    EXPECT_EQ(count.load(), 100);
}
