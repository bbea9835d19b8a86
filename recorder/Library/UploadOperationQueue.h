#pragma once

#include <cstddef>
#include <functional>

#include "dispatch/WorkerPool.h"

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
    void addOperation(Operation operation) { pool_.async(std::move(operation)); }
    std::size_t maxConcurrentOperationCount() const { return pool_.maxThreads(); }

private:
    brv::dispatch::WorkerPool pool_;
};

}  // namespace recorder
