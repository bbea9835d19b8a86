#pragma once

#include "keychain/Keychain.h"

namespace brv::test {

// What every keychain promises, checked through the blocking calls; uses
// items of `service` only.
void checkKeychainContract(keychain::Keychain& keychain, const std::string& service);

// Asynchronous operations take effect in the order they were started and
// report each completion once.
void checkAsynchronousOrder(keychain::Keychain& keychain, const std::string& service,
                            const std::function<bool(const std::function<bool()>&)>& waitUntil);

}  // namespace brv::test
