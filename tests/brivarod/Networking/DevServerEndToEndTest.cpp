// The daemon's networking against a whole devserver with its store: a direct
// upload and a multipart upload end byte-identical in the store, the sign-in
// cookie never reaches the store, and a refused completion is a failure.

#include <gtest/gtest.h>

#include <fstream>

#include "brivarod/Networking/Services/ContentStore.h"
#include "brivarod/Networking/Services/UploadService.h"
#include "devserver/Services.h"
#include "devserver/core/DevServerHarness.h"
#include "tests/brivarod/Networking/NetworkTestSupport.h"
#include "tests/brivarod/support/UploadDevServer.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestFiles.h"

namespace brivarod::test {
namespace {

using brv::test::md5Hex;
using brv::test::patternedBytes;

// Used as the first segment of every object key the tests look up, so expectStored asks the store
// for kDelivery, a slash and the file's name.
const std::string& kDelivery = kDevServerDelivery;
constexpr std::uint64_t kPartSize = 5242880;

// Returns by value because successOf gives a reference into its argument, and callers pass the
// temporary that wait() returns. When there was no success, successOf records a test failure and
// this returns a default-constructed T, so the test runs on with an empty value.
template <class T>
T valueOf(const std::optional<NetworkResult<T>>& result) {
    return successOf(result).value;
}

class DevServerEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = startUploadDevServer(dir_.path());
        ASSERT_TRUE(server_->ok()) << server_->error();
        // Has to happen before the first request, because the server's certificate is checked
        // against this authority.
        brv::http::setDefaultCaBundlePath(server_->caPath());

        std::optional<devserver::User> ada = server_->server().accounts().findUser("ada");
        ASSERT_TRUE(ada);
        hostname_ = server_->baseUrl().substr(std::string("https://").size());
        session_ = UrlSession::make({}, clock_);
        // The domain carries no port because cookies are matched by host alone. The last field
        // limits the cookie to https.
        session_->configuration().cookieStorage->setCookie(
            {".ASPXAUTH", server_->server().accounts().issueToken(*ada), "127.0.0.1", "/", true});
    }
    // Also runs after a fatal failure in SetUp, when session_ may still be null.
    void TearDown() override {
        // Nothing of the session's runs on once the clock goes.
        if (session_) session_->invalidateAndCancel();
        // Keeps a later test from inheriting this server's authority.
        brv::http::setDefaultCaBundlePath(std::nullopt);
    }

    std::string writeFile(const std::string& name, const std::string& bytes) {
        // The temporary stream is closed at the end of the next statement, so the file is complete
        // before its path is returned. Binary mode keeps the bytes unchanged where the platform
        // would translate line ends.
        const std::string path = dir_.path().string() + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Takes the name the upload gets on the server, not the local path from writeFile. Blocks
    // until the completion arrives on the session's queue or the waiter's ten seconds are over.
    UploadMethod initiate(const std::string& filePath, std::uint64_t size) {
        ResultWaiter<UploadMethod> waiter(session_);
        UploadService::initiateUpload(hostname_, kDelivery, filePath, size, session_, 0.5f, waiter.completion());
        return valueOf(waiter.wait());
    }

    // Hands back the raw result, so a test can expect a success or a failure. uploadId is the
    // store's ID for a multipart upload and nullopt for a direct one.
    std::optional<NetworkResult<Nothing>> complete(const std::string& fileId, std::uint64_t size,
                                                   std::optional<std::string> uploadId) {
        ResultWaiter<Nothing> waiter(session_);
        UploadService::completeUpload(hostname_, fileId, size, uploadId, session_, 0.5f, waiter.completion());
        return waiter.wait();
    }

    // Compares size and MD5 instead of reading the object back. A missing object ends only this
    // helper, not the calling test.
    void expectStored(const std::string& filePath, const std::string& bytes) {
        std::string error;
        auto info = server_->server().store().objectInfo(kDelivery + "/" + filePath, &error);
        ASSERT_TRUE(info) << error;
        EXPECT_EQ(info->size, bytes.size());
        EXPECT_EQ(info->md5Hex, md5Hex(bytes));
    }

    // Checks both directions: store requests must lack the cookie and all others must carry it.
    // Without the second half, a session that never sent the cookie would pass.
    void expectNoCookieAtTheStore() {
        for (const QJsonObject& line : server_->requestLog()) {
            const std::string route = line.value("route").toString().toStdString();
            // rfind with position 0 can match only at the start, so this is a prefix test:
            // "store.put" counts as the store.
            const bool toStore = route.rfind("store.", 0) == 0;
            EXPECT_EQ(line.value("headers").toObject().contains("Cookie"), !toStore) << route;
        }
    }

    // Members are destroyed in reverse order, so the session's reference goes before the clock and
    // the server, and the directory goes last.
    brv::test::TempDir dir_{"brivarod-networking"};
    std::unique_ptr<devserver::DevServerHarness> server_;
    brv::ManualClock clock_;  // the requests' idle time-outs
    std::string hostname_;
    std::shared_ptr<UrlSession> session_;
};

TEST_F(DevServerEndToEndTest, ADirectUploadArrivesByteIdentical) {
    const std::string bytes = patternedBytes(300000, 1);
    const std::string path = writeFile("clip.mp4", bytes);

    UploadMethod method = initiate("clip.mp4", bytes.size());
    ASSERT_TRUE(std::holds_alternative<DirectUpload>(method));
    const auto direct = std::get<DirectUpload>(method);

    ResultWaiter<Nothing> put(session_);
    ASSERT_TRUE(ContentStore::uploadDirect(direct.signedUrl, path, bytes.size(), session_, 0.5f, put.completion()));
    successOf(put.wait());
    // Must follow the finished put, because the server refuses a completion whose size the store
    // does not hold.
    successOf(complete(direct.fileIdentifier, bytes.size(), std::nullopt));

    expectStored("clip.mp4", bytes);
    expectNoCookieAtTheStore();
}

TEST_F(DevServerEndToEndTest, AMultipartUploadArrivesByteIdentical) {
    // 10498105 bytes: two full parts of 5242880 and a last one of 12345.
    const std::string bytes = patternedBytes(2 * kPartSize + 12345, 2);
    const std::string path = writeFile("screen.mp4", bytes);

    UploadMethod method = initiate("screen.mp4", bytes.size());
    ASSERT_TRUE(std::holds_alternative<MultipartUpload>(method));
    const auto multipart = std::get<MultipartUpload>(method);

    ResultWaiter<InitiateMultipartUploadResponse> started(session_);
    ContentStore::initiateMultipartUpload(multipart.signedUrl, session_, 0.5f, started.completion());
    // The store's own ID for this upload. The part addresses, the completion address and the final
    // completion all need it.
    const std::string uploadId = valueOf(started.wait()).uploadId;
    ASSERT_FALSE(uploadId.empty());

    ResultWaiter<PartUrlsResponse> urls(session_);
    // Asked for out of order on purpose; the loop below goes by each entry's index and not by its
    // position.
    UploadService::requestPartUrls(hostname_, multipart.fileIdentifier, uploadId, {3, 1, 2}, session_, 0.5f,
                                   urls.completion());
    const PartUrlsResponse partUrls = valueOf(urls.wait());
    ASSERT_EQ(partUrls.uploadPartUrls.size(), 3u);

    std::vector<PartNumberedEtag> etags;
    for (const UploadPartUrlWithIndex& entry : partUrls.uploadPartUrls) {
        // Part numbers start at 1, so part 3 begins at 10485760 and min() cuts its length to the
        // remaining 12345 bytes. The cast makes the multiplication 64 bits wide.
        const std::uint64_t offset = static_cast<std::uint64_t>(entry.index - 1) * kPartSize;
        const Part part{path, entry.index, offset, std::min<std::uint64_t>(kPartSize, bytes.size() - offset)};
        ResultWaiter<std::string> put(session_);
        ASSERT_TRUE(ContentStore::uploadPart(entry.uploadPartUrl.url, part, session_, 0.5f, put.completion()));
        etags.push_back({valueOf(put.wait()), entry.index});
        EXPECT_FALSE(etags.back().etag.empty());
    }
    // The completion document lists tags in the order given, and S3 wants ascending part numbers,
    // so the caller has to sort.
    std::sort(etags.begin(), etags.end(), [](auto& a, auto& b) { return a.partNumber < b.partNumber; });

    ResultWaiter<CompleteUploadUrlResponse> completionUrl(session_);
    UploadService::requestUrlToCompleteMultipartUpload(hostname_, multipart.fileIdentifier, uploadId, session_, 0.5f,
                                                       completionUrl.completion());
    const std::string url = valueOf(completionUrl.wait()).completeUploadUrl.url;

    // The store assembles the parts first; only then can the upload server be told that the file
    // is complete.
    ResultWaiter<Nothing> assembled(session_);
    ContentStore::completeMultipartUpload(url, etags, session_, 0.5f, assembled.completion());
    successOf(assembled.wait());
    successOf(complete(multipart.fileIdentifier, bytes.size(), uploadId));

    expectStored("screen.mp4", bytes);
    expectNoCookieAtTheStore();
    // One put for each part, so none was sent twice.
    EXPECT_EQ(server_->requestLog("store.put").size(), 3u);
}

TEST_F(DevServerEndToEndTest, ARefusedCompletionIsTheServersError) {
    const std::string bytes = patternedBytes(1000, 3);
    const std::string path = writeFile("short.mp4", bytes);
    const auto direct = std::get<DirectUpload>(initiate("short.mp4", bytes.size()));
    // Only half of the file reaches the store.
    ResultWaiter<Nothing> put(session_);
    // The put itself succeeds with 500 bytes. The mismatch shows only when the completion below
    // claims 1000.
    ContentStore::uploadDirect(direct.signedUrl, path, 500, session_, 0.5f, put.completion());
    successOf(put.wait());

    // Kept in a named variable because failureOf returns a reference into it and error points
    // there until the end of the test.
    auto result = complete(direct.fileIdentifier, bytes.size(), std::nullopt);
    auto* error = std::get_if<UploadServiceError>(&failureOf(result).error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, UploadServiceError::Code::invalidParameter);
    EXPECT_FALSE(error->success);
}

TEST_F(DevServerEndToEndTest, AStoreRefusalIsAccessDenied) {
    const std::string bytes = patternedBytes(1000, 4);
    const std::string path = writeFile("clip.mp4", bytes);
    const auto direct = std::get<DirectUpload>(initiate("clip.mp4", bytes.size()));
    // A signature that does not verify is what an expired URL looks like to the store.
    std::string forged = direct.signedUrl;
    const auto signature = forged.find("Signature=");
    ASSERT_NE(signature, std::string::npos);
    // "Signature=" is 10 characters long, so this is the first character of the value. An 'A'
    // becomes 'B' and anything else becomes 'A', so the signature is sure to change.
    forged[signature + 10] = forged[signature + 10] == 'A' ? 'B' : 'A';
    ResultWaiter<Nothing> put(session_);
    ContentStore::uploadDirect(forged, path, bytes.size(), session_, 0.5f, put.completion());
    auto result = put.wait();
    // get_if gives null when the failure holds another error type, which the assertion catches
    // before error is used.
    auto* error = std::get_if<ContentStoreError>(&failureOf(result).error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ContentStoreError::Code::accessDenied);
}

}  // namespace
}  // namespace brivarod::test
