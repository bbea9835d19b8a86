#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "dispatch/Dispatch.h"
#include "recorder/Library/UploadOperationQueue.h"
#include "tests/support/EventLoop.h"
#include "tests/support/HeldTasks.h"

namespace recorder::test {
namespace {

TEST(UploadOperationQueueTest, RunsAtMostItsLimitAtOnceInTheOrderAdded) {
    brv::test::HeldTasks operations;
    {
        UploadOperationQueue queue(2);
        for (int number = 1; number <= 4; ++number) queue.addOperation(operations.make(number));
        // The first two start together on two threads, in either order.
        const auto first = operations.started(2);
        EXPECT_EQ(std::set<int>(first.begin(), first.end()), (std::set<int>{1, 2}));
        // Two hold their threads: the others wait for one of them, the oldest first.
        operations.release(1);
        const auto third = operations.started(3);
        ASSERT_EQ(third.size(), 3u);
        EXPECT_EQ(third.back(), 3);
        operations.release(3);
        // Going, the queue lets what was added finish first.
    }
    const auto all = operations.started(4);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all.back(), 4);
    EXPECT_EQ(operations.maxRunning(), 2);
    EXPECT_GE(UploadOperationQueue::defaultMaxConcurrentOperationCount(), 2u);
}

// Quitting: what waits never starts, what runs ends, and the waiter hears of
// it once, on its own queue, after the last one.
TEST(UploadOperationQueueTest, CancelDropsWhatWaitsAndTheWaiterHearsAfterTheLastRunningOne) {
    brv::test::HeldTasks operations;
    UploadOperationQueue queue(1);
    for (int number = 1; number <= 3; ++number) queue.addOperation(operations.make(number));
    ASSERT_EQ(operations.started(1), std::vector<int>{1});
    queue.cancelAllOperations();
    int heard = 0;
    queue.notifyWhenEmpty(brv::dispatch::mainQueue(), [&] { ++heard; });
    brv::test::processEvents();
    EXPECT_EQ(heard, 0);
    EXPECT_EQ(queue.operationCount(), 3u);

    operations.release(1);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return heard > 0; }));
    EXPECT_EQ(operations.started(1), std::vector<int>{1});
    EXPECT_EQ(queue.operationCount(), 0u);

    // Added after the cancel, an operation runs.
    queue.addOperation(operations.make(4));
    EXPECT_EQ(operations.started(2), (std::vector<int>{1, 4}));
    operations.release(1);
    brv::test::processEvents();
    EXPECT_EQ(heard, 1);
}

TEST(UploadOperationQueueTest, AnEmptyQueueAnswersPostedNeverInline) {
    UploadOperationQueue queue(1);
    bool heard = false;
    queue.notifyWhenEmpty(brv::dispatch::mainQueue(), [&] { heard = true; });
    EXPECT_FALSE(heard);
    brv::test::processEvents();
    EXPECT_TRUE(heard);
}

}  // namespace
}  // namespace recorder::test
