#include "tests/platform/keychain/KeychainContract.h"

#include <gtest/gtest.h>

namespace brv::test {

void checkKeychainContract(keychain::Keychain& keychain, const std::string& service) {
    const std::string other = service + ".other";
    Error error;

    // No item: nothing, and no error either.
    EXPECT_EQ(keychain.password(service, "A", &error), std::nullopt);
    EXPECT_EQ(error, Error());

    ASSERT_TRUE(keychain.setPassword(service, "A", "first secret", &error)) << error.message();
    ASSERT_TRUE(keychain.setPassword(service, "B", "b-secret", &error)) << error.message();
    EXPECT_EQ(keychain.password(service, "A", &error), "first secret");

    // Replacing keeps one item with the new secret.
    ASSERT_TRUE(keychain.setPassword(service, "A", "second secret \xC3\xA9=+/", &error)) << error.message();
    EXPECT_EQ(keychain.password(service, "A", &error), "second secret \xC3\xA9=+/");

    // The service is part of the name: the same account elsewhere is another item.
    EXPECT_EQ(keychain.password(other, "A", &error), std::nullopt);
    ASSERT_TRUE(keychain.setPassword(other, "A", "elsewhere", &error)) << error.message();
    EXPECT_EQ(keychain.password(service, "A", &error), "second secret \xC3\xA9=+/");

    // Deleting removes that item only; deleting it again still succeeds.
    ASSERT_TRUE(keychain.deletePassword(service, "A", &error)) << error.message();
    EXPECT_EQ(keychain.password(service, "A", &error), std::nullopt);
    EXPECT_EQ(keychain.password(service, "B", &error), "b-secret");
    EXPECT_EQ(keychain.password(other, "A", &error), "elsewhere");
    EXPECT_TRUE(keychain.deletePassword(service, "A", &error)) << error.message();
    EXPECT_TRUE(keychain.deletePassword(service, "never-written", &error)) << error.message();

    keychain.deletePassword(service, "B", nullptr);
    keychain.deletePassword(other, "A", nullptr);
}

void checkAsynchronousOrder(keychain::Keychain& keychain, const std::string& service,
                            const std::function<bool(const std::function<bool()>&)>& waitUntil) {
    std::vector<std::string> completions;
    auto record = [&](std::string name) {
        return [&completions, name](std::optional<Error> error) {
            completions.push_back(name + (error ? " failed: " + error->message() : ""));
        };
    };
    // Written, replaced, deleted and written again: only the last write may survive.
    keychain.setPasswordAsync(service, "X", "one", record("set one"));
    keychain.setPasswordAsync(service, "X", "two", record("set two"));
    keychain.deletePasswordAsync(service, "X", record("delete"));
    keychain.setPasswordAsync(service, "Y", "kept", record("set Y"));
    keychain.deletePasswordAsync(service, "Y", record("delete Y"));
    keychain.setPasswordAsync(service, "Y", "again", {});  // no completion wanted
    keychain.setPasswordAsync(service, "Z", "last", record("set Z"));

    ASSERT_TRUE(waitUntil([&] { return completions.size() == 6; })) << completions.size();
    EXPECT_EQ(completions, (std::vector<std::string>{"set one", "set two", "delete", "set Y", "delete Y", "set Z"}));
    Error error;
    EXPECT_EQ(keychain.password(service, "X", &error), std::nullopt);
    EXPECT_EQ(keychain.password(service, "Y", &error), "again");
    EXPECT_EQ(keychain.password(service, "Z", &error), "last");
    keychain.deletePassword(service, "Y", nullptr);
    keychain.deletePassword(service, "Z", nullptr);
}

}  // namespace brv::test
