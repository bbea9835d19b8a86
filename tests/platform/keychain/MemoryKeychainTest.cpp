/*
 * Runs the in-memory keychain through the shared contract checks, then through what it adds for
 * tests: a queue of deferred operations and an injected failure. While deferral is on, started
 * operations pile up until runPendingOperations, and their completions then arrive through the
 * main queue.
 */
#include "keychain/MemoryKeychain.h"

#include <gtest/gtest.h>

#include "dispatch/Dispatch.h"
#include "tests/platform/keychain/KeychainContract.h"
#include "tests/support/EventLoop.h"
#include "tests/support/KeychainCalls.h"

using brv::Error;
using brv::keychain::MemoryKeychain;

TEST(MemoryKeychain, KeepsTheKeychainContract) {
    MemoryKeychain keychain;
    brv::test::checkKeychainContract(keychain, "com.brivaro.test");
    EXPECT_EQ(keychain.itemCount(), 0u);
}

TEST(MemoryKeychain, DeferredOperationsWaitInOrderUntilRun) {
    MemoryKeychain keychain;
    keychain.setDeferOperations(true);
    bool drained = false;
    brv::test::checkAsynchronousOrder(keychain, "s", [&](const std::function<bool()>& done) {
        brv::test::processEvents();
        EXPECT_FALSE(done()) << "a deferred operation completed before it was run";
        EXPECT_EQ(keychain.pendingOperationCount(), 9u);
        EXPECT_FALSE(keychain.contains("s", "X"));
        // Completions come through the caller's queue, so the event loop still has to turn before
        // done() can hold.
        keychain.runPendingOperations();
        keychain.setDeferOperations(false);
        drained = true;
        return brv::test::runEventLoopUntil(done);
    });
    EXPECT_TRUE(drained);

    // Once no longer deferred, an operation started while others still wait
    // queues behind them instead of overtaking them.
    keychain.setDeferOperations(true);
    keychain.writePassword("s", "K", "old", brv::dispatch::mainQueue(), {});
    keychain.setDeferOperations(false);
    // If this delete ran at once, the waiting write would store "old" after it and the last check
    // would find the item.
    keychain.deletePassword("s", "K", brv::dispatch::mainQueue(), {});
    EXPECT_EQ(keychain.pendingOperationCount(), 2u);
    keychain.runPendingOperations();
    EXPECT_FALSE(keychain.contains("s", "K"));
}

TEST(MemoryKeychain, AnInjectedFailureReachesEveryKindOfOperation) {
    MemoryKeychain keychain;
    // The item exists before the failure is set, so the empty read below comes from the failure
    // and not from a missing item.
    keychain.store("s", "a", "secret");
    const Error locked("BRVKeychainErrorDomain", 5, std::string("locked"), std::nullopt);
    keychain.setFailure(locked);

    EXPECT_EQ(brv::test::writeNow(keychain, "s", "b", "x"), locked);
    const auto read = brv::test::readNow(keychain, "s", "a");
    EXPECT_EQ(read.error, locked);
    EXPECT_EQ(read.secret, std::nullopt);
    EXPECT_EQ(brv::test::deleteNow(keychain, "s", "a"), locked);
    EXPECT_FALSE(keychain.contains("s", "b"));

    keychain.setFailure(std::nullopt);
    // The secret is still there, which also shows that the failed delete removed nothing.
    EXPECT_EQ(brv::test::readNow(keychain, "s", "a").secret, "secret");
}
