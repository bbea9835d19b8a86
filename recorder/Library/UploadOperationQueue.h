#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace recorder {

// The application's upload operation queue: long, blocking operations (the
// finalize runs with their server calls and retry pauses) run on threads of
// its own, at most `maxConcurrentOperationCount` at once, started in the
// order they were added. Destroying the queue lets the running and waiting
// operations finish first.
class UploadOperationQueue {
public:
    using Operation = std::function<void()>;

    // The processor count plus one.
    static std::size_t defaultMaxConcurrentOperationCount();

    explicit UploadOperationQueue(std::size_t maxConcurrentOperationCount = defaultMaxConcurrentOperationCount());
    ~UploadOperationQueue();
    UploadOperationQueue(const UploadOperationQueue&) = delete;
    UploadOperationQueue& operator=(const UploadOperationQueue&) = delete;

    // Any thread.
    void addOperation(Operation operation);
    std::size_t maxConcurrentOperationCount() const { return maxConcurrent_; }

private:
    void work();

    const std::size_t maxConcurrent_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Operation> waiting_;
    std::vector<std::thread> threads_;
    // Threads waiting for an operation.
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace recorder
