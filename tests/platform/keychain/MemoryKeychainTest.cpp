#include "keychain/MemoryKeychain.h"

#include <gtest/gtest.h>

#include "tests/platform/keychain/KeychainContract.h"

using brv::Error;
using brv::keychain::MemoryKeychain;

TEST(MemoryKeychain, KeepsTheKeychainContract) {
    MemoryKeychain keychain;
    brv::test::checkKeychainContract(keychain, "com.brivaro.test");
    EXPECT_EQ(keychain.itemCount(), 0u);
}

TEST(MemoryKeychain, DeferredOperationsWaitInOrderUntilRun) {
    MemoryKeychain keychain;
    keychain.setDeferAsyncOperations(true);
    bool drained = false;
    brv::test::checkAsynchronousOrder(keychain, "s", [&](const std::function<bool()>& done) {
        EXPECT_FALSE(done()) << "a deferred operation completed before it was run";
        EXPECT_EQ(keychain.pendingOperationCount(), 7u);
        EXPECT_FALSE(keychain.contains("s", "X"));
        keychain.runPendingOperations();
        drained = true;
        return done();
    });
    EXPECT_TRUE(drained);

    // Once no longer deferred, an operation started while others still wait
    // queues behind them instead of overtaking them.
    keychain.setPasswordAsync("s", "K", "old", {});
    keychain.setDeferAsyncOperations(false);
    keychain.deletePasswordAsync("s", "K", {});
    EXPECT_EQ(keychain.pendingOperationCount(), 2u);
    keychain.runPendingOperations();
    EXPECT_FALSE(keychain.contains("s", "K"));
}

TEST(MemoryKeychain, AnInjectedFailureReachesEveryKindOfCall) {
    MemoryKeychain keychain;
    ASSERT_TRUE(keychain.setPassword("s", "a", "secret", nullptr));
    const Error locked("BRVKeychainErrorDomain", 5, std::string("locked"), std::nullopt);
    keychain.setFailure(locked);

    Error error;
    EXPECT_FALSE(keychain.setPassword("s", "b", "x", &error));
    EXPECT_EQ(error, locked);
    error = {};
    EXPECT_EQ(keychain.password("s", "a", &error), std::nullopt);
    EXPECT_EQ(error, locked);
    error = {};
    EXPECT_FALSE(keychain.deletePassword("s", "a", &error));
    EXPECT_EQ(error, locked);
    std::optional<Error> asyncError;
    keychain.deletePasswordAsync("s", "a", [&](std::optional<Error> e) { asyncError = e; });
    EXPECT_EQ(asyncError, locked);

    keychain.setFailure(std::nullopt);
    EXPECT_EQ(keychain.password("s", "a", nullptr), "secret");
}
