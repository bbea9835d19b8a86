#pragma once

// A value (typically a delegate pointer) that one thread calls through while
// another may change or clear it. The lock guards only the value and the list
// of calls under way: the calls themselves run without it, so the callee may
// take locks of its own, call back, or change the slot. A change returns once
// every call that began before it on another thread has ended: a delegate
// cleared here is not called afterwards. A call on the changing thread itself
// (a callee that clears the slot) is not waited for.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace brv::dispatch {

template <typename T>
class CallSlot {
public:
    explicit CallSlot(T value = T{}) : value_(std::move(value)) {}
    CallSlot(const CallSlot&) = delete;
    CallSlot& operator=(const CallSlot&) = delete;

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    // Runs fn(value) with the value as it is now, unless it is empty (T{}).
    // True when it ran.
    template <typename F>
    bool call(F&& fn) {
        T value;
        std::uint64_t serial = 0;
        {
            std::lock_guard lock(mutex_);
            if (value_ == T{}) return false;
            value = value_;
            serial = ++serials_;
            running_.push_back({serial, std::this_thread::get_id()});
        }
        const Ending ending{*this, serial};
        std::forward<F>(fn)(value);
        return true;
    }

    // Sets the value, then waits for the calls that began before on other
    // threads. Never call it while such a call waits for this thread.
    void set(T value) {
        std::unique_lock lock(mutex_);
        value_ = std::move(value);
        const std::uint64_t before = serials_;
        const auto self = std::this_thread::get_id();
        ended_.wait(lock, [&] {
            return std::none_of(running_.begin(), running_.end(), [&](const Running& running) {
                return running.serial <= before && running.thread != self;
            });
        });
    }

private:
    struct Running {
        std::uint64_t serial;
        std::thread::id thread;
    };
    // Ends a call also when the callee throws.
    struct Ending {
        Ending(CallSlot& slot, std::uint64_t serial) : slot(slot), serial(serial) {}
        Ending(const Ending&) = delete;
        Ending& operator=(const Ending&) = delete;
        ~Ending() {
            {
                std::lock_guard lock(slot.mutex_);
                std::erase_if(slot.running_, [this](const Running& running) { return running.serial == serial; });
            }
            slot.ended_.notify_all();
        }
        CallSlot& slot;
        std::uint64_t serial;
    };

    mutable std::mutex mutex_;
    std::condition_variable ended_;
    T value_;
    std::uint64_t serials_ = 0;
    std::vector<Running> running_;
};

}  // namespace brv::dispatch
