#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "dispatch/Dispatch.h"
#include "media/SampleBuffer.h"

namespace capturetest {

// What an output hands to its callback, with the queue it ran on.
class Collector {
public:
    explicit Collector(brv::dispatch::Queue& queue) : queue_(queue) {}

    std::function<void(const brv::media::SampleBufferPtr&)> callback() {
        return [this](const brv::media::SampleBufferPtr& sample) {
            std::lock_guard lock(mutex_);
            samples_.push_back(sample);
            if (!queue_.isCurrent()) offQueue_ = true;
            changed_.notify_all();
        };
    }

    // Waits for the device's thread to make what the clock made due; a bound
    // on a hang, not a delay the program waits.
    bool waitFor(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return samples_.size() >= count; });
    }

    std::vector<brv::media::SampleBufferPtr> samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return samples_.size();
    }
    bool deliveredOffQueue() {
        std::lock_guard lock(mutex_);
        return offQueue_;
    }

private:
    brv::dispatch::Queue& queue_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<brv::media::SampleBufferPtr> samples_;
    bool offQueue_ = false;
};

}  // namespace capturetest
