#pragma once

// Generic password items, each named by a service and an account. The daemon
// keeps credentials here so that they never reach a file of its own.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Error.h"

namespace brv::keychain {

// Domain of the errors that the keychain layer makes itself; a backend's own
// failures carry the backend's code.
inline constexpr const char* kKeychainErrorDomain = "BRVKeychainErrorDomain";

class Keychain {
public:
    // Called once when an asynchronous operation has ended: nullopt on success.
    using Completion = std::function<void(std::optional<Error> error)>;

    virtual ~Keychain();

    // Creates or replaces the item.
    virtual bool setPassword(const std::string& service, const std::string& account, const std::string& secret,
                             Error* error) = 0;
    // nullopt with no error set: there is no such item.
    virtual std::optional<std::string> password(const std::string& service, const std::string& account,
                                                Error* error) = 0;
    // Removing an item that does not exist succeeds.
    virtual bool deletePassword(const std::string& service, const std::string& account, Error* error) = 0;

    // The same operations without waiting for the backend: `done` (which may
    // be empty) is called once on the calling thread, later or, when the
    // answer is known at once (a refusal, an in-memory keychain), before the
    // call returns. Operations started on one keychain take effect in the
    // order they were started.
    virtual void setPasswordAsync(const std::string& service, const std::string& account, const std::string& secret,
                                  Completion done) = 0;
    virtual void deletePasswordAsync(const std::string& service, const std::string& account, Completion done) = 0;
};

// The process's keychain: the Secret Service unless a test or the program
// installed another one. nullptr restores the Secret Service.
Keychain& defaultKeychain();
void setDefaultKeychain(std::shared_ptr<Keychain> keychain);

}  // namespace brv::keychain
