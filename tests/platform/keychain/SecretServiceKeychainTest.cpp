#include "keychain/SecretServiceKeychain.h"

#include <gtest/gtest.h>

#include <QThread>

#include "tests/platform/keychain/KeychainContract.h"
#include "tests/support/EventLoop.h"
#include "tests/support/PrivateKeyring.h"

using brv::Error;
using brv::keychain::SecretServiceKeychain;

namespace {

// gnome-keyring with its files in a private folder, unlocked with an empty
// password, on the test's own session bus.
class SecretServiceKeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = keyring_.start();
        if (!why.empty()) GTEST_SKIP() << why;
    }

    brv::test::PrivateKeyring keyring_;
    SecretServiceKeychain keychain_;
};

}  // namespace

TEST_F(SecretServiceKeychainTest, KeepsTheKeychainContract) {
    brv::test::checkKeychainContract(keychain_, "com.brivaro.test");
}

TEST_F(SecretServiceKeychainTest, AsynchronousOperationsTakeEffectInOrder) {
    brv::test::checkAsynchronousOrder(keychain_, "com.brivaro.test", [](const std::function<bool()>& done) {
        return brv::test::runEventLoopUntil(done);
    });
}

TEST_F(SecretServiceKeychainTest, ItemsLiveInTheServiceNotInTheObject) {
    ASSERT_TRUE(keychain_.setPassword("com.brivaro.test", "shared", "token", nullptr));
    SecretServiceKeychain another;
    EXPECT_EQ(another.password("com.brivaro.test", "shared", nullptr), "token");
    EXPECT_TRUE(another.deletePassword("com.brivaro.test", "shared", nullptr));
    EXPECT_EQ(keychain_.password("com.brivaro.test", "shared", nullptr), std::nullopt);
}

// Needs no Secret Service: the refusal comes before any job starts.
TEST(SecretServiceKeychain, RefusesCallsFromOtherThreads) {
    SecretServiceKeychain keychain_;
    Error error;
    std::optional<Error> asyncError;
    bool wrote = true;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        wrote = keychain_.setPassword("com.brivaro.test", "t", "x", &error);
        keychain_.deletePasswordAsync("com.brivaro.test", "t", [&](std::optional<Error> e) { asyncError = e; });
    }));
    thread->start();
    thread->wait();
    EXPECT_FALSE(wrote);
    EXPECT_EQ(error.code(), brv::keychain::kKeychainErrorNotOnMainThread);
    ASSERT_TRUE(asyncError.has_value());
    EXPECT_EQ(asyncError->code(), brv::keychain::kKeychainErrorNotOnMainThread);
}
