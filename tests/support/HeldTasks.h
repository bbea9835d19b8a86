#pragma once

// Tasks for a pool or queue under test that hold their thread until the test
// lets them go, and record the order they started in.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace brv::test {

class HeldTasks {
public:
    std::function<void()> make(int number) {
        return [this, number] {
            std::unique_lock lock(mutex_);
            started_.push_back(number);
            maxRunning_ = std::max(maxRunning_, ++running_);
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_ > 0; });
            --released_;
            --running_;
        };
    }
    // Lets `count` held tasks end.
    void release(int count) {
        std::lock_guard lock(mutex_);
        released_ += count;
        changed_.notify_all();
    }
    // Waits (bounded, against a hang) until `count` tasks have started; those that started.
    std::vector<int> started(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return started_.size() >= count; });
        return started_;
    }
    int maxRunning() {
        std::lock_guard lock(mutex_);
        return maxRunning_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> started_;
    int running_ = 0;
    int maxRunning_ = 0;
    int released_ = 0;
};

}  // namespace brv::test
