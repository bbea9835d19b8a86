// Saved sign-ins in a real Secret Service: gnome-keyring with its files in a
// private folder, on the test's own session bus.
#include <gtest/gtest.h>

#include "keychain/MemoryKeychain.h"
#include "keychain/SecretServiceKeychain.h"
#include "recorder/Services/BRVKeychainHelper.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/support/PrivateKeyring.h"

using brivaro::BRVKeychainHelper;

namespace {

class KeychainHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = keyring_.start();
        if (!why.empty()) GTEST_SKIP() << why;
    }

    brv::test::PrivateKeyring keyring_;
    brv::keychain::SecretServiceKeychain keychain_;
};

}  // namespace

TEST_F(KeychainHelperTest, SavesUpdatesReadsAndDeletesOneItemPerUserAndSite) {
    BRVKeychainHelper helper("Brivaro", &keychain_);
    EXPECT_EQ(helper.serviceNameForServer("site.example"), "Brivaro-site.example");
    EXPECT_EQ(helper.passwordForUser("ada", "site.example"), std::nullopt);

    ASSERT_TRUE(helper.savePassword("[{\"Name\":\"first\"}]", "ada", "site.example"));
    ASSERT_TRUE(helper.savePassword("[{\"Name\":\"second\"}]", "ada", "site.example"));
    ASSERT_TRUE(helper.savePassword("other", "ada", "two.example"));
    EXPECT_EQ(helper.passwordForUser("ada", "site.example"), "[{\"Name\":\"second\"}]");
    // The item lives under the service and account the platform keychain names.
    EXPECT_EQ(keychain_.password("Brivaro-site.example", "ada", nullptr), "[{\"Name\":\"second\"}]");

    helper.deletePasswordForUser("ada", "site.example");
    EXPECT_EQ(helper.passwordForUser("ada", "site.example"), std::nullopt);
    EXPECT_EQ(helper.passwordForUser("ada", "two.example"), "other");

    std::vector<BRVKeychainHelper::ItemAttributes> items;
    ASSERT_TRUE(BRVKeychainHelper::listSecretServiceItems(&items, nullptr));
    std::size_t ours = 0;
    for (const auto& item : items)
        if (BRVKeychainHelper::serviceNameForItem(item) == "Brivaro-two.example") ++ours;
    EXPECT_EQ(ours, 1u);
}

TEST_F(KeychainHelperTest, TheLegacyCleanUpDeletesOnlyTheEarlierProductsItems) {
    for (const auto& [service, account] :
         std::vector<std::pair<std::string, std::string>>{{"Hollowmere-old.example", "ada"},
                                                          {"Hollowmere-old.example", "ben"},
                                                          {"Brivaro-site.example", "ada"},
                                                          {"NotHollowmere-x", "ada"}})
        ASSERT_TRUE(keychain_.setPassword(service, account, "secret", nullptr));

    brv::test::LogCapture log;
    BRVKeychainHelper("Brivaro", &keychain_).deleteLegacyPasswords();

    EXPECT_EQ(keychain_.password("Hollowmere-old.example", "ada", nullptr), std::nullopt);
    EXPECT_EQ(keychain_.password("Hollowmere-old.example", "ben", nullptr), std::nullopt);
    EXPECT_EQ(keychain_.password("Brivaro-site.example", "ada", nullptr), "secret");
    EXPECT_EQ(keychain_.password("NotHollowmere-x", "ada", nullptr), "secret");
    EXPECT_EQ(log.count("Deleting keychain item Hollowmere-old.example"), 2u) << log.all();
}

TEST(KeychainHelper, AFailedSaveReportsItsErrorAndKeepsNothing) {
    brv::keychain::MemoryKeychain keychain;
    keychain.setFailure(brv::Error("BRVKeychainErrorDomain", 2, std::string("No Secret Service"), std::nullopt));
    std::vector<BRVKeychainHelper::ItemAttributes> none;
    BRVKeychainHelper helper("Brivaro", &keychain, [](auto* items, brv::Error*) { return true; });
    brv::Error error;
    EXPECT_FALSE(helper.savePassword("cookies", "ada", "site.example", &error));
    EXPECT_EQ(error.message().find("No Secret Service") != std::string::npos, true) << error.message();
    keychain.setFailure(std::nullopt);
    EXPECT_EQ(keychain.itemCount(), 0u);
}

TEST(KeychainHelper, ASearchFailureIsLoggedAndDeletesNothing) {
    brv::keychain::MemoryKeychain keychain;
    keychain.setPassword("Hollowmere-a", "ada", "x", nullptr);
    brv::test::LogCapture log;
    BRVKeychainHelper helper("Brivaro", &keychain, [](auto*, brv::Error* error) {
        brv::assignError(error, brv::Error("BRVKeychainErrorDomain", 1, std::string("locked"), std::nullopt));
        return false;
    });
    helper.deleteLegacyPasswords();
    EXPECT_TRUE(keychain.contains("Hollowmere-a", "ada"));
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines().at(0).rfind("Failed to search keychain OSStatus == ", 0), 0u) << log.all();
}

TEST(KeychainHelperDeathTest, AnEmptyPrefixIsAProgrammingError) {
    brv::keychain::MemoryKeychain keychain;
    EXPECT_DEATH(BRVKeychainHelper("", &keychain), "An empty string is not a valid prefix");
}
