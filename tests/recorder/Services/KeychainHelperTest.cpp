// Saved sign-ins in a real Secret Service: gnome-keyring with its files in a
// private folder, on the test's own session bus.
#include <gtest/gtest.h>

#include "keychain/MemoryKeychain.h"
#include "keychain/SecretServiceKeychain.h"
#include "recorder/Services/BRVKeychainHelper.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/support/EventLoop.h"
#include "tests/support/KeychainCalls.h"
#include "tests/support/PrivateKeyring.h"

using brivaro::BRVKeychainHelper;

namespace {

// The helper's answer to a read, waited for in the event loop.
std::optional<std::string> savedText(const BRVKeychainHelper& helper, const std::string& user,
                                     const std::string& server) {
    // The outer optional says whether the callback has run, the inner one is its answer, where
    // nullopt means no item. The shared pointer keeps this slot alive for a callback that comes
    // after the wait has given up.
    auto answer = std::make_shared<std::optional<std::optional<std::string>>>();
    helper.passwordForUser(user, server, [answer](std::optional<std::string> text) { *answer = std::move(text); });
    // Checked before the event loop runs, so a helper that called back directly would be caught
    // here.
    EXPECT_FALSE(answer->has_value()) << "answered inside the call";
    EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return answer->has_value(); }));
    // A wait that ends without an answer also returns nullopt, but the expectation above has
    // already failed the test by then.
    return answer->value_or(std::nullopt);
}

// Saves and waits for the outcome. Nullopt means success, and a missing answer becomes an error of
// its own, so a test that expects nullopt cannot pass because the callback did not come.
std::optional<brv::Error> save(const BRVKeychainHelper& helper, const std::string& text, const std::string& user,
                               const std::string& server) {
    auto answer = std::make_shared<std::optional<std::optional<brv::Error>>>();
    helper.savePassword(text, user, server, [answer](std::optional<brv::Error> error) { *answer = std::move(error); });
    if (!brv::test::runEventLoopUntil([&] { return answer->has_value(); }))
        return brv::Error("BRVTestDomain", 1, std::string("no answer"), std::nullopt);
    // The first star goes through the shared pointer, the second opens the outer optional, which
    // the finished wait has shown to be filled.
    return **answer;
}

class KeychainHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = keyring_.start();
        // Skipping in SetUp keeps the test body from running, so a machine without a usable
        // keyring reports a skip and not a failure.
        if (!why.empty()) GTEST_SKIP() << why;
    }

    // Declared before the keychain, so it is destroyed after it.
    brv::test::PrivateKeyring keyring_;
    brv::keychain::SecretServiceKeychain keychain_;
};

}  // namespace

TEST_F(KeychainHelperTest, SavesUpdatesReadsAndDeletesOneItemPerUserAndSite) {
    BRVKeychainHelper helper("Brivaro", &keychain_);
    EXPECT_EQ(helper.serviceNameForServer("site.example"), "Brivaro-site.example");
    EXPECT_EQ(savedText(helper, "ada", "site.example"), std::nullopt);

    ASSERT_EQ(save(helper, "[{\"Name\":\"first\"}]", "ada", "site.example"), std::nullopt);
    // Same user and site as the save before, so this one must replace the text. The save for
    // two.example then shows that the site is part of the key.
    ASSERT_EQ(save(helper, "[{\"Name\":\"second\"}]", "ada", "site.example"), std::nullopt);
    ASSERT_EQ(save(helper, "other", "ada", "two.example"), std::nullopt);
    EXPECT_EQ(savedText(helper, "ada", "site.example"), "[{\"Name\":\"second\"}]");
    // The item lives under the service and account the platform keychain names.
    EXPECT_EQ(brv::test::readNow(keychain_, "Brivaro-site.example", "ada").secret, "[{\"Name\":\"second\"}]");

    // A read started after the deletion sees it, without waiting for the deletion itself.
    helper.deletePasswordForUser("ada", "site.example");
    // Nothing waits between the deletion and this read, so it passes because the helper keeps the
    // two in order.
    EXPECT_EQ(savedText(helper, "ada", "site.example"), std::nullopt);
    EXPECT_EQ(savedText(helper, "ada", "two.example"), "other");

    std::vector<BRVKeychainHelper::ItemAttributes> items;
    ASSERT_TRUE(BRVKeychainHelper::listSecretServiceItems(&items, nullptr));
    std::size_t ours = 0;
    // The list is not narrowed to one service, so the items are counted by service name. One save
    // went to two.example, hence exactly one.
    for (const auto& item : items)
        if (BRVKeychainHelper::serviceNameForItem(item) == "Brivaro-two.example") ++ours;
    EXPECT_EQ(ours, 1u);
}

// Two of the four items belong to the earlier product. The other two must stay: one carries the
// present prefix, the other has the old name inside its service but not at the start.
TEST_F(KeychainHelperTest, TheLegacyCleanUpDeletesOnlyTheEarlierProductsItems) {
    for (const auto& [service, account] :
         std::vector<std::pair<std::string, std::string>>{{"Hollowmere-old.example", "ada"},
                                                          {"Hollowmere-old.example", "ben"},
                                                          {"Brivaro-site.example", "ada"},
                                                          {"NotHollowmere-x", "ada"}})
        ASSERT_EQ(brv::test::writeNow(keychain_, service, account, "secret"), std::nullopt);

    brv::test::LogCapture log;
    BRVKeychainHelper helper("Brivaro", &keychain_);
    helper.deleteLegacyPasswords();
    // The search runs on a worker; the deletions start when it has answered.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
        // The logged text names the service and not the account, so the items of ada and ben give
        // the same line and the count to wait for is 2.
        return log.count("Deleting keychain item Hollowmere-old.example") == 2u;
    })) << log.all();

    EXPECT_EQ(brv::test::readNow(keychain_, "Hollowmere-old.example", "ada").secret, std::nullopt);
    EXPECT_EQ(brv::test::readNow(keychain_, "Hollowmere-old.example", "ben").secret, std::nullopt);
    EXPECT_EQ(brv::test::readNow(keychain_, "Brivaro-site.example", "ada").secret, "secret");
    EXPECT_EQ(brv::test::readNow(keychain_, "NotHollowmere-x", "ada").secret, "secret");
}

TEST(KeychainHelper, AFailedSaveReportsItsErrorAndKeepsNothing) {
    brv::keychain::MemoryKeychain keychain;
    keychain.setFailure(brv::Error("BRVKeychainErrorDomain", 2, std::string("No Secret Service"), std::nullopt));
    // The third argument takes the place of the keychain search. This one succeeds and finds
    // nothing.
    BRVKeychainHelper helper("Brivaro", &keychain, [](auto*, brv::Error*) { return true; });
    const auto error = save(helper, "cookies", "ada", "site.example");
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->message().find("No Secret Service"), std::string::npos) << error->message();
    // The failure is lifted before the count, so zero also means that the refused text was not
    // kept back to be stored later.
    keychain.setFailure(std::nullopt);
    EXPECT_EQ(keychain.itemCount(), 0u);
}

TEST(KeychainHelper, ASearchFailureIsLoggedAndDeletesNothing) {
    brv::keychain::MemoryKeychain keychain;
    // An item the clean-up would delete if the search had worked, so its survival shows that the
    // failure stopped the deletion.
    keychain.store("Hollowmere-a", "ada", "x");
    brv::test::LogCapture log;
    BRVKeychainHelper helper("Brivaro", &keychain, [](auto*, brv::Error* error) {
        brv::assignError(error, brv::Error("BRVKeychainErrorDomain", 1, std::string("locked"), std::nullopt));
        return false;
    });
    helper.deleteLegacyPasswords();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !log.lines().empty(); }));
    // One more turn of the event loop gives a late deletion or a second log line the chance to
    // show up before the exact checks below.
    brv::test::processEvents();
    EXPECT_TRUE(keychain.contains("Hollowmere-a", "ada"));
    EXPECT_EQ(log.lines().size(), 1u);
    // Searching backwards from position 0 can match at the start of the line alone, which makes
    // this a test for a prefix.
    EXPECT_EQ(log.lines().at(0).rfind("Failed to search keychain OSStatus == ", 0), 0u) << log.all();
}

// The constructor is run in a child process that has to end with this message on stderr.
// GoogleTest runs suites whose name ends in DeathTest before the others, while fewer threads are
// about.
TEST(KeychainHelperDeathTest, AnEmptyPrefixIsAProgrammingError) {
    brv::keychain::MemoryKeychain keychain;
    EXPECT_DEATH(BRVKeychainHelper("", &keychain), "An empty string is not a valid prefix");
}
