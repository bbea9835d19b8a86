#pragma once

// Items in one key-ordered queue per priority. The broadcast uploader keeps
// its segments here: levels' stream ids as priorities, segment starts as keys.
//
// The queue takes no lock: it belongs to one owner (the uploader's queue),
// whose waiting workers are told of new segments by a posted turn.

#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Error.h"

// Raised for a priority that is not in the queue's list: a programming error.
class BRVRInvalidPriority : public std::logic_error {
public:
    explicit BRVRInvalidPriority(int32_t priority);
    static constexpr const char* kName = "BRVRSignalingPriorityQueue: invalid priority is specified.";
};

class BRVRSignalingPriorityQueueBase {
public:
    int32_t totalCount() const { return totalCount_; }
    size_t getQueueIndexForPriority(int32_t priority) const;

protected:
    explicit BRVRSignalingPriorityQueueBase(std::vector<int32_t> priorities) : priorities_(std::move(priorities)) {}
    // The checks of construction; false with the logged error.
    static bool checkPriorities(const std::vector<int32_t>& priorities, brv::Error* error);
    static void logRemoval(int32_t priority, int64_t key);

    int32_t totalCount_ = 0;
    std::vector<int32_t> priorities_;
};

template <typename Item>
class BRVRSignalingPriorityQueue final : public BRVRSignalingPriorityQueueBase {
public:
    // The priorities in order of service (the first is served first); each
    // above 0. Null with the error for an empty list or a priority below 1.
    static std::unique_ptr<BRVRSignalingPriorityQueue> create(std::vector<int32_t> priorities, brv::Error* error) {
        if (!checkPriorities(priorities, error)) return nullptr;
        return std::unique_ptr<BRVRSignalingPriorityQueue>(new BRVRSignalingPriorityQueue(std::move(priorities)));
    }

    // Equal keys keep their order of arrival.
    void enqueueItem(Item item, int32_t priority, int64_t key) {
        auto& queue = queues_[getQueueIndexForPriority(priority)];
        auto position = queue.end();
        while (position != queue.begin() && std::prev(position)->key > key) --position;
        queue.insert(position, ItemEntry{key, std::move(item)});
        ++totalCount_;
    }

    // The smallest key of the first priority that holds anything, removed;
    // a default Item when nothing is queued.
    Item dequeue() {
        if (totalCount_ <= 0) return Item{};
        for (auto& queue : queues_) {
            if (queue.empty()) continue;
            Item item = std::move(queue.front().item);
            queue.pop_front();
            --totalCount_;
            return item;
        }
        return Item{};
    }

    // The item with the largest key at that priority, left in place.
    Item peekLastAtPriority(int32_t priority) const {
        const auto& queue = queues_[getQueueIndexForPriority(priority)];
        return queue.empty() ? Item{} : queue.back().item;
    }

    // The largest key at that priority; false when it holds nothing.
    bool peekLastKeyAtPriority(int32_t priority, int64_t* key) const {
        const auto& queue = queues_[getQueueIndexForPriority(priority)];
        if (queue.empty()) return false;
        *key = queue.back().key;
        return true;
    }

    void clearAtPriority(int32_t priority) {
        auto& queue = queues_[getQueueIndexForPriority(priority)];
        totalCount_ -= static_cast<int32_t>(queue.size());
        queue.clear();
    }

    // Removes (and logs) every entry of that priority whose key is below the limit.
    void removeItemsAtPriority(int32_t priority, int64_t ifKeyIsSmallerThan) {
        auto& queue = queues_[getQueueIndexForPriority(priority)];
        while (!queue.empty() && queue.front().key < ifKeyIsSmallerThan) {
            logRemoval(priority, queue.front().key);
            queue.pop_front();
            --totalCount_;
        }
    }

    size_t countAtPriority(int32_t priority) const { return queues_[getQueueIndexForPriority(priority)].size(); }

private:
    struct ItemEntry {
        int64_t key;
        Item item;
    };

    explicit BRVRSignalingPriorityQueue(std::vector<int32_t> priorities)
        : BRVRSignalingPriorityQueueBase(std::move(priorities)), queues_(priorities_.size()) {}

    std::vector<std::deque<ItemEntry>> queues_;
};
