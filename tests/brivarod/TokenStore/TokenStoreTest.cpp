#include "TokenStore.h"

#include <gtest/gtest.h>

#include <mutex>

#include "keychain/MemoryKeychain.h"

using brivarod::TokenStore;
using brv::Error;
using brv::keychain::MemoryKeychain;

namespace {

const std::string kGuid = "0D6C0E1A-5B7E-4F3C-9A41-2B8E7C6D5F10";
const std::string kLogUploaderId = "7A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";
const std::string kToken = "C3F1A9D2E8B7465F0A1B2C3D4E5F60718293A4B5C6D7E8F9";

struct LogLines : brv::log::SystemLogBackend {
    std::mutex mutex;
    std::vector<std::string> lines;
    void write(brv::log::Level level, const std::string&, const std::string&, const std::string&,
               const std::string& message) override {
        std::lock_guard lock(mutex);
        lines.push_back((level == brv::log::Level::Error ? "error: " : "") + message);
    }
};

class TokenStoreTest : public ::testing::Test {
protected:
    void SetUp() override { brv::log::setSystemLogBackend(log_); }
    void TearDown() override {
        brv::log::setSystemLogBackend(nullptr);
        for (const auto& line : log_->lines) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    }

    std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
    MemoryKeychain keychain_;
    TokenStore store_{keychain_};
};

}  // namespace

TEST_F(TokenStoreTest, ItemsAreNamedByTheDaemonsBusNameAndTheAccount) {
    EXPECT_EQ(TokenStore::service(), "com.brivaro.brivarod");
    store_.set(kGuid, kToken);
    store_.set(kLogUploaderId, "log token");
    EXPECT_EQ(keychain_.password("com.brivaro.brivarod", kGuid, nullptr), kToken);
    EXPECT_EQ(keychain_.password("com.brivaro.brivarod", kLogUploaderId, nullptr), "log token");
    EXPECT_EQ(keychain_.itemCount(), 2u);
}

TEST_F(TokenStoreTest, ATokenOutlivesTheProcessAndARemovalToo) {
    store_.set(kGuid, kToken);
    store_.set(kLogUploaderId, "log token");
    store_.remove(kLogUploaderId);

    TokenStore afterRestart(keychain_);
    EXPECT_EQ(afterRestart.token(kGuid), kToken);
    EXPECT_EQ(afterRestart.token(kLogUploaderId), std::nullopt);
    EXPECT_EQ(afterRestart.token("never-stored"), std::nullopt);
    EXPECT_TRUE(log_->lines.empty()) << "a missing item is not an error";
}

TEST_F(TokenStoreTest, SetAndRemoveDoNotWaitAndThisProcessSeesThemAtOnce) {
    keychain_.setDeferAsyncOperations(true);
    store_.set(kGuid, kToken);
    EXPECT_EQ(keychain_.itemCount(), 0u) << "the write was waited for";
    EXPECT_EQ(store_.token(kGuid), kToken);

    // Replaced, then removed, while the first write is still on its way.
    store_.set(kGuid, "second");
    EXPECT_EQ(store_.token(kGuid), "second");
    store_.remove(kGuid);
    EXPECT_EQ(store_.token(kGuid), std::nullopt);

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
    ASSERT_TRUE(keychain_.setPassword(TokenStore::service(), kGuid, kToken, nullptr));
    EXPECT_EQ(store_.token(kGuid), kToken);
    // A locked keychain no longer matters for a token already read.
    keychain_.setFailure(Error("BRVKeychainErrorDomain", 5, std::string("locked"), std::nullopt));
    EXPECT_EQ(store_.token(kGuid), kToken);
}

TEST_F(TokenStoreTest, KeychainFailuresAreLoggedWithoutTheTokenAndTheProcessKeepsItsToken) {
    keychain_.setFailure(
        Error("BRVKeychainErrorDomain", 6, std::string("No keychain service available"), std::nullopt));
    store_.set(kGuid, kToken);
    EXPECT_EQ(store_.token(kGuid), kToken);
    EXPECT_EQ(store_.token(kLogUploaderId), std::nullopt);
    store_.remove(kGuid);

    EXPECT_EQ(log_->lines,
              (std::vector<std::string>{
                  "error: Could not store the upload token for: " + kGuid + ", No keychain service available",
                  "error: Could not read the upload token for: " + kLogUploaderId + ", No keychain service available",
                  "error: Could not delete the upload token for: " + kGuid + ", No keychain service available"}));

    // A read that failed is tried again once the keychain answers.
    keychain_.setFailure(std::nullopt);
    ASSERT_TRUE(keychain_.setPassword(TokenStore::service(), kLogUploaderId, "log token", nullptr));
    EXPECT_EQ(store_.token(kLogUploaderId), "log token");
}

TEST_F(TokenStoreTest, ACompletionAfterTheStoreIsGoneIsHarmless) {
    keychain_.setDeferAsyncOperations(true);
    keychain_.setFailure(Error("BRVKeychainErrorDomain", 6, std::string("gone"), std::nullopt));
    {
        TokenStore shortLived(keychain_);
        shortLived.set(kGuid, kToken);
    }
    keychain_.runPendingOperations();
    EXPECT_EQ(log_->lines.size(), 1u);
}
