#pragma once

// A keychain held in the process's memory, for tests. Asynchronous operations
// complete at once unless the test defers them, so a test can look at the
// moment between starting a write and its completion.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "keychain/Keychain.h"

namespace brv::keychain {

class MemoryKeychain final : public Keychain {
public:
    bool setPassword(const std::string& service, const std::string& account, const std::string& secret,
                     Error* error) override;
    std::optional<std::string> password(const std::string& service, const std::string& account, Error* error) override;
    bool deletePassword(const std::string& service, const std::string& account, Error* error) override;
    void setPasswordAsync(const std::string& service, const std::string& account, const std::string& secret,
                          Completion done) override;
    void deletePasswordAsync(const std::string& service, const std::string& account, Completion done) override;

    // While deferred, asynchronous operations wait in order until
    // runPendingOperations().
    void setDeferAsyncOperations(bool defer);
    size_t pendingOperationCount() const;
    void runPendingOperations();

    // Makes every later operation fail with this error (nullopt: succeed again).
    void setFailure(std::optional<Error> failure);

    // What is stored, for assertions.
    size_t itemCount() const;
    bool contains(const std::string& service, const std::string& account) const;

private:
    using Key = std::pair<std::string, std::string>;
    void enqueue(std::function<std::optional<Error>()> operation, Completion done);

    mutable std::mutex mutex_;
    std::map<Key, std::string> items_;
    std::optional<Error> failure_;
    bool defer_ = false;
    std::deque<std::pair<std::function<std::optional<Error>()>, Completion>> pending_;
};

}  // namespace brv::keychain
