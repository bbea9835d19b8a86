/*
 * Runs a Qt event loop on its own thread and hands tasks to it through an object living there. The
 * body publishes pointers to its local context and loop once they exist and clears them before
 * they die; tasks handed over outside that span are dropped.
 */
#include "Groundwork/SOAP/WorkerThread.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <chrono>

#include "Groundwork/SOAP/BrivaroSoapException.h"
#include "dispatch/QtHandOver.h"

namespace groundwork {

WorkerThread::WorkerThread() : worker_([this] { body(); }) {}

WorkerThread::~WorkerThread() {
    // Before the start there is no context, so the close request would be dropped and the join
    // would never end.
    waitForStart();
    closeThread();
    worker_.join();
}

void WorkerThread::body() {
    brv::dispatch::TaskReceiver context;
    QEventLoop loop;
    {
        std::lock_guard g(mutex_);
        context_ = &context;
        loop_ = &loop;
        thread_ = QThread::currentThread();
    }
    threadStartCondition_.notify_all();

    while (!done_) {
        // exec() returns 0 when quit; a loop that cannot run at all answers -1.
        if (loop.exec() < 0 && !done_) throw BrivaroSoapException("NSRunLoop failed to run");
    }

    std::lock_guard g(mutex_);
    context_ = nullptr;
    loop_ = nullptr;
    thread_ = nullptr;
}

void WorkerThread::waitForStart() {
    std::unique_lock lock(mutex_);
    while (!thread_ && !done_) threadStartCondition_.wait_for(lock, std::chrono::seconds(2));
}

QThread* WorkerThread::thread() const {
    std::lock_guard g(mutex_);
    return thread_;
}

void WorkerThread::closeThread() {
    if (QThread::currentThread() == thread()) {
        // Set before quit(), since body() runs the loop again as long as it is false.
        done_ = true;
        if (loop_) loop_->quit();
        return;
    }
    post([this] { closeThread(); });
}

void WorkerThread::post(std::function<void()> task) {
    QObject* context;
    {
        std::lock_guard g(mutex_);
        context = context_;
    }
    if (context) brv::dispatch::invokeQueued(context, std::move(task));
}

void WorkerThread::runBlocking(const std::function<void()>& task) {
    QObject* context;
    {
        std::lock_guard g(mutex_);
        if (thread_ == QThread::currentThread())
            context = nullptr;
        else
            context = context_;
        if (!context && thread_ != QThread::currentThread()) return;  // the worker has ended
    }
    // Already on the worker: a blocking hand-over to itself would wait forever.
    if (!context) {
        task();
        return;
    }
    brv::dispatch::invokeBlocking(context, task);
}

}  // namespace groundwork
