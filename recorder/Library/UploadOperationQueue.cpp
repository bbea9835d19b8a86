#include "UploadOperationQueue.h"

#include <algorithm>

namespace recorder {

std::size_t UploadOperationQueue::defaultMaxConcurrentOperationCount() {
    return std::max(1U, std::thread::hardware_concurrency()) + 1;
}

UploadOperationQueue::UploadOperationQueue(std::size_t maxConcurrentOperationCount)
    : maxConcurrent_(std::max<std::size_t>(1, maxConcurrentOperationCount)) {}

UploadOperationQueue::~UploadOperationQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void UploadOperationQueue::addOperation(Operation operation) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(std::move(operation));
    // A thread per running operation, made when every one is busy; idle
    // threads wait for the next operation.
    if (threads_.size() < maxConcurrent_ && waiting_.size() > idle_) {
        threads_.emplace_back([this] { work(); });
    }
    wake_.notify_one();
}

void UploadOperationQueue::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        --idle_;
        if (waiting_.empty()) return;
        Operation operation = std::move(waiting_.front());
        waiting_.pop_front();
        lock.unlock();
        operation();
        lock.lock();
    }
}

}  // namespace recorder
