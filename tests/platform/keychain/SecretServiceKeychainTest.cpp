/*
 * Runs the Secret Service keychain against a real keyring daemon that the fixture starts for the
 * test, and skips when that daemon cannot start. The shared contract and ordering checks come
 * first; the rest shows that items outlive the object that wrote them and that completions return
 * to the queue named in the call.
 */
#include "keychain/SecretServiceKeychain.h"

#include <gtest/gtest.h>

#include <atomic>

#include "dispatch/Dispatch.h"
#include "tests/platform/keychain/KeychainContract.h"
#include "tests/support/EventLoop.h"
#include "tests/support/KeychainCalls.h"
#include "tests/support/PrivateKeyring.h"

using brv::Error;
using brv::keychain::SecretServiceKeychain;

namespace {

// gnome-keyring with its files in a private folder, unlocked with an empty
// password, on the test's own session bus.
class SecretServiceKeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // start() returns an empty string on success, otherwise the reason, which becomes the skip
        // message.
        const std::string why = keyring_.start();
        if (!why.empty()) GTEST_SKIP() << why;
    }

    // Declared before the keychain, so it is destroyed after it and the daemon outlives its
    // client.
    brv::test::PrivateKeyring keyring_;
    SecretServiceKeychain keychain_;
};

}  // namespace

TEST_F(SecretServiceKeychainTest, KeepsTheKeychainContract) {
    brv::test::checkKeychainContract(keychain_, "com.brivaro.test");
}

TEST_F(SecretServiceKeychainTest, OperationsTakeEffectInOrder) {
    brv::test::checkAsynchronousOrder(keychain_, "com.brivaro.test", [](const std::function<bool()>& done) {
        return brv::test::runEventLoopUntil(done);
    });
}

TEST_F(SecretServiceKeychainTest, ItemsLiveInTheServiceNotInTheObject) {
    ASSERT_EQ(brv::test::writeNow(keychain_, "com.brivaro.test", "shared", "token"), std::nullopt);
    SecretServiceKeychain another;
    EXPECT_EQ(brv::test::readNow(another, "com.brivaro.test", "shared").secret, "token");
    EXPECT_EQ(brv::test::deleteNow(another, "com.brivaro.test", "shared"), std::nullopt);
    EXPECT_EQ(brv::test::readNow(keychain_, "com.brivaro.test", "shared").secret, std::nullopt);
}

// A caller on a queue of its own: the D-Bus conversation runs on the main
// queue, and the answer comes back to the caller's queue.
TEST_F(SecretServiceKeychainTest, AnOperationFromAnotherQueueIsAnsweredOnThatQueue) {
    brv::dispatch::SerialQueue worker("keychain-caller");
    std::atomic<int> answeredOnCaller{0};
    std::atomic<bool> done{false};
    std::optional<std::string> secret;
    worker.async([&] {
        keychain_.writePassword("com.brivaro.test", "w", "from a worker", worker, [&](std::optional<Error> error) {
            EXPECT_EQ(error, std::nullopt);
            if (worker.isCurrent()) ++answeredOnCaller;
            keychain_.readPassword("com.brivaro.test", "w", worker,
                                   [&](std::optional<std::string> value, std::optional<Error> readError) {
                                       EXPECT_EQ(readError, std::nullopt);
                                       if (worker.isCurrent()) ++answeredOnCaller;
                                       secret = std::move(value);
                                       // Set last: the atomic store makes the secret written above
                                       // visible to the main thread once it reads true.
                                       done = true;
                                   });
        });
    });
    // The main thread has to keep turning its event loop here, because the D-Bus conversation runs
    // on it; blocking would stall both operations.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return done.load(); }));
    // done is set inside the completion, so this empty block waits for that completion to return
    // before its captured locals are read and destroyed.
    worker.sync([] {});
    EXPECT_EQ(answeredOnCaller.load(), 2);
    EXPECT_EQ(secret, "from a worker");
    EXPECT_EQ(brv::test::deleteNow(keychain_, "com.brivaro.test", "w"), std::nullopt);
}
