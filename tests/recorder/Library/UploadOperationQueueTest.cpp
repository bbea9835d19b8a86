#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "recorder/Library/UploadOperationQueue.h"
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

}  // namespace
}  // namespace recorder::test
