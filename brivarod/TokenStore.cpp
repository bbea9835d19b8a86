#include "brivarod/TokenStore.h"

#include "base/Bundle.h"
#include "dispatch/Dispatch.h"

namespace brivarod {

TokenStore::TokenStore(brv::keychain::Keychain& keychain)
    : keychain_(keychain), log_(brv::Bundle::main().info().identifier, "") {}

std::string TokenStore::service() { return std::string(brv::vendorPrefix()) + ".brivarod"; }

void TokenStore::set(const std::string& account, const std::string& token) {
    if (token.empty()) {
        remove(account);
        return;
    }
    (*known_)[account] = token;
    keychain_.writePassword(service(), account, token, brv::dispatch::mainQueue(),
                            tracked("store the upload token", account));
}

std::optional<std::string> TokenStore::token(const std::string& account) const {
    if (auto it = known_->find(account); it != known_->end()) return it->second;
    return std::nullopt;
}

void TokenStore::readTokens(const std::vector<std::string>& accounts, std::function<void()> then) {
    // One count for the reads still out; the last answer calls `then`. The
    // keychain answers in order, after any write started before.
    auto outstanding = std::make_shared<std::size_t>(1);
    auto finished = [outstanding, then = std::move(then)] {
        if (--*outstanding == 0 && then) then();
    };
    for (const auto& account : accounts) {
        if (known_->count(account)) continue;
        ++*outstanding;
        keychain_.readPassword(service(), account, brv::dispatch::mainQueue(),
                               [log = log_, known = known_, account, finished](std::optional<std::string> stored,
                                                                               std::optional<brv::Error> error) {
                                   if (error) {
                                       log.log(brv::log::Level::Error, "Could not read the upload token for: " +
                                                                           account + ", " + error->message());
                                   } else if (!known->count(account)) {
                                       // A write or removal of this process since the read began knows better.
                                       if (stored && stored->empty()) stored.reset();
                                       (*known)[account] = std::move(stored);
                                   }
                                   finished();
                               });
    }
    // Answered in a later turn also when nothing had to be read.
    brv::dispatch::mainQueue().async(finished);
}

void TokenStore::remove(const std::string& account) {
    (*known_)[account] = std::nullopt;
    keychain_.deletePassword(service(), account, brv::dispatch::mainQueue(),
                             tracked("delete the upload token", account));
}

void TokenStore::whenStored(const std::string& account, std::function<void(std::optional<brv::Error>)> then) {
    auto it = pending_->find(account);
    if (it == pending_->end() || it->second.operations == 0) {
        // Answered in a later turn, as when the keychain answers: the caller
        // may be inside its own handler.
        std::optional<brv::Error> failure = it == pending_->end() ? std::nullopt : it->second.failure;
        brv::dispatch::mainQueue().async(
            [then = std::move(then), failure = std::move(failure)]() mutable { then(std::move(failure)); });
        return;
    }
    it->second.waiters.push_back(std::move(then));
}

// Counts the operation as under way until the keychain answers; logs a
// failure (the account names a recording or a log upload, the error comes
// from the keychain: neither carries the token).
brv::keychain::Keychain::Completion TokenStore::tracked(const std::string& what, const std::string& account) {
    Pending& pending = (*pending_)[account];
    // A new round of operations: an earlier round's failure no longer says
    // what the keychain holds.
    if (pending.operations++ == 0) pending.failure.reset();
    return [log = log_, all = pending_, what, account](std::optional<brv::Error> error) {
        if (error) log.log(brv::log::Level::Error, "Could not " + what + " for: " + account + ", " + error->message());
        auto it = all->find(account);
        if (it == all->end()) return;
        Pending& round = it->second;
        if (error && !round.failure) round.failure = error;
        if (--round.operations > 0) return;
        auto waiters = std::move(round.waiters);
        const std::optional<brv::Error> failure = round.failure;
        // A failed round is kept, so that whoever asks afterwards hears of it.
        if (!failure) all->erase(it);
        for (auto& waiter : waiters) waiter(failure);
    };
}

}  // namespace brivarod
