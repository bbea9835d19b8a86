#pragma once

// One saved text per user and site, as a generic password item of the
// Secret Service: service "<prefix>-<site host>", account the user name. The
// application keeps the site's cookies there, never the user's password.
//
// Main queue only. The keychain answers later; answers come back to the main
// queue, in a later turn, in the order the calls were made.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"

namespace brv::keychain {
class Keychain;
}
namespace brv::dispatch {
class WorkerPool;
}

namespace brivaro {

class BRVKeychainHelper {
public:
    // The attributes of one stored item: "server" is its service, "user" its account.
    using ItemAttributes = std::map<std::string, std::string>;
    // Lists every generic password item; false with the error when the store
    // cannot be searched.
    using ItemLister = std::function<bool(std::vector<ItemAttributes>* items, brv::Error* error)>;

    // The prefix must not be empty (a programming error). Without a keychain
    // the process's default keychain is used; without a lister, the Secret
    // Service's attribute search.
    explicit BRVKeychainHelper(const std::string& prefix, brv::keychain::Keychain* keychain = nullptr,
                               ItemLister lister = nullptr);
    ~BRVKeychainHelper();
    BRVKeychainHelper(const BRVKeychainHelper&) = delete;
    BRVKeychainHelper& operator=(const BRVKeychainHelper&) = delete;

    const std::string& prefix() const { return prefix_; }

    // The saved text; nothing when there is no item or it cannot be read.
    using PasswordAnswer = std::function<void(std::optional<std::string> password)>;
    void passwordForUser(const std::string& user, const std::string& server, PasswordAnswer answer) const;
    // Creates the item, or replaces the text of the one there. The error when
    // it cannot be stored (no Secret Service): nothing is kept anywhere else
    // then. `done` may be empty.
    using SaveAnswer = std::function<void(std::optional<brv::Error> error)>;
    void savePassword(const std::string& password, const std::string& user, const std::string& server,
                      SaveAnswer done = nullptr) const;
    void deletePasswordForUser(const std::string& user, const std::string& server) const;
    // Deletes every item whose service begins "Hollowmere-", logging each. The
    // search waits for the Secret Service, so it runs on a worker; the
    // deletions are started on the main queue when it has ended.
    void deleteLegacyPasswords() const;

    std::string serviceNameForServer(const std::string& server) const;
    static std::optional<std::string> serviceNameForItem(const ItemAttributes& item);

    // The Secret Service's generic password items (those written through the
    // platform keychain), by libsecret's attribute search.
    static bool listSecretServiceItems(std::vector<ItemAttributes>* items, brv::Error* error);

private:
    struct Listing;
    static void deleteLegacyItems(brv::keychain::Keychain& keychain, const Listing& listing);

    std::string prefix_;
    brv::keychain::Keychain& keychain_;
    ItemLister lister_;
    std::unique_ptr<brv::dispatch::WorkerPool> pool_;
    // Tells a search's answer whether the helper (and its keychain) is still there.
    std::shared_ptr<brv::keychain::Keychain*> alive_;
};

}  // namespace brivaro
