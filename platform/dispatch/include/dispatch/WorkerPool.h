#pragma once

// The one pool of threads for blocking work (a server call that waits, a
// script that runs, a file being hashed). Owners never block their own queue:
// they hand such work to a pool and take the result back on their queue.

#include <cstddef>
#include <memory>
#include <string>

#include "dispatch/Dispatch.h"

namespace brv::dispatch {

// Runs tasks on at most `maxThreads` threads at once. Tasks are taken in the
// order they were submitted: a task never starts while one submitted before it
// still waits. Threads are made as work needs them, named after the label, and
// wait for more work once idle. Destroying the pool runs what was submitted,
// then joins its threads; a task of the pool must not destroy it.
class WorkerPool {
public:
    WorkerPool(std::string label, std::size_t maxThreads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Any thread.
    void async(Task task);
    std::size_t maxThreads() const;
    // Tasks submitted and not yet taken by a thread.
    std::size_t waiting() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs `work` on `target` (a queue or a pool), then `reply` with its result on
// `caller`, in a later turn of that queue. `reply` is never run inside this
// call, even when `target` and `caller` are one queue.
template <class Target, class Work, class Reply>
void postWithReply(Target& target, Work work, Queue& caller, Reply reply) {
    target.async([work = std::move(work), &caller, reply = std::move(reply)]() mutable {
        auto result = work();
        caller.async([reply = std::move(reply), result = std::move(result)]() mutable { reply(std::move(result)); });
    });
}

}  // namespace brv::dispatch
