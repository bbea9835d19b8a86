/*
 * Exercises the token store against an in-memory keychain whose operations can be held back or
 * made to fail. The store answers token() from its own memory, while writes, removals and reads go
 * to the keychain and report back through the main queue. A test therefore acts on the store, runs
 * pending keychain operations if it deferred them, and drains the main queue before it looks at a
 * callback's result. Log lines are collected throughout, and after each test of the fixture they
 * are searched for the token.
 */
#include "brivarod/TokenStore.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "keychain/MemoryKeychain.h"
#include "tests/brivarod/support/DrainMainQueue.h"

using brivarod::TokenStore;
using brv::Error;
using brv::keychain::MemoryKeychain;

namespace {

const std::string kGuid = "0D6C0E1A-5B7E-4F3C-9A41-2B8E7C6D5F10";
const std::string kLogUploaderId = "7A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";
// The value that TearDown looks for in the log; a test that stores some other token is not covered
// by that search.
const std::string kToken = "C3F1A9D2E8B7465F0A1B2C3D4E5F60718293A4B5C6D7E8F9";

// Collects log messages in memory and marks those of level Error with "error: ", so one string
// comparison checks both level and text. The other arguments are dropped.
struct LogLines : brv::log::SystemLogBackend {
    std::mutex mutex;
    std::vector<std::string> lines;
    void write(brv::log::Level level, const std::string&, const std::string&, const std::string&,
               const std::string& message) override {
        std::lock_guard lock(mutex);
        lines.push_back((level == brv::log::Level::Error ? "error: " : "") + message);
    }
};

// The members' order matters: the store is built on the keychain, so the keychain is declared
// first and destroyed last of the two.
class TokenStoreTest : public ::testing::Test {
protected:
    void SetUp() override { brv::log::setSystemLogBackend(log_); }
    void TearDown() override {
        // The backend is shared by the whole process, so it is taken out before the next test
        // installs its own. The fixture still holds log_, so the lines remain readable below.
        brv::log::setSystemLogBackend(nullptr);
        for (const auto& line : log_->lines) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    }

    // Reads the accounts into `store` and waits for the keychain's answers.
    static void readBack(TokenStore& store, const std::vector<std::string>& accounts) {
        // The callback captures this local by reference, so the queue is drained before the
        // function returns.
        bool read = false;
        store.readTokens(accounts, [&] { read = true; });
        EXPECT_FALSE(read) << "answered inside the call";
        brivarod::test::drainMainQueue();
        EXPECT_TRUE(read);
    }

    std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
    MemoryKeychain keychain_;
    TokenStore store_{keychain_};
};

}  // namespace

// An item is found by service and account together, so a change to either name would leave tokens
// already stored out of reach.
TEST_F(TokenStoreTest, ItemsAreNamedByTheDaemonsBusNameAndTheAccount) {
    EXPECT_EQ(TokenStore::service(), "com.brivaro.brivarod");
    store_.set(kGuid, kToken);
    store_.set(kLogUploaderId, "log token");
    EXPECT_EQ(keychain_.storedSecret("com.brivaro.brivarod", kGuid), kToken);
    EXPECT_EQ(keychain_.storedSecret("com.brivaro.brivarod", kLogUploaderId), "log token");
    EXPECT_EQ(keychain_.itemCount(), 2u);
}

TEST_F(TokenStoreTest, ATokenOutlivesTheProcessAndARemovalToo) {
    store_.set(kGuid, kToken);
    store_.set(kLogUploaderId, "log token");
    store_.remove(kLogUploaderId);

    // A second store on the same keychain plays the restarted process: its memory starts empty,
    // and it knows only what readTokens() brings in.
    TokenStore afterRestart(keychain_);
    EXPECT_EQ(afterRestart.token(kGuid), std::nullopt) << "known before it was read";
    readBack(afterRestart, {kGuid, kLogUploaderId, "never-stored"});
    EXPECT_EQ(afterRestart.token(kGuid), kToken);
    EXPECT_EQ(afterRestart.token(kLogUploaderId), std::nullopt);
    EXPECT_EQ(afterRestart.token("never-stored"), std::nullopt);
    EXPECT_TRUE(log_->lines.empty()) << "a missing item is not an error";
}

TEST_F(TokenStoreTest, SetAndRemoveDoNotWaitAndThisProcessSeesThemAtOnce) {
    // From here the keychain only queues operations, so what token() returns can come from nowhere
    // but the store's memory.
    keychain_.setDeferOperations(true);
    store_.set(kGuid, kToken);
    EXPECT_EQ(keychain_.itemCount(), 0u) << "the write was waited for";
    EXPECT_EQ(store_.token(kGuid), kToken);

    // Replaced, then removed, while the first write is still on its way.
    store_.set(kGuid, "second");
    EXPECT_EQ(store_.token(kGuid), "second");
    store_.remove(kGuid);
    EXPECT_EQ(store_.token(kGuid), std::nullopt);

    // Write, write and removal now run; an item left over would mean they did not take effect in
    // the order they were made.
    keychain_.runPendingOperations();
    EXPECT_FALSE(keychain_.contains(TokenStore::service(), kGuid)) << "the removal was overtaken by a write";
}

TEST_F(TokenStoreTest, AnEmptyTokenRemovesTheItem) {
    store_.set(kGuid, kToken);
    store_.set(kGuid, "");
    EXPECT_EQ(store_.token(kGuid), std::nullopt);
    EXPECT_EQ(keychain_.itemCount(), 0u);
}

TEST_F(TokenStoreTest, ReadsTheKeychainOnceAndThenAnswersFromMemory) {
    // Put straight into the keychain, past the store, so the first token can only come from a
    // read.
    keychain_.store(TokenStore::service(), kGuid, kToken);
    readBack(store_, {kGuid});
    EXPECT_EQ(store_.token(kGuid), kToken);
    // A locked keychain no longer matters for a token already read, nor is it asked again.
    keychain_.setFailure(Error("BRVKeychainErrorDomain", 5, std::string("locked"), std::nullopt));
    // With the failure set, asking the keychain again would log an error; the empty log below
    // shows that it was not asked. The callback still has to come.
    readBack(store_, {kGuid});
    EXPECT_EQ(store_.token(kGuid), kToken);
    EXPECT_TRUE(log_->lines.empty());
}

// A write started while a read of the same account is on its way is what
// this process holds, whatever the read answers.
TEST_F(TokenStoreTest, AWriteDuringAReadWins) {
    keychain_.store(TokenStore::service(), kGuid, "old");
    keychain_.setDeferOperations(true);
    bool read = false;
    store_.readTokens({kGuid}, [&] { read = true; });
    // The read was queued first and finds "old". Its answer arrives after this write and must not
    // replace the newer token in memory.
    store_.set(kGuid, kToken);
    keychain_.runPendingOperations();
    brivarod::test::drainMainQueue();
    EXPECT_TRUE(read);
    EXPECT_EQ(store_.token(kGuid), kToken);
    EXPECT_EQ(keychain_.storedSecret(TokenStore::service(), kGuid), kToken);
}

// A keychain failure costs only persistence: the token just set stays usable in this process. A
// failed read still calls back, as readBack() expects, but leaves the account unread instead of
// recording it as missing.
TEST_F(TokenStoreTest, KeychainFailuresAreLoggedWithoutTheTokenAndTheProcessKeepsItsToken) {
    keychain_.setFailure(
        Error("BRVKeychainErrorDomain", 6, std::string("No keychain service available"), std::nullopt));
    store_.set(kGuid, kToken);
    EXPECT_EQ(store_.token(kGuid), kToken);
    readBack(store_, {kLogUploaderId});
    EXPECT_EQ(store_.token(kLogUploaderId), std::nullopt);
    store_.remove(kGuid);
    brivarod::test::drainMainQueue();

    EXPECT_EQ(log_->lines,
              (std::vector<std::string>{
                  "error: Could not store the upload token for: " + kGuid + ", No keychain service available",
                  "error: Could not read the upload token for: " + kLogUploaderId + ", No keychain service available",
                  "error: Could not delete the upload token for: " + kGuid + ", No keychain service available"}));

    // A read that failed is tried again once the keychain answers.
    keychain_.setFailure(std::nullopt);
    keychain_.store(TokenStore::service(), kLogUploaderId, "log token");
    readBack(store_, {kLogUploaderId});
    EXPECT_EQ(store_.token(kLogUploaderId), "log token");
}

TEST_F(TokenStoreTest, ACompletionAfterTheStoreIsGoneIsHarmless) {
    keychain_.setDeferOperations(true);
    keychain_.setFailure(Error("BRVKeychainErrorDomain", 6, std::string("gone"), std::nullopt));
    // Declared outside the inner scope because the callback sets it after the store has been
    // destroyed.
    bool read = false;
    {
        TokenStore shortLived(keychain_);
        shortLived.set(kGuid, kToken);
        shortLived.readTokens({kLogUploaderId}, [&] { read = true; });
    }
    keychain_.runPendingOperations();
    brivarod::test::drainMainQueue();
    // One line for the failed write and one for the failed read: both completions run and log
    // although their store no longer exists.
    EXPECT_EQ(log_->lines.size(), 2u);
    EXPECT_TRUE(read);
}

// Whoever asks may be inside a handler of its own, so the answer never comes
// inside whenStored(): it comes in a later turn when nothing is under way, and
// when the keychain answers otherwise, with the failure of the round.
TEST_F(TokenStoreTest, WhenStoredAnswersInALaterTurnWithTheRoundsFailure) {
    const Error refused("KeychainTest", 5, std::string("The keychain refused"), std::nullopt);
    struct Case {
        const char* name;
        // Brings a fresh store and keychain into the state in which whenStored() is then asked.
        std::function<void(TokenStore&, MemoryKeychain&)> before;
        bool onItsWay;  // the keychain has not answered yet
        bool fails;
    };
    const std::vector<Case> cases = {
        {"nothing written", [](TokenStore&, MemoryKeychain&) {}, false, false},
        {"a write that ended", [](TokenStore& s, MemoryKeychain&) { s.set(kGuid, kToken); }, false, false},
        {"a write that failed",
         [&](TokenStore& s, MemoryKeychain& k) {
             k.setFailure(refused);
             s.set(kGuid, kToken);
             // Cleared again before whenStored() is called, so the failure it reports has to be
             // remembered from the write.
             k.setFailure(std::nullopt);
         },
         false, true},
        {"a write on its way",
         [](TokenStore& s, MemoryKeychain& k) {
             k.setDeferOperations(true);
             s.set(kGuid, kToken);
         },
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, so a deferral or failure set by one does not reach the next.
        MemoryKeychain keychain;
        TokenStore store(keychain);
        c.before(store, keychain);
        // Two levels: the outer optional says whether the callback came, the inner one whether it
        // brought a failure. An answer without a failure is thus an engaged outer around an empty
        // inner.
        std::optional<std::optional<Error>> answer;
        store.whenStored(kGuid, [&](std::optional<Error> failure) { answer = std::move(failure); });
        EXPECT_FALSE(answer) << "answered inside the call";
        brivarod::test::drainMainQueue();
        // Draining alone must not produce an answer while the keychain still holds the write; it
        // comes only after the operation has run and the queue is drained once more.
        if (c.onItsWay) {
            EXPECT_FALSE(answer) << "answered before the keychain";
            keychain.runPendingOperations();
            brivarod::test::drainMainQueue();
        }
        // ASSERT, because the next line dereferences the answer.
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->has_value(), c.fails);
    }
}
