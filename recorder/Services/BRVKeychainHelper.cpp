#include "recorder/Services/BRVKeychainHelper.h"

#include <libsecret/secret.h>

#include "Groundwork/BRVAssert.h"
#include "Groundwork/BRVLog.h"
#include "keychain/Keychain.h"

namespace brivaro {

using groundwork::BRVLog;

namespace {

constexpr const char* kLegacyServicePrefix = "Hollowmere-";
// Attribute names under which the platform keychain stores service and account.
constexpr const char* kServiceAttribute = "server";
constexpr const char* kAccountAttribute = "user";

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

BRVKeychainHelper::BRVKeychainHelper(const std::string& prefix, brv::keychain::Keychain* keychain, ItemLister lister)
    : prefix_(prefix),
      keychain_(keychain ? *keychain : brv::keychain::defaultKeychain()),
      lister_(lister ? std::move(lister) : ItemLister(&BRVKeychainHelper::listSecretServiceItems)) {
    BRV_ASSERT(!prefix.empty(), "An empty string is not a valid prefix");
}

std::string BRVKeychainHelper::serviceNameForServer(const std::string& server) const { return prefix_ + "-" + server; }

std::optional<std::string> BRVKeychainHelper::serviceNameForItem(const ItemAttributes& item) {
    const auto it = item.find(kServiceAttribute);
    if (it == item.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> BRVKeychainHelper::passwordForUser(const std::string& user,
                                                              const std::string& server) const {
    brv::Error error;
    return keychain_.password(serviceNameForServer(server), user, &error);
}

bool BRVKeychainHelper::savePassword(const std::string& password, const std::string& user, const std::string& server,
                                     brv::Error* error) const {
    return keychain_.setPassword(serviceNameForServer(server), user, password, error);
}

void BRVKeychainHelper::deletePasswordForUser(const std::string& user, const std::string& server) const {
    keychain_.deletePassword(serviceNameForServer(server), user, nullptr);
}

void BRVKeychainHelper::deleteLegacyPasswords() const {
    std::vector<ItemAttributes> items;
    brv::Error error;
    if (!lister_(&items, &error)) {
        BRVLog("Failed to search keychain OSStatus == %s", error.message().c_str());
        return;
    }
    for (const auto& item : items) {
        const auto service = serviceNameForItem(item);
        const auto account = item.find(kAccountAttribute);
        if (!service || account == item.end()) {
            BRVLog("Failed to get attributes for a keychain item OSStatus == %s", "the item has no service or account");
            continue;
        }
        if (service->rfind(kLegacyServicePrefix, 0) != 0) continue;
        BRVLog("Deleting keychain item %s", service->c_str());
        keychain_.deletePassword(*service, account->second, nullptr);
    }
}

bool BRVKeychainHelper::listSecretServiceItems(std::vector<ItemAttributes>* items, brv::Error* error) {
    GError* gerror = nullptr;
    GHashTable* none = g_hash_table_new(g_str_hash, g_str_equal);
    GList* found = secret_password_searchv_sync(keychainItemSchema(), none, SECRET_SEARCH_ALL, nullptr, &gerror);
    g_hash_table_unref(none);
    if (gerror) {
        brv::assignError(
            error, brv::Error("BRVKeychainErrorDomain", gerror->code, std::string(gerror->message), std::nullopt));
        g_error_free(gerror);
        return false;
    }
    for (GList* l = found; l; l = l->next) {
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
    g_list_free_full(found, g_object_unref);
    return true;
}

}  // namespace brivaro
