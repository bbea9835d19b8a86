// The broadcast's send queue alone: order of service across priorities, key
// order within one, and the programming errors it refuses.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "recorder/Recording/BRVErrors.h"
#include "recorder/Recording/BRVRSignalingPriorityQueue.h"
#include "tests/Groundwork/support/LogCapture.h"

namespace {

using Queue = BRVRSignalingPriorityQueue<std::shared_ptr<std::string>>;

// A list the queue refuses fails the test with the error's message but still returns null, and the
// callers dereference the result unchecked, so only valid lists belong here.
std::unique_ptr<Queue> makeQueue(std::vector<int32_t> priorities) {
    brv::Error error;
    auto queue = Queue::create(std::move(priorities), &error);
    EXPECT_TRUE(queue) << error.message();
    return queue;
}

std::shared_ptr<std::string> item(const std::string& name) { return std::make_shared<std::string>(name); }

// Takes items until dequeue gives null, so the queue is empty afterwards and a null item would end
// the loop early.
std::vector<std::string> drain(Queue& queue) {
    std::vector<std::string> out;
    while (auto next = queue.dequeue()) out.push_back(*next);
    return out;
}

TEST(BRVRSignalingPriorityQueueTest, ServesPrioritiesInListOrderAndKeysAscendingWithArrivalOrderForTies) {
    auto queue = makeQueue({3, 1, 2});
    queue->enqueueItem(item("2a"), 2, 10);
    queue->enqueueItem(item("1a"), 1, 10);
    queue->enqueueItem(item("3a"), 3, 10);
    // Neither numeric order (1, 2, 3) nor arrival order (2, 1, 3) would give this result, only the
    // order of the list.
    EXPECT_EQ(drain(*queue), (std::vector<std::string>{"3a", "1a", "2a"}));

    // The drained queue is used again with a single priority, so only the keys decide; the two
    // items with key 5 show that ties keep arrival order.
    queue->enqueueItem(item("5 first"), 1, 5);
    queue->enqueueItem(item("3"), 1, 3);
    queue->enqueueItem(item("5 second"), 1, 5);
    queue->enqueueItem(item("4"), 1, 4);
    // Put back in front, as a failed segment is.
    queue->enqueueItem(item("1"), 1, 1);
    EXPECT_EQ(queue->totalCount(), 5);
    EXPECT_EQ(drain(*queue), (std::vector<std::string>{"1", "3", "4", "5 first", "5 second"}));
}

TEST(BRVRSignalingPriorityQueueTest, EmptyQueueGivesNothing) {
    auto queue = makeQueue({7});
    EXPECT_EQ(queue->dequeue(), nullptr);
    EXPECT_EQ(queue->totalCount(), 0);
    queue->enqueueItem(item("a"), 7, 1);
    ASSERT_NE(queue->peekLastAtPriority(7), nullptr);
    EXPECT_EQ(queue->totalCount(), 1) << "peeking leaves the item queued";
    queue->clearAtPriority(7);
    EXPECT_EQ(queue->totalCount(), 0);
    EXPECT_EQ(queue->dequeue(), nullptr);
}

TEST(BRVRSignalingPriorityQueueTest, PeekLastGivesTheLargestKey) {
    auto queue = makeQueue({1});
    queue->enqueueItem(item("middle"), 1, 20);
    queue->enqueueItem(item("newest"), 1, 30);
    // The largest key is neither the first nor the last to arrive, so peeking by arrival order
    // would fail here.
    queue->enqueueItem(item("oldest"), 1, 10);
    EXPECT_EQ(*queue->peekLastAtPriority(1), "newest");
}

TEST(BRVRSignalingPriorityQueueTest, RemovesOnlyKeysBelowTheLimitAndLogsEach) {
    auto queue = makeQueue({5, 9});
    for (int64_t key : {10, 20, 30}) queue->enqueueItem(item(std::to_string(key)), 5, key);
    // Key 1 lies below both limits used later, so this item survives only if removal stays within
    // the priority it names.
    queue->enqueueItem(item("other"), 9, 1);

    brv::test::LogCapture log;
    queue->removeItemsAtPriority(5, 10);
    EXPECT_EQ(queue->totalCount(), 4) << "a limit equal to the smallest key removes nothing";
    // All three keys of priority 5 go, leaving only the item at priority 9. The counts below cover
    // both calls, so the first one must have logged nothing.
    queue->removeItemsAtPriority(5, 1000);
    EXPECT_EQ(queue->totalCount(), 1);
    EXPECT_EQ(log.count("BRVRSignalingPriorityQueue: remove priority=5, key=10"), 1u) << log.all();
    EXPECT_EQ(log.count("BRVRSignalingPriorityQueue: remove priority=5, key=20"), 1u);
    EXPECT_EQ(log.count("BRVRSignalingPriorityQueue: remove priority=5, key=30"), 1u);
    EXPECT_EQ(*queue->dequeue(), "other");
}

TEST(BRVRSignalingPriorityQueueTest, RefusesAnEmptyListAndPrioritiesBelowOne) {
    // In the last list 3 is valid and -1 is not: one bad entry refuses the whole list.
    for (const auto& priorities : {std::vector<int32_t>{}, std::vector<int32_t>{0}, std::vector<int32_t>{3, -1}}) {
        brv::Error error;
        EXPECT_EQ(Queue::create(priorities, &error), nullptr);
        EXPECT_EQ(error.code(), BRVRErrorInvalidArgument);
    }
}

TEST(BRVRSignalingPriorityQueueTest, APriorityOutsideTheListIsAProgrammingError) {
    auto queue = makeQueue({4});
    EXPECT_THROW(queue->enqueueItem(item("x"), 5, 1), BRVRInvalidPriority);
    EXPECT_THROW(queue->peekLastAtPriority(5), BRVRInvalidPriority);
    EXPECT_THROW(queue->clearAtPriority(5), BRVRInvalidPriority);
    EXPECT_THROW(queue->removeItemsAtPriority(5, 1), BRVRInvalidPriority);
    try {
        // Priority 6 instead of 5 shows that the message carries the value passed in.
        queue->enqueueItem(item("x"), 6, 1);
    } catch (const BRVRInvalidPriority& e) {
        EXPECT_EQ(std::string(e.what()), "BRVRSignalingPriorityQueue: invalid priority is specified. 6");
    }
    // A refused item must not be counted or kept.
    EXPECT_EQ(queue->totalCount(), 0);
}

}  // namespace
