#include "keychain/MemoryKeychain.h"

namespace brv::keychain {

bool MemoryKeychain::setPassword(const std::string& service, const std::string& account, const std::string& secret,
                                 Error* error) {
    std::lock_guard lock(mutex_);
    if (failure_) {
        assignError(error, *failure_);
        return false;
    }
    items_[{service, account}] = secret;
    return true;
}

std::optional<std::string> MemoryKeychain::password(const std::string& service, const std::string& account,
                                                    Error* error) {
    std::lock_guard lock(mutex_);
    if (failure_) {
        assignError(error, *failure_);
        return std::nullopt;
    }
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

bool MemoryKeychain::deletePassword(const std::string& service, const std::string& account, Error* error) {
    std::lock_guard lock(mutex_);
    if (failure_) {
        assignError(error, *failure_);
        return false;
    }
    items_.erase({service, account});
    return true;
}

void MemoryKeychain::setPasswordAsync(const std::string& service, const std::string& account, const std::string& secret,
                                      Completion done) {
    enqueue(
        [this, service, account, secret]() -> std::optional<Error> {
            Error error;
            if (setPassword(service, account, secret, &error)) return std::nullopt;
            return error;
        },
        std::move(done));
}

void MemoryKeychain::deletePasswordAsync(const std::string& service, const std::string& account, Completion done) {
    enqueue(
        [this, service, account]() -> std::optional<Error> {
            Error error;
            if (deletePassword(service, account, &error)) return std::nullopt;
            return error;
        },
        std::move(done));
}

void MemoryKeychain::enqueue(std::function<std::optional<Error>()> operation, Completion done) {
    {
        std::lock_guard lock(mutex_);
        if (defer_ || !pending_.empty()) {
            pending_.emplace_back(std::move(operation), std::move(done));
            return;
        }
    }
    auto result = operation();
    if (done) done(std::move(result));
}

void MemoryKeychain::setDeferAsyncOperations(bool defer) {
    std::lock_guard lock(mutex_);
    defer_ = defer;
}

size_t MemoryKeychain::pendingOperationCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

void MemoryKeychain::runPendingOperations() {
    for (;;) {
        std::pair<std::function<std::optional<Error>()>, Completion> next;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty()) return;
            next = std::move(pending_.front());
            pending_.pop_front();
        }
        auto result = next.first();
        if (next.second) next.second(std::move(result));
    }
}

void MemoryKeychain::setFailure(std::optional<Error> failure) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
}

size_t MemoryKeychain::itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

bool MemoryKeychain::contains(const std::string& service, const std::string& account) const {
    std::lock_guard lock(mutex_);
    return items_.count({service, account}) != 0;
}

}  // namespace brv::keychain
