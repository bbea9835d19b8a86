/*
 * Runs tasks on up to a fixed number of threads, started on demand as async() finds more tasks
 * waiting than idle threads. Workers share one FIFO under one mutex and release it while a task
 * runs. Destruction lets them drain the queue, then joins them.
 */
#include "dispatch/WorkerPool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/ThreadName.h"
#include "platform/dispatch/DispatchInternal.h"

namespace brv::dispatch {

struct WorkerPool::Impl {
    std::string label;
    std::size_t maxThreads = 1;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> waiting;
    std::vector<std::thread> threads;
    // A notified thread still counts until it has the lock back. With one idle thread and two
    // tasks queued, 2 > 1 starts another thread.
    std::size_t idle = 0;  // threads waiting for a task
    bool stopping = false;

    void run() {
        nameCurrentThread(label);
        std::unique_lock lock(mutex);
        for (;;) {
            ++idle;
            wake.wait(lock, [this] { return stopping || !waiting.empty(); });
            --idle;
            // Empty here means stopping, as the wait ends for nothing else; queued tasks therefore
            // run before a worker exits.
            if (waiting.empty()) return;
            Task task = std::move(waiting.front());
            waiting.pop_front();
            lock.unlock();
            detail::runGuarded(task, "pool " + label);
            task = nullptr;  // its captures go before the lock is taken again
            lock.lock();
        }
    }
};

WorkerPool::WorkerPool(std::string label, std::size_t maxThreads) : impl_(std::make_unique<Impl>()) {
    impl_->label = std::move(label);
    // With a limit of zero no thread would ever start and tasks would wait forever.
    impl_->maxThreads = std::max<std::size_t>(1, maxThreads);
}

WorkerPool::~WorkerPool() {
    std::vector<std::thread> threads;
    {
        std::lock_guard g(impl_->mutex);
        impl_->stopping = true;
        // Taken out so that the joins run without the mutex, which the workers need to finish.
        threads.swap(impl_->threads);
    }
    impl_->wake.notify_all();
    for (std::thread& thread : threads) thread.join();
}

void WorkerPool::async(Task task) {
    if (!task) return;
    {
        std::lock_guard g(impl_->mutex);
        impl_->waiting.push_back(std::move(task));
        // A thread is made only when every thread is busy; an idle one takes
        // the task otherwise.
        if (impl_->threads.size() < impl_->maxThreads && impl_->waiting.size() > impl_->idle)
            impl_->threads.emplace_back([impl = impl_.get()] { impl->run(); });
    }
    impl_->wake.notify_one();
}

std::size_t WorkerPool::maxThreads() const { return impl_->maxThreads; }

std::size_t WorkerPool::waiting() const {
    std::lock_guard g(impl_->mutex);
    return impl_->waiting.size();
}

}  // namespace brv::dispatch
