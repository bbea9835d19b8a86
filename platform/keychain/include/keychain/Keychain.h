#pragma once

// Generic password items, each named by a service and an account. The daemon
// keeps credentials here so that they never reach a file of its own.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Error.h"

namespace brv::dispatch {
class Queue;
}

namespace brv::keychain {

// Domain of the errors that the keychain layer makes itself; a backend's own
// failures carry the backend's code.
inline constexpr const char* kKeychainErrorDomain = "BRVKeychainErrorDomain";

// Every operation answers later: a keychain talks to another process, and
// nobody may wait for it on a queue that owns state. The completion (which may
// be empty) runs once, on `caller`, in a later turn of that queue, never inside
// the call that started the operation. Operations started on one keychain
// take effect in the order they were started, reads among them, so a read
// that follows a write sees that write. `caller` outlives the operation (a
// queue lives as long as its owner's program part).
class Keychain {
public:
    // nullopt on success.
    using Completion = std::function<void(std::optional<Error> error)>;
    // The secret, or nullopt with no error when there is no such item.
    using ReadCompletion = std::function<void(std::optional<std::string> secret, std::optional<Error> error)>;

    virtual ~Keychain();

    virtual void readPassword(const std::string& service, const std::string& account, dispatch::Queue& caller,
                              ReadCompletion done) = 0;
    // Creates or replaces the item.
    virtual void writePassword(const std::string& service, const std::string& account, const std::string& secret,
                               dispatch::Queue& caller, Completion done) = 0;
    // Removing an item that does not exist succeeds.
    virtual void deletePassword(const std::string& service, const std::string& account, dispatch::Queue& caller,
                                Completion done) = 0;
};

// The process's keychain: the Secret Service unless a test or the program
// installed another one. nullptr restores the Secret Service.
Keychain& defaultKeychain();
void setDefaultKeychain(std::shared_ptr<Keychain> keychain);

}  // namespace brv::keychain
