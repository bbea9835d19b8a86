/*
 * Stores passwords in the platform keychain under a service name made from a prefix and the
 * server, and removes items left under an older prefix. Reading, saving and deleting pass straight
 * to the keychain and must start on the main queue, where answers are also delivered. The clean-up
 * has two stages: a worker thread lists the items, then the main queue filters the list and
 * deletes the matches. A shared token ties the second stage to the helper's lifetime.
 */
#include "recorder/Services/BRVKeychainHelper.h"

#include <libsecret/secret.h>

#include "Groundwork/BRVAssert.h"
#include "Groundwork/BRVLog.h"
#include "dispatch/MainThread.h"
#include "dispatch/WorkerPool.h"
#include "keychain/Keychain.h"

namespace brivaro {

using groundwork::BRVLog;

namespace {

// Compared with the start of a service name; the trailing hyphen keeps longer names that merely
// begin with the same word from matching.
constexpr const char* kLegacyServicePrefix = "Hollowmere-";
// Attribute names under which the platform keychain stores service and account.
constexpr const char* kServiceAttribute = "server";
constexpr const char* kAccountAttribute = "user";

// The schema is static because the returned pointer must outlive the call. The entry with a null
// name ends the attribute list.
const SecretSchema* keychainItemSchema() {
    // The schema the platform keychain writes its items with: the search
    // finds exactly the items it can read and delete.
    static const SecretSchema schema = {"org.qt.keychain",
                                        SECRET_SCHEMA_NONE,
                                        {{kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"type", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

}  // namespace

// Carries the outcome of a search from the worker thread to the main queue. The error has meaning
// only when found is false; an empty list with found true means there was nothing to list.
struct BRVKeychainHelper::Listing {
    bool found = false;
    std::vector<ItemAttributes> items;
    brv::Error error;
};

// Null arguments select the default keychain and the Secret Service search. A keychain passed in
// is held by reference and must outlive the helper. alive_ owns just a pointer to it and serves as
// the token by which a late search reply learns whether the helper still exists.
BRVKeychainHelper::BRVKeychainHelper(const std::string& prefix, brv::keychain::Keychain* keychain, ItemLister lister)
    : prefix_(prefix),
      keychain_(keychain ? *keychain : brv::keychain::defaultKeychain()),
      lister_(lister ? std::move(lister) : ItemLister(&BRVKeychainHelper::listSecretServiceItems)),
      pool_(std::make_unique<brv::dispatch::WorkerPool>("KeychainSearch", 1)),
      alive_(std::make_shared<brv::keychain::Keychain*>(&keychain_)) {
    BRV_ASSERT(!prefix.empty(), "An empty string is not a valid prefix");
}

// Destroying alive_ makes the weak pointer in a pending search reply expire, so that reply deletes
// nothing.
BRVKeychainHelper::~BRVKeychainHelper() = default;

// Prefix "App" and server "example.test" give "App-example.test". Reading, saving and deleting
// must build the name the same way, or stored passwords would no longer be found.
std::string BRVKeychainHelper::serviceNameForServer(const std::string& server) const { return prefix_ + "-" + server; }

std::optional<std::string> BRVKeychainHelper::serviceNameForItem(const ItemAttributes& item) {
    const auto it = item.find(kServiceAttribute);
    if (it == item.end()) return std::nullopt;
    return it->second;
}

// The keychain's error is dropped here, so the answer gets an empty value and cannot tell a failed
// read from a missing password.
void BRVKeychainHelper::passwordForUser(const std::string& user, const std::string& server,
                                        PasswordAnswer answer) const {
    BRV_CHECK_ON_MAIN_QUEUE();
    keychain_.readPassword(serviceNameForServer(server), user, brv::dispatch::mainQueue(),
                           [answer = std::move(answer)](std::optional<std::string> secret, std::optional<brv::Error>) {
                               answer(std::move(secret));
                           });
}

void BRVKeychainHelper::savePassword(const std::string& password, const std::string& user, const std::string& server,
                                     SaveAnswer done) const {
    BRV_CHECK_ON_MAIN_QUEUE();
    keychain_.writePassword(serviceNameForServer(server), user, password, brv::dispatch::mainQueue(), std::move(done));
}

void BRVKeychainHelper::deletePasswordForUser(const std::string& user, const std::string& server) const {
    BRV_CHECK_ON_MAIN_QUEUE();
    // No completion is passed, so the caller does not learn the outcome.
    keychain_.deletePassword(serviceNameForServer(server), user, brv::dispatch::mainQueue(), nullptr);
}

void BRVKeychainHelper::deleteLegacyPasswords() const {
    BRV_CHECK_ON_MAIN_QUEUE();
    // Captures a copy of the lister and not the helper, so the worker thread does not depend on
    // the helper's members.
    auto search = [lister = lister_] {
        Listing listing;
        listing.found = lister(&listing.items, &listing.error);
        return listing;
    };
    // The search blocks, so it runs on the pool and only its result comes back to the main queue.
    brv::dispatch::postWithReply(*pool_, std::move(search), brv::dispatch::mainQueue(),
                                 [alive = std::weak_ptr<brv::keychain::Keychain*>(alive_)](const Listing& listing) {
                                     // Locking the token yields a pointer to the helper's keychain
                                     // pointer, hence the double dereference.
                                     if (auto keychain = alive.lock()) deleteLegacyItems(**keychain, listing);
                                 });
}

// Static, so it works from the keychain and listing alone. A failed search ends the clean-up
// without deleting anything; an incomplete item is merely skipped.
void BRVKeychainHelper::deleteLegacyItems(brv::keychain::Keychain& keychain, const Listing& listing) {
    if (!listing.found) {
        BRVLog("Failed to search keychain OSStatus == %s", listing.error.message().c_str());
        return;
    }
    for (const auto& item : listing.items) {
        const auto service = serviceNameForItem(item);
        const auto account = item.find(kAccountAttribute);
        if (!service || account == item.end()) {
            BRVLog("Failed to get attributes for a keychain item OSStatus == %s", "the item has no service or account");
            continue;
        }
        // rfind with position 0 tests the start of the name only, so items of other services are
        // left alone.
        if (service->rfind(kLegacyServicePrefix, 0) != 0) continue;
        BRVLog("Deleting keychain item %s", service->c_str());
        keychain.deletePassword(*service, account->second, brv::dispatch::mainQueue(), nullptr);
    }
}

bool BRVKeychainHelper::listSecretServiceItems(std::vector<ItemAttributes>* items, brv::Error* error) {
    GError* gerror = nullptr;
    GHashTable* none = g_hash_table_new(g_str_hash, g_str_equal);
    // The empty attribute table adds no filter beyond the schema, and SECRET_SEARCH_ALL asks for
    // every match where the default is one. Secrets are not loaded, as attributes are enough for
    // deletion. The call blocks its thread.
    GList* found = secret_password_searchv_sync(keychainItemSchema(), none, SECRET_SEARCH_ALL, nullptr, &gerror);
    g_hash_table_unref(none);
    if (gerror) {
        brv::assignError(
            error, brv::Error("BRVKeychainErrorDomain", gerror->code, std::string(gerror->message), std::nullopt));
        // Freed only after the code and message have been copied into the error.
        g_error_free(gerror);
        return false;
    }
    // A null list is a successful search without matches, and the loop then adds nothing.
    for (GList* l = found; l; l = l->next) {
        // Returns a table this function must release. The loop copies its keys and values into
        // strings first, so the item does not depend on it.
        GHashTable* attributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(l->data));
        ItemAttributes item;
        GHashTableIter iter;
        gpointer key = nullptr;
        gpointer value = nullptr;
        g_hash_table_iter_init(&iter, attributes);
        while (g_hash_table_iter_next(&iter, &key, &value))
            item.emplace(static_cast<const char*>(key), static_cast<const char*>(value));
        g_hash_table_unref(attributes);
        items->push_back(std::move(item));
    }
    // Releases the list together with the reference it holds on each item.
    g_list_free_full(found, g_object_unref);
    return true;
}

}  // namespace brivaro
