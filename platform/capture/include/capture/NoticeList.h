#pragma once

// Change notices of the capture layer. A listener names the queue it wants to
// hear on; a notice is posted there, never run inside the stack that raised
// it. A listener removed before its notice runs is not called.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "dispatch/Dispatch.h"

namespace brv::capture {

template <class... Args>
class NoticeList {
public:
    using Listener = std::function<void(Args...)>;

    // Returns the token that removes the listener.
    int add(dispatch::Queue& queue, Listener listener) {
        std::lock_guard lock(mutex_);
        entries_.push_back({++lastToken_, &queue, std::make_shared<Listener>(std::move(listener)),
                            std::make_shared<std::atomic<bool>>(true)});
        return lastToken_;
    }

    void remove(int token) {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->token == token) {
                it->live->store(false);
                entries_.erase(it);
                return;
            }
        }
    }

    void post(Args... args) const {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_) {
            entry.queue->async([listener = entry.listener, live = entry.live, args...] {
                if (live->load()) (*listener)(args...);
            });
        }
    }

    bool empty() const {
        std::lock_guard lock(mutex_);
        return entries_.empty();
    }

private:
    struct Entry {
        int token;
        dispatch::Queue* queue;
        std::shared_ptr<Listener> listener;
        std::shared_ptr<std::atomic<bool>> live;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    int lastToken_ = 0;
};

}  // namespace brv::capture
