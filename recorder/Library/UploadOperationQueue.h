#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "dispatch/WorkerPool.h"

namespace brv::dispatch {
class Queue;
}

namespace recorder {

// The application's upload operation queue: long, blocking operations (the
// finalize runs with their server calls and retry pauses) run on a worker
// pool, at most `maxConcurrentOperationCount` at once, taken in the order
// they were added. Destroying the queue lets the running and waiting
// operations finish first.
class UploadOperationQueue {
public:
    using Operation = std::function<void()>;

    // The processor count plus one.
    static std::size_t defaultMaxConcurrentOperationCount();

    explicit UploadOperationQueue(std::size_t maxConcurrentOperationCount = defaultMaxConcurrentOperationCount());

    // Any thread.
    void addOperation(Operation operation);
    std::size_t maxConcurrentOperationCount() const { return pool_.maxThreads(); }
    // Operations added and not yet finished (or dropped).
    std::size_t operationCount() const;
    // The operations added so far that have not started never start; running
    // ones go on to their end.
    void cancelAllOperations();
    // `task` runs on `queue` once no operation is left: posted at once when
    // none is, else after the last one ends. Never inside this call.
    void notifyWhenEmpty(brv::dispatch::Queue& queue, std::function<void()> task);

private:
    void operationEnded();

    mutable std::mutex mutex_;
    std::size_t count_ = 0;
    // Operations added before the last cancel carry an older generation.
    std::uint64_t generation_ = 0;
    std::vector<std::pair<brv::dispatch::Queue*, std::function<void()>>> whenEmpty_;
    // Last: its destruction runs what is left, which uses the members above.
    brv::dispatch::WorkerPool pool_;
};

}  // namespace recorder
