/*
 * Each operation is packed into a closure that applies itself to an in-memory map and then posts
 * its completion to the caller's queue. enqueue() either runs the closure on the spot or adds it
 * to a first-in, first-out queue that runPendingOperations() drains. An installed failure takes
 * the place of the effect on the map.
 */
#include "keychain/MemoryKeychain.h"

#include "dispatch/MainThread.h"

namespace brv::keychain {

void MemoryKeychain::readPassword(const std::string& service, const std::string& account, dispatch::Queue& caller,
                                  ReadCompletion done) {
    BRV_CHECK_ON_MAIN_QUEUE();
    // The strings are captured by value because a deferred closure may run after the caller's
    // arguments are gone; `this` and `caller` are captured bare and must still exist then.
    enqueue([this, service, account, &caller, done = std::move(done)] {
        std::optional<std::string> secret;
        // Read when the operation runs, not when it was started, so setFailure() also reaches
        // operations that are already waiting.
        std::optional<Error> error = failure_;
        if (!error) secret = storedSecret(service, account);
        if (done) caller.async([done, secret, error] { done(secret, error); });
    });
}

void MemoryKeychain::writePassword(const std::string& service, const std::string& account, const std::string& secret,
                                   dispatch::Queue& caller, Completion done) {
    BRV_CHECK_ON_MAIN_QUEUE();
    enqueue([this, service, account, secret, &caller, done = std::move(done)] {
        std::optional<Error> error = failure_;
        if (!error) store(service, account, secret);
        if (done) caller.async([done, error] { done(error); });
    });
}

void MemoryKeychain::deletePassword(const std::string& service, const std::string& account, dispatch::Queue& caller,
                                    Completion done) {
    BRV_CHECK_ON_MAIN_QUEUE();
    enqueue([this, service, account, &caller, done = std::move(done)] {
        std::optional<Error> error = failure_;
        // Erasing an absent key does nothing, so a missing item still reports success.
        if (!error) items_.erase({service, account});
        if (done) caller.async([done, error] { done(error); });
    });
}

void MemoryKeychain::enqueue(Operation operation) {
    // Once deferred operations wait, a new one queues behind them instead of
    // overtaking them.
    if (defer_ || !pending_.empty()) {
        pending_.push_back(std::move(operation));
        return;
    }
    operation();
}

void MemoryKeychain::setDeferOperations(bool defer) {
    BRV_CHECK_ON_MAIN_QUEUE();
    // Turning deferral off runs nothing: waiting operations stay until runPendingOperations(), and
    // new ones join them.
    defer_ = defer;
}

size_t MemoryKeychain::pendingOperationCount() const { return pending_.size(); }

void MemoryKeychain::runPendingOperations() {
    BRV_CHECK_ON_MAIN_QUEUE();
    while (!pending_.empty()) {
        // The operation leaves the deque before it runs, so pendingOperationCount() no longer
        // includes it.
        auto next = std::move(pending_.front());
        pending_.pop_front();
        next();
    }
}

void MemoryKeychain::setFailure(std::optional<Error> failure) {
    BRV_CHECK_ON_MAIN_QUEUE();
    failure_ = std::move(failure);
}

size_t MemoryKeychain::itemCount() const { return items_.size(); }

bool MemoryKeychain::contains(const std::string& service, const std::string& account) const {
    return items_.count({service, account}) != 0;
}

std::optional<std::string> MemoryKeychain::storedSecret(const std::string& service, const std::string& account) const {
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

void MemoryKeychain::store(const std::string& service, const std::string& account, const std::string& secret) {
    items_[{service, account}] = secret;
}

}  // namespace brv::keychain
