#include "base/Clock.h"

#include <thread>

namespace brv {

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

void SystemClock::sleepFor(Seconds duration) {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

bool SystemClock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Seconds timeout,
                          const std::function<bool()>& done) {
    return cv.wait_for(lock, timeout, done);
}

ManualClock::ManualClock() : wallStart_(std::chrono::system_clock::now()) {}

Clock::TimePoint ManualClock::now() const {
    std::lock_guard g(mutex_);
    return TimePoint(elapsed_);
}

std::chrono::system_clock::time_point ManualClock::wallNow() const {
    std::lock_guard g(mutex_);
    return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

void ManualClock::setWallNow(std::chrono::system_clock::time_point t) {
    std::lock_guard g(mutex_);
    wallStart_ = t - std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

void ManualClock::sleepFor(Seconds duration) {
    {
        std::lock_guard g(mutex_);
        sleeps_.push_back(duration.count());
        if (duration.count() > 0) elapsed_ += std::chrono::duration_cast<std::chrono::nanoseconds>(duration);
    }
    changed_.notify_all();
}

void ManualClock::advance(Seconds duration) {
    {
        std::lock_guard g(mutex_);
        elapsed_ += std::chrono::duration_cast<std::chrono::nanoseconds>(duration);
    }
    changed_.notify_all();
}

std::vector<double> ManualClock::sleeps() const {
    std::lock_guard g(mutex_);
    return sleeps_;
}

int ManualClock::waiters() const {
    std::lock_guard g(mutex_);
    return waiters_;
}

bool ManualClock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Seconds timeout,
                          const std::function<bool()>& done) {
    const TimePoint deadline = now() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
    {
        std::lock_guard g(mutex_);
        ++waiters_;
    }
    bool result = false;
    // The caller's condition variable wakes us for outcomes; advance() only
    // moves time, so poll it in short real steps.
    while (true) {
        if (done()) { result = true; break; }
        if (now() >= deadline) { result = done(); break; }
        cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    {
        std::lock_guard g(mutex_);
        --waiters_;
    }
    return result;
}

}  // namespace brv
