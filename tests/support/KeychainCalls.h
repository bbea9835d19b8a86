#pragma once

// A test's keychain calls that wait for their answer: each runs the main
// thread's event loop until the completion has run there.

#include <optional>
#include <string>

#include "base/Error.h"
#include "keychain/Keychain.h"

namespace brv::test {

struct ReadAnswer {
    std::optional<std::string> secret;
    std::optional<Error> error;
};

// A completion that never came reads as an error of its own.
ReadAnswer readNow(keychain::Keychain& keychain, const std::string& service, const std::string& account);
std::optional<Error> writeNow(keychain::Keychain& keychain, const std::string& service, const std::string& account,
                              const std::string& secret);
std::optional<Error> deleteNow(keychain::Keychain& keychain, const std::string& service, const std::string& account);

}  // namespace brv::test
