/*
 * Runs operations on a worker pool while counting those not yet ended. Cancelling raises a
 * generation number instead of touching the pool: each operation remembers the number it was added
 * under and is skipped if that has changed by the time it starts. The mutex guards the counter,
 * the generation and the waiting tasks.
 */
#include "recorder/Library/UploadOperationQueue.h"

#include <algorithm>
#include <thread>

#include "dispatch/Dispatch.h"

namespace recorder {

std::size_t UploadOperationQueue::defaultMaxConcurrentOperationCount() {
    // hardware_concurrency() may return 0 when the count is unknown, which gives 2 here; 8
    // processors give 9.
    return std::max(1U, std::thread::hardware_concurrency()) + 1;
}

UploadOperationQueue::UploadOperationQueue(std::size_t maxConcurrentOperationCount)
    : pool_("upload-operations", maxConcurrentOperationCount) {}

void UploadOperationQueue::addOperation(Operation operation) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        ++count_;
        generation = generation_;
    }
    pool_.async([this, generation, operation = std::move(operation)] {
        bool cancelled = false;
        {
            std::lock_guard lock(mutex_);
            cancelled = generation != generation_;
        }
        // Runs without the lock, so an operation may itself call addOperation or operationCount.
        if (!cancelled) operation();
        // Skipped operations are counted down too; otherwise the count would never reach 0 after a
        // cancel.
        operationEnded();
    });
}

std::size_t UploadOperationQueue::operationCount() const {
    std::lock_guard lock(mutex_);
    return count_;
}

void UploadOperationQueue::cancelAllOperations() {
    std::lock_guard lock(mutex_);
    ++generation_;
}

void UploadOperationQueue::notifyWhenEmpty(brv::dispatch::Queue& queue, std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (count_ > 0) {
            whenEmpty_.emplace_back(&queue, std::move(task));
            return;
        }
    }
    queue.async(std::move(task));
}

void UploadOperationQueue::operationEnded() {
    std::vector<std::pair<brv::dispatch::Queue*, std::function<void()>>> waiting;
    {
        std::lock_guard lock(mutex_);
        // Swapping the list out under the lock hands each waiting task over exactly once.
        if (--count_ == 0) waiting.swap(whenEmpty_);
    }
    for (auto& [queue, task] : waiting) queue->async(std::move(task));
}

}  // namespace recorder
