#include "dispatch/Dispatch.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/ThreadName.h"
#include "log/SystemLog.h"
#include "platform/dispatch/DispatchInternal.h"

namespace brv::dispatch {

namespace detail {

// A task that throws must not take its queue's thread (and with it the
// process) down; the failure is reported on the console and the queue goes on.
// The queues' own faults go to the system log under the program's name,
// beside its other entries; the program's log file belongs to the layers above.
void logError(const std::string& message) {
    static const brv::log::SystemLog log(BRV_VENDOR_PREFIX ".dispatch", "queues");
    log.log(brv::log::Level::Error, message);
}

void runGuarded(const Task& task, const std::string& where) {
    try {
        task();
    } catch (const std::exception& e) {
        logError("Uncaught exception in a task on " + where + ": " + e.what());
    } catch (...) {
        logError("Uncaught exception in a task on " + where);
    }
}

// ThreadSanitizer cannot see the synchronisation inside an uninstrumented Qt;
// these mark our hand-overs that go through it.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
void handOverRelease(void* address) { __tsan_release(address); }
void handOverAcquire(void* address) { __tsan_acquire(address); }
#else
void handOverRelease(void*) {}
void handOverAcquire(void*) {}
#endif

void postAndWait(const std::function<void(Task)>& post, Task task) {
    std::promise<void> done;
    auto finished = done.get_future();
    std::exception_ptr failure;
    post([&] {
        try {
            task();
        } catch (...) {
            failure = std::current_exception();
        }
        done.set_value();
    });
    finished.wait();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

using detail::logError;
using detail::runGuarded;

namespace {

// sync() of every queue: runs the task on the queue and waits for it. It
// behaves like a call, so the caller sees the task's exception; from the
// queue's own thread the task runs at once instead of dead-locking.
void runAndWait(Queue& queue, Task task) {
    if (!task) return;
    if (queue.isCurrent()) {
        task();
        return;
    }
    detail::postAndWait([&queue](Task wrapped) { queue.async(std::move(wrapped)); }, std::move(task));
}

}  // namespace

void ownerCheckFailed(const Queue& owner, const char* file, int line) {
    const std::string message = std::string(file) + ":" + std::to_string(line) + ": called off the queue " +
                                owner.label() + " that owns this state";
    logError(message);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}

// ---------------------------------------------------------------- SerialQueue

struct SerialQueue::Impl {
    std::string label;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> ready;
    bool stopping = false;
    std::thread thread;
    std::thread::id threadId;

    void run() {
        nameCurrentThread(label);
        std::unique_lock lock(mutex);
        while (true) {
            if (!ready.empty()) {
                Task task = std::move(ready.front());
                ready.pop_front();
                lock.unlock();
                runGuarded(task, "queue " + label);
                task = nullptr;  // release captures outside the lock
                lock.lock();
                continue;
            }
            if (stopping) break;
            wake.wait(lock);
        }
    }
};

SerialQueue::SerialQueue(std::string label) : impl_(std::make_unique<Impl>()) {
    impl_->label = std::move(label);
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
    impl_->threadId = impl_->thread.get_id();
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard g(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    if (isCurrent()) {
        // Destroyed by one of its own tasks: joining would wait for ourselves.
        // The thread finishes the remaining tasks and then owns the state.
        Impl* orphan = impl_.release();
        orphan->thread.detach();
        logError("Queue " + orphan->label + " destroyed from its own thread; its state is leaked");
        return;
    }
    impl_->thread.join();
}

const std::string& SerialQueue::label() const { return impl_->label; }

void SerialQueue::async(Task task) {
    if (!task) return;
    {
        std::lock_guard g(impl_->mutex);
        impl_->ready.push_back(std::move(task));
    }
    impl_->wake.notify_one();
}

void SerialQueue::sync(Task task) { runAndWait(*this, std::move(task)); }

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == impl_->threadId; }

// ----------------------------------------------------------------- main queue

namespace {

using detail::handOverAcquire;
using detail::handOverRelease;

// The main queue keeps its tasks itself, behind its own mutex, and posts one
// wake-up event per task to the application's thread, where each event runs
// the task at the front. The order of tasks and Qt's other events stays the
// order of posting, and the hand-over of a task's state is a mutex that every
// tool (ThreadSanitizer among them) can follow.
class MainQueue final : public Queue {
public:
    MainQueue() {
        instance_ = this;
        // Runs now when the application exists already, and in every later
        // QCoreApplication constructor, on its thread.
        qAddPreRoutine(&MainQueue::attachToApplication);
    }

    const std::string& label() const override { return label_; }

    void async(Task task) override {
        if (!task) return;
        QObject* receiver = nullptr;
        {
            std::lock_guard g(mutex_);
            tasks_.push_back(std::move(task));
            receiver = receiver_;
            // Before the application exists tasks wait; attaching announces them.
            if (!receiver) return;
        }
        announce(receiver);
    }

    void sync(Task task) override { runAndWait(*this, std::move(task)); }

    bool isCurrent() const override {
        auto* app = QCoreApplication::instance();
        return app != nullptr && QThread::currentThread() == app->thread();
    }

    // Main thread: runs the task at the front, if any.
    bool runOne() {
        Task task;
        {
            std::lock_guard g(mutex_);
            if (tasks_.empty()) return false;  // a test ran it already
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        runGuarded(task, "the main queue");
        return true;
    }

    // Main thread: runs the tasks waiting now; those they post wait.
    std::size_t runPending() {
        std::size_t waiting = pending();
        std::size_t ran = 0;
        while (waiting-- > 0 && runOne()) ++ran;
        return ran;
    }

    std::size_t pending() {
        std::lock_guard g(mutex_);
        return tasks_.size();
    }

private:
    static constexpr QEvent::Type kWakeType = QEvent::Type(QEvent::User + 0x4252);

    class WakeEvent final : public QEvent {
    public:
        WakeEvent() : QEvent(kWakeType) {}
        // Qt frees an event it never delivered (the application going with
        // wake-ups still posted) on its own thread: the hand-over holds then too.
        ~WakeEvent() override { handOverAcquire(this); }
    };

    // Lives on the application's thread and goes with the application.
    class Receiver final : public QObject {
    public:
        using QObject::QObject;
        ~Receiver() override {
            std::lock_guard g(instance_->mutex_);
            if (instance_->receiver_ == this) instance_->receiver_ = nullptr;
        }
        bool event(QEvent* event) override {
            handOverAcquire(event);  // before the event is read at all
            if (event->type() != kWakeType) return QObject::event(event);
            // Everything a poster did inside Qt's post list (the list's
            // storage it grew, which this thread may free later) happened
            // before this point; taking the posters' lock once says so where
            // ThreadSanitizer can see it. Never held while a task runs.
            { std::lock_guard g(postLock()); }
            instance_->runOne();
            return true;
        }
    };

    // Qt orders concurrent posts with its own lock, which ThreadSanitizer
    // cannot see; ours it can. Held by posters around the post, and taken
    // for a moment by the delivery, never while an event is delivered.
    static std::mutex& postLock() {
        static std::mutex mutex;
        return mutex;
    }

    static void announce(QObject* receiver) {
        auto* event = new WakeEvent;
        handOverRelease(event);
        std::lock_guard g(postLock());
        QCoreApplication::postEvent(receiver, event);
    }

    // Reached from the constructor too, so not through mainQueue(), whose
    // static is still being made then.
    static void attachToApplication() {
        auto* app = QCoreApplication::instance();
        if (!app) return;
        if (QThread::currentThread() != app->thread()) {
            // First used from another thread: the receiver belongs to the
            // application's thread, so it is made there.
            QMetaObject::invokeMethod(app, &MainQueue::attachToApplication, Qt::QueuedConnection);
            return;
        }
        MainQueue& q = *instance_;
        {
            std::lock_guard g(q.mutex_);
            if (q.receiver_) return;
        }
        // Made outside the lock: its destructor takes it.
        auto* receiver = new Receiver(app);
        std::size_t waiting = 0;
        {
            std::lock_guard g(q.mutex_);
            q.receiver_ = receiver;
            waiting = q.tasks_.size();
        }
        while (waiting-- > 0) announce(receiver);
    }

    static inline MainQueue* instance_ = nullptr;
    std::string label_ = "main";
    std::mutex mutex_;
    std::deque<Task> tasks_;
    QObject* receiver_ = nullptr;
};

}  // namespace

Queue& mainQueue() {
    static MainQueue queue;
    return queue;
}

std::size_t runPendingMainQueueTasks() {
    auto& queue = static_cast<MainQueue&>(mainQueue());
    // Another thread must never run the main queue's tasks.
    return queue.isCurrent() ? queue.runPending() : 0;
}

std::size_t pendingMainQueueTasks() { return static_cast<MainQueue&>(mainQueue()).pending(); }

void globalAsync(Task task) {
    if (!task) return;
    // Qt's pool lives only as long as the application object. A task handed
    // over after it is gone (the last owner of some state letting go while
    // the process ends) runs on a thread of its own instead.
    if (!QCoreApplication::instance()) {
        std::thread([task = std::move(task)] { runGuarded(task, "the global queue"); }).detach();
        return;
    }
    QThreadPool::globalInstance()->start([task = std::move(task)] { runGuarded(task, "the global queue"); });
}

// ---------------------------------------------------------------------- Group

struct Group::Impl {
    std::mutex mutex;
    std::condition_variable zero;
    long count = 0;
    std::vector<std::pair<Queue*, Task>> notifications;

    void fireIfZero(std::unique_lock<std::mutex>& lock) {
        if (count != 0 || notifications.empty()) return;
        auto due = std::move(notifications);
        notifications.clear();
        lock.unlock();
        for (auto& [queue, task] : due) queue->async(std::move(task));
        lock.lock();
    }
};

Group::Group() : impl_(std::make_shared<Impl>()) {}
Group::~Group() = default;

void Group::enter() {
    std::lock_guard g(impl_->mutex);
    ++impl_->count;
}

void Group::leave() {
    std::unique_lock lock(impl_->mutex);
    if (impl_->count == 0) {
        // An unbalanced leave is a caller's bug; going negative would make
        // every later wait() hang, so the count stays at zero.
        logError("Group::leave() called more often than enter()");
        return;
    }
    if (--impl_->count == 0) {
        impl_->zero.notify_all();
        impl_->fireIfZero(lock);
    }
}

void Group::async(Queue& queue, Task task) {
    enter();
    // The task keeps the group's state alive, so the group object may go first.
    queue.async([impl = impl_, task = std::move(task)] {
        runGuarded(task, "a group task");
        std::unique_lock lock(impl->mutex);
        if (impl->count > 0 && --impl->count == 0) {
            impl->zero.notify_all();
            impl->fireIfZero(lock);
        }
    });
}

bool Group::wait(Clock::Seconds timeout, Clock& clock) {
    std::unique_lock lock(impl_->mutex);
    return clock.waitFor(lock, impl_->zero, timeout, [this] { return impl_->count == 0; });
}

void Group::wait() {
    std::unique_lock lock(impl_->mutex);
    impl_->zero.wait(lock, [this] { return impl_->count == 0; });
}

void Group::notify(Queue& queue, Task task) {
    if (!task) return;
    std::unique_lock lock(impl_->mutex);
    impl_->notifications.emplace_back(&queue, std::move(task));
    impl_->fireIfZero(lock);
}

// ------------------------------------------------------------------- timers

namespace {

// A clock's call handed on to a queue. The flag is read on the queue when the
// task's turn comes, so a stop() made there after the post still wins.
class QueueTimer final : public Timer {
public:
    QueueTimer(Clock& clock, Clock::Seconds delay, Clock::Seconds interval, Queue& queue, Task task)
        : live_(std::make_shared<std::atomic<bool>>(true)) {
        auto shared = std::make_shared<Task>(std::move(task));
        const bool repeating = interval.count() > 0;
        call_ = clock.callAfter(delay, interval, [&queue, live = live_, shared, repeating] {
            auto run = [live, shared, repeating] {
                if (!live->load()) return;
                if (!repeating) live->store(false);
                runGuarded(*shared, "a timer");
            };
            if (queue.isCurrent()) {
                run();
            } else {
                queue.async(std::move(run));
            }
        });
    }
    ~QueueTimer() override { stop(); }

    void stop() override {
        live_->store(false);
        if (call_) call_->stop();
    }
    bool isActive() const override { return live_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> live_;
    std::unique_ptr<Timer> call_;
};

}  // namespace

std::unique_ptr<Timer> scheduleOnce(Clock& clock, Clock::Seconds delay, Queue& queue, Task task) {
    return std::make_unique<QueueTimer>(clock, delay, Clock::Seconds(0), queue, std::move(task));
}

std::unique_ptr<Timer> scheduleRepeating(Clock& clock, Clock::Seconds interval, Queue& queue, Task task) {
    // A zero interval would tick without end within one instant.
    const Clock::Seconds every(std::max(interval.count(), 0.001));
    return std::make_unique<QueueTimer>(clock, every, every, queue, std::move(task));
}

void asyncAfter(Clock& clock, Clock::Seconds delay, Queue& queue, Task task) {
    if (!task) return;
    // Dropping a clock's handle cancels its call, so the call holds its own
    // handle until it has been made (or the clock goes).
    auto shared = std::make_shared<Task>(std::move(task));
    auto handle = std::make_shared<std::unique_ptr<Timer>>();
    *handle = clock.callAfter(delay, Clock::Seconds(0), [&queue, shared, handle] {
        if (queue.isCurrent()) {
            runGuarded(*shared, "a delayed task");
        } else {
            queue.async([shared] { runGuarded(*shared, "a delayed task"); });
        }
    });
}

}  // namespace brv::dispatch
