#pragma once

// A keychain held in the process's memory, for tests. Belongs to the main
// queue. Operations take effect at once unless the test defers them, so a test
// can look at the moment between starting a write and its end; completions
// are posted as every keychain's are.

#include <deque>
#include <functional>
#include <map>
#include <utility>

#include "keychain/Keychain.h"

namespace brv::keychain {

class MemoryKeychain final : public Keychain {
public:
    void readPassword(const std::string& service, const std::string& account, dispatch::Queue& caller,
                      ReadCompletion done) override;
    void writePassword(const std::string& service, const std::string& account, const std::string& secret,
                       dispatch::Queue& caller, Completion done) override;
    void deletePassword(const std::string& service, const std::string& account, dispatch::Queue& caller,
                        Completion done) override;

    // While deferred, operations wait in order until runPendingOperations().
    void setDeferOperations(bool defer);
    size_t pendingOperationCount() const;
    void runPendingOperations();

    // Makes every later operation fail with this error (nullopt: succeed again).
    void setFailure(std::optional<Error> failure);

    // What is stored, for assertions and for a test's set-up.
    size_t itemCount() const;
    bool contains(const std::string& service, const std::string& account) const;
    std::optional<std::string> storedSecret(const std::string& service, const std::string& account) const;
    void store(const std::string& service, const std::string& account, const std::string& secret);

private:
    using Key = std::pair<std::string, std::string>;
    // Applies itself and posts its completion.
    using Operation = std::function<void()>;
    void enqueue(Operation operation);

    std::map<Key, std::string> items_;
    std::optional<Error> failure_;
    bool defer_ = false;
    std::deque<Operation> pending_;
};

}  // namespace brv::keychain
