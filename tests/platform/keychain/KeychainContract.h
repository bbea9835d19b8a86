#pragma once

#include "keychain/Keychain.h"

namespace brv::test {

// What every keychain promises: items named by service and account, replaced
// and deleted one by one; uses items of `service` only.
void checkKeychainContract(keychain::Keychain& keychain, const std::string& service);

// Operations take effect in the order they were started, reads among them,
// and report each completion once, on the caller's queue, never inside the
// call. `waitUntil` lets the keychain work until its argument holds.
void checkAsynchronousOrder(keychain::Keychain& keychain, const std::string& service,
                            const std::function<bool(const std::function<bool()>&)>& waitUntil);

}  // namespace brv::test
