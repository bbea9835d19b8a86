#pragma once

// Keychain items in the desktop's Secret Service (gnome-keyring, KWallet...).
// There is no fallback to a plain file: without a Secret Service every call
// fails and the caller decides what to do without the secret.
//
// Main thread only, inside a running Qt application. The blocking calls wait
// in a local event loop, which also dispatches other events (timers, D-Bus
// calls); code that must not be re-entered uses the asynchronous calls.

#include <memory>

#include "keychain/Keychain.h"

namespace brv::keychain {

// Codes of kKeychainErrorDomain. Backend failures carry the backend's own
// code (1...7) and its description.
enum KeychainErrorCode : long {
    kKeychainErrorNotOnMainThread = 100,
};

class SecretServiceKeychain final : public Keychain {
public:
    SecretServiceKeychain();
    ~SecretServiceKeychain() override;

    bool setPassword(const std::string& service, const std::string& account, const std::string& secret,
                     Error* error) override;
    std::optional<std::string> password(const std::string& service, const std::string& account, Error* error) override;
    bool deletePassword(const std::string& service, const std::string& account, Error* error) override;
    void setPasswordAsync(const std::string& service, const std::string& account, const std::string& secret,
                          Completion done) override;
    void deletePasswordAsync(const std::string& service, const std::string& account, Completion done) override;

private:
    class JobQueue;
    std::unique_ptr<JobQueue> queue_;
};

}  // namespace brv::keychain
