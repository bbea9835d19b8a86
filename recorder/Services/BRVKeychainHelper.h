#pragma once

// One saved text per user and site, as a generic password item of the
// Secret Service: service "<prefix>-<site host>", account the user name. The
// application keeps the site's cookies there, never the user's password.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"

namespace brv::keychain {
class Keychain;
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

    const std::string& prefix() const { return prefix_; }

    // The saved text; nothing when there is no item or it cannot be read.
    std::optional<std::string> passwordForUser(const std::string& user, const std::string& server) const;
    // Creates the item, or replaces the text of the one there. False with the
    // error when it cannot be stored (no Secret Service): nothing is kept
    // anywhere else then.
    bool savePassword(const std::string& password, const std::string& user, const std::string& server,
                      brv::Error* error = nullptr) const;
    void deletePasswordForUser(const std::string& user, const std::string& server) const;
    // Deletes every item whose service begins "Hollowmere-", logging each.
    void deleteLegacyPasswords() const;

    std::string serviceNameForServer(const std::string& server) const;
    static std::optional<std::string> serviceNameForItem(const ItemAttributes& item);

    // The Secret Service's generic password items (those written through the
    // platform keychain), by libsecret's attribute search.
    static bool listSecretServiceItems(std::vector<ItemAttributes>* items, brv::Error* error);

private:
    std::string prefix_;
    brv::keychain::Keychain& keychain_;
    ItemLister lister_;
};

}  // namespace brivaro
