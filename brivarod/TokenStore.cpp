#include "TokenStore.h"

#include "base/Bundle.h"

namespace brivarod {

namespace {

// Logs a failed keychain operation; the account names a recording or a log
// upload, the error comes from the keychain. Neither carries the token.
brv::keychain::Keychain::Completion logFailure(brv::log::SystemLog log, std::string what, std::string account) {
    return
        [log = std::move(log), what = std::move(what), account = std::move(account)](std::optional<brv::Error> error) {
            if (error)
                log.log(brv::log::Level::Error, "Could not " + what + " for: " + account + ", " + error->message());
        };
}

}  // namespace

TokenStore::TokenStore(brv::keychain::Keychain& keychain)
    : keychain_(keychain), log_(brv::Bundle::main().info().identifier, "") {}

std::string TokenStore::service() { return std::string(brv::vendorPrefix()) + ".brivarod"; }

void TokenStore::set(const std::string& account, const std::string& token) {
    if (token.empty()) {
        remove(account);
        return;
    }
    known_[account] = token;
    keychain_.setPasswordAsync(service(), account, token, logFailure(log_, "store the upload token", account));
}

std::optional<std::string> TokenStore::token(const std::string& account) {
    if (auto it = known_.find(account); it != known_.end()) return it->second;
    brv::Error error;
    auto stored = keychain_.password(service(), account, &error);
    if (!stored && !error.domain().empty()) {
        // Not remembered: the keychain may be unlocked by the next call.
        log_.log(brv::log::Level::Error, "Could not read the upload token for: " + account + ", " + error.message());
        return std::nullopt;
    }
    if (stored && stored->empty()) stored.reset();
    known_[account] = stored;
    return stored;
}

void TokenStore::remove(const std::string& account) {
    known_[account] = std::nullopt;
    keychain_.deletePasswordAsync(service(), account, logFailure(log_, "delete the upload token", account));
}

}  // namespace brivarod
