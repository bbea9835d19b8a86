#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class QEventLoop;
class QObject;
class QThread;

namespace groundwork {

// A thread that runs a Qt event loop until it is closed, so that asynchronous
// work started on it (a SOAP request and its reply) has a loop to come back to.
class WorkerThread {
public:
    // Starts the thread.
    WorkerThread();
    // Closes the thread and waits for it to end.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Returns once the thread runs (checking at least every 2 s, so a missed
    // signal costs time, never a hang).
    void waitForStart();
    // Ends the event loop; from another thread, asks the worker to do so.
    void closeThread();
    // The running thread; null before it started and after it ended.
    QThread* thread() const;

    // Runs `task` on the worker and waits for it (at once when already there).
    void runBlocking(const std::function<void()>& task);
    // Runs `task` on the worker later.
    void post(std::function<void()> task);

private:
    void body();

    mutable std::mutex mutex_;
    std::condition_variable threadStartCondition_;
    QThread* thread_ = nullptr;
    QObject* context_ = nullptr;
    QEventLoop* loop_ = nullptr;
    std::atomic<bool> done_{false};
    // A thread of our own that Qt adopts, rather than a QThread: its end is a
    // join that every tool can follow. Last, so that it starts once the rest is made.
    std::thread worker_;
};

}  // namespace groundwork
