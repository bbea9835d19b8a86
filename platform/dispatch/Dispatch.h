#pragma once

// Serial queues, the main queue, groups, timers and once-guards: the small
// concurrency vocabulary the rest of the tree is written in.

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
    // Runs the task on the queue once `delay` has passed.
    virtual void asyncAfter(Clock::Seconds delay, Task task) = 0;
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
    void asyncAfter(Clock::Seconds delay, Task task) override;
    bool isCurrent() const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The queue of the program's Qt event loop (the thread of QCoreApplication).
// Tasks posted before the event loop runs wait for it.
Queue& mainQueue();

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
    bool wait(Clock::Seconds timeout, Clock& clock = Clock::system());
    void wait();
    // Submits the task to the queue once the count is zero (at once when it is).
    void notify(Queue& queue, Task task);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// A timer that fires on the event loop of the thread that scheduled it (which
// must run a Qt event loop). Destroying or stopping it cancels it.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};

// Makes timers. Code that schedules timers takes a scheduler so that tests
// can fire them by hand.
class TimerScheduler {
public:
    virtual ~TimerScheduler() = default;
    virtual std::unique_ptr<Timer> scheduleRepeating(Clock::Seconds interval, Task task) = 0;
    virtual std::unique_ptr<Timer> scheduleOnce(Clock::Seconds delay, Task task) = 0;
    // Real timers on the calling thread's Qt event loop.
    static TimerScheduler& eventLoop();
};

}  // namespace brv::dispatch
