#pragma once

// A value of a main-queue object that windows follow. A change posts one
// notice with the old and the new value; the observers hear it in a later
// turn of the main queue, never inside the call that changed the value, so an
// observer may call back into the object freely. Setting the same value again
// tells nobody.

#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "dispatch/MainThread.h"

namespace brivaro {

template <class T>
class ObservableValue {
public:
    using Observer = std::function<void(const T& oldValue, const T& newValue)>;

    explicit ObservableValue(T value = T()) : value_(std::move(value)) {}

    const T& get() const { return value_; }

    void set(T value) {
        BRV_CHECK_ON_MAIN_QUEUE();
        if (value == value_) return;
        T old = std::exchange(value_, std::move(value));
        brv::dispatch::mainQueue().async(
            [observers = std::weak_ptr<Observers>(observers_), old = std::move(old), now = value_] {
                const auto alive = observers.lock();
                if (!alive) return;
                // A copy: an observer may add or remove observers; one removed
                // before its turn hears nothing.
                const auto registered = alive->byToken;
                for (const auto& [token, observer] : registered)
                    if (alive->byToken.count(token)) observer(old, now);
            });
    }

    // Returns a token for removeObserver().
    int addObserver(Observer observer) {
        BRV_CHECK_ON_MAIN_QUEUE();
        const int token = observers_->next++;
        observers_->byToken.emplace(token, std::move(observer));
        return token;
    }
    void removeObserver(int token) { observers_->byToken.erase(token); }

private:
    struct Observers {
        std::map<int, Observer> byToken;
        int next = 1;
    };

    T value_;
    // Shared with the notices under way, which are dropped once the value goes.
    std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
};

}  // namespace brivaro
