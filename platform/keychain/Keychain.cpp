/*
 * Holds the process-wide keychain in a slot behind one mutex and makes the Secret Service one on
 * the first request that finds the slot empty.
 */
#include "keychain/Keychain.h"

#include <mutex>

#include "keychain/SecretServiceKeychain.h"

namespace brv::keychain {

Keychain::~Keychain() = default;

namespace {

std::mutex& defaultMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<Keychain>& defaultSlot() {
    static std::shared_ptr<Keychain> keychain;
    return keychain;
}

}  // namespace

Keychain& defaultKeychain() {
    std::lock_guard lock(defaultMutex());
    auto& slot = defaultSlot();
    if (!slot) slot = std::make_shared<SecretServiceKeychain>();
    // The reference carries no ownership: a later setDefaultKeychain() may destroy the object it
    // names.
    return *slot;
}

void setDefaultKeychain(std::shared_ptr<Keychain> keychain) {
    std::lock_guard lock(defaultMutex());
    defaultSlot() = std::move(keychain);
}

}  // namespace brv::keychain
