#pragma once

// Keychain items in the desktop's Secret Service (gnome-keyring, KWallet...).
// There is no fallback to a plain file: without a Secret Service every
// operation fails and the caller decides what to do without the secret.
//
// Any thread may start an operation; the D-Bus conversation runs on the main
// queue (the Qt event loop), one job at a time, and the answer goes back to
// the caller's queue.

#include <memory>

#include "keychain/Keychain.h"

namespace brv::keychain {

class SecretServiceKeychain final : public Keychain {
public:
    SecretServiceKeychain();
    ~SecretServiceKeychain() override;

    void readPassword(const std::string& service, const std::string& account, dispatch::Queue& caller,
                      ReadCompletion done) override;
    void writePassword(const std::string& service, const std::string& account, const std::string& secret,
                       dispatch::Queue& caller, Completion done) override;
    void deletePassword(const std::string& service, const std::string& account, dispatch::Queue& caller,
                        Completion done) override;

private:
    class JobQueue;
    // Shared with the hops to the main queue, which may run after this
    // object has gone; they then drop their operation.
    std::shared_ptr<JobQueue> queue_;
};

}  // namespace brv::keychain
