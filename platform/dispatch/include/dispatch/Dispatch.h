#pragma once

// Serial queues, the main queue, groups, timers and once-guards: the small
// concurrency vocabulary the rest of the tree is written in.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/Clock.h"

namespace brv::dispatch {

using Task = std::function<void()>;

// A queue runs tasks one at a time, in the order they were submitted.
class Queue {
public:
    virtual ~Queue() = default;
    virtual const std::string& label() const = 0;
    // Runs the task later, on the queue.
    virtual void async(Task task) = 0;
    // Runs the task on the queue and waits for it. Calling sync() from the
    // queue's own thread runs the task at once instead of dead-locking.
    virtual void sync(Task task) = 0;
    // True when the calling thread is the one that runs this queue's tasks.
    virtual bool isCurrent() const = 0;
};

// A queue with a thread of its own and a task FIFO. Destroying it finishes
// the tasks already submitted, then joins the thread.
class SerialQueue final : public Queue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const override;
    void async(Task task) override;
    void sync(Task task) override;
    bool isCurrent() const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Stops the program, naming the queue and the place, when the calling thread
// is not `owner`'s. State that one queue owns takes no lock, so a call from
// elsewhere is a programming error that would corrupt it silently. On in
// every build.
[[noreturn]] void ownerCheckFailed(const Queue& owner, const char* file, int line);

#define BRV_CHECK_OWNER(queue)                                                                        \
    do {                                                                                              \
        const ::brv::dispatch::Queue& brvOwner_ = (queue);                                            \
        if (!brvOwner_.isCurrent()) ::brv::dispatch::ownerCheckFailed(brvOwner_, __FILE__, __LINE__); \
    } while (0)

// The queue of the program's Qt event loop (the thread of QCoreApplication).
// Tasks posted before the event loop runs wait for it.
Queue& mainQueue();

// On the main thread: runs the main queue's tasks that wait now and returns how
// many ran. The event loop does this by itself; a test that drives the loop
// by hand calls it to let posted work run. Elsewhere it runs nothing.
std::size_t runPendingMainQueueTasks();
// How many tasks wait on the main queue.
std::size_t pendingMainQueueTasks();

// The shared pool for independent background work (the "global queue").
void globalAsync(Task task);

// Counts outstanding work; wait() blocks until the count is zero.
class Group {
public:
    Group();
    ~Group();
    void enter();
    void leave();
    // Runs the task on the queue inside the group.
    void async(Queue& queue, Task task);
    // Waits until the count is zero or `timeout` passed on `clock`; true when zero.
    bool wait(Clock::Seconds timeout, Clock& clock);
    void wait();
    // Submits the task to the queue once the count is zero (at once when it is).
    void notify(Queue& queue, Task task);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

using Timer = brv::Timer;

// Runs `task` on `queue` once `delay` has passed on `clock` (and then every
// `interval` for a repeating timer). Stopping or destroying the timer on the
// queue's own thread means the task does not run any more, even when its turn
// has already been posted. When the clock falls due on the queue's own thread
// (a test advancing a ManualClock on the main thread), the task runs there at
// once; otherwise it is posted. Every delay of the tree goes through here, so
// that one injected clock drives them all.
std::unique_ptr<Timer> scheduleOnce(Clock& clock, Clock::Seconds delay, Queue& queue, Task task);
std::unique_ptr<Timer> scheduleRepeating(Clock& clock, Clock::Seconds interval, Queue& queue, Task task);
// A one-shot that cannot be cancelled.
void asyncAfter(Clock& clock, Clock::Seconds delay, Queue& queue, Task task);

}  // namespace brv::dispatch
