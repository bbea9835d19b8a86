#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "UploadOperationQueue.h"

namespace recorder::test {
namespace {

// Operations that hold their thread until the test lets them go.
class HeldOperations {
public:
    UploadOperationQueue::Operation make(int number) {
        return [this, number] {
            std::unique_lock<std::mutex> lock(mutex_);
            started_.push_back(number);
            ++running_;
            maxRunning_ = std::max(maxRunning_, running_);
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_ > 0; });
            --released_;
            --running_;
            changed_.notify_all();
        };
    }
    void release(int count) {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ += count;
        changed_.notify_all();
    }
    // Waits (bounded) until `count` operations have started.
    std::vector<int> startedOnce(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return started_.size() >= count; });
        return started_;
    }
    int maxRunning() {
        std::lock_guard<std::mutex> lock(mutex_);
        return maxRunning_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> started_;
    int running_ = 0;
    int maxRunning_ = 0;
    int released_ = 0;
};

TEST(UploadOperationQueueTest, RunsAtMostItsLimitAtOnceInTheOrderAdded) {
    HeldOperations operations;
    {
        UploadOperationQueue queue(2);
        for (int number = 1; number <= 4; ++number) queue.addOperation(operations.make(number));
        // The first two start together on two threads, in either order.
        const auto first = operations.startedOnce(2);
        EXPECT_EQ(std::set<int>(first.begin(), first.end()), (std::set<int>{1, 2}));
        // Two hold their threads: the others wait for one of them, the oldest first.
        operations.release(1);
        const auto third = operations.startedOnce(3);
        ASSERT_EQ(third.size(), 3u);
        EXPECT_EQ(third.back(), 3);
        operations.release(3);
        // Going, the queue lets what was added finish first.
    }
    const auto all = operations.startedOnce(4);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all.back(), 4);
    EXPECT_EQ(operations.maxRunning(), 2);
    EXPECT_GE(UploadOperationQueue::defaultMaxConcurrentOperationCount(), 2u);
}

}  // namespace
}  // namespace recorder::test
