// The upload API in a whole devserver with s3rver behind it, driven the way
// brivarod drives it: the server calls with the sign-in cookie, the storage
// requests on the signed URLs with exactly the content types the client sends.
#include "devserver/Services.h"
#include "devserver/core/DevServerHarness.h"
#include "tests/devserver/core/CurlCall.h"

#include "tests/support/TestBytes.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <fstream>

namespace devserver::upload {
namespace {

using brv::test::md5Hex;
using brv::test::patternedBytes;

using devserver::test::curlCall;
using devserver::test::CurlReply;

// Written into the fixture as a delivery id and sent by initiate as the SessionID, so both sides
// have to use this one constant.
const std::string kDelivery = "5b1d6a52-3c1e-4c0f-9d5e-0e7f0a2b9c11";

// A body that is not a JSON object gives an empty object here, so the lookups that follow yield
// empty values and the test's own expectations fail.
QJsonObject json(const CurlReply& reply) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).object();
}

// A value that is not a string becomes "", so a number where text is expected shows up as a
// mismatch.
std::string text(const QJsonValue& value) { return value.toString().toStdString(); }

// Starts a server with its store for each test and offers one helper per kind of call. A test goes
// through initiate, then store on the URL it was given, then complete; api carries the sign-in
// cookie, while store sends none and relies on the signature in the URL.
class UploadApiEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The default fixture's users, and a delivery of ada's for the uploads.
        fixturePath_ = (dir_.path() / "fixture.json").string();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the server reads it. uploadOptions is virtual and takes effect here
        // because SetUp runs after construction; a call from the constructor would not reach a
        // derived class.
        std::ofstream(fixturePath_) << R"({
  "users": [{"userId": "b4c31556-af5d-489b-abd4-965a9ab71862", "userName": "ada",
             "password": "correct horse battery", "displayName": "Ada Lindqvist"}],
  "folders": [], "sessions": [],
  "upload": {"deliveries": [{"id": ")" + kDelivery +
                                           R"(", "sessionId": "ab77ad9b-aedb-4a38-ae39-afc7711dd360",
                             "ownerUserId": "b4c31556-af5d-489b-abd4-965a9ab71862"}])" +
                                           uploadOptions() + R"(}
})";
        HarnessOptions options;
        options.withStore = true;
        options.fixturePath = fixturePath_;
        // The upload service is the one service factory listed, so the token below is issued
        // straight from the accounts rather than through a sign-in call.
        options.services = {makeUploadApiService};
        server_ = std::make_unique<DevServerHarness>(options);
        ASSERT_TRUE(server_->ok()) << server_->error();
        std::optional<User> ada = server_->server().accounts().findUser("ada");
        ASSERT_TRUE(ada);
        token_ = server_->server().accounts().issueToken(*ada);
        cookie_ = "Cookie: .ASPXAUTH=" + token_;
    }

    // More members of the fixture's "upload" object, each after a comma.
    virtual std::string uploadOptions() const { return ""; }

    // The query, when there is one, brings its own question mark.
    CurlReply api(const std::string& operation, const std::string& body, const std::string& query = "") {
        return curlCall("POST", server_->baseUrl() + "/Brivaro/api/v1.0-beta/upload/" + operation + query,
                        server_->caPath(), body, {cookie_, "Content-Type: application/json"});
    }
    CurlReply store(const std::string& method, const std::string& url, const std::string& body,
                    const std::string& contentType) {
        std::vector<std::string> headers;
        // An empty content type sends no such header from here. The signed URL covers the content
        // type, so the difference between none and some value decides whether the store accepts
        // the request.
        if (!contentType.empty()) headers.push_back("Content-Type: " + contentType);
        return curlCall(method, url, server_->caPath(), body, headers);
    }
    QJsonObject initiate(const std::string& filePath, size_t size) {
        // The SessionID member carries the delivery's id, not the sessionId that the fixture lists
        // for that delivery. The path is inserted without JSON escaping, so it must hold no quotes
        // or backslashes.
        CurlReply reply = api("initiate", R"({"SessionID":")" + kDelivery + R"(","FilePath":")" + filePath +
                                              R"(","FinalizedFileSize":)" + std::to_string(size) + "}");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json(reply);
    }
    CurlReply complete(const std::string& fileId, size_t size, const std::string& uploadId = "") {
        // Declares the same size as finalized and as uploaded. The closing brace is added last so
        // that UploadID can still be appended for a multipart upload.
        std::string body = R"({"FileID":")" + fileId + R"(","FinalizedFileSize":)" + std::to_string(size) +
                           R"(,"UploadedFileSize":)" + std::to_string(size) + R"(,"IsComplete":true)";
        if (!uploadId.empty()) body += R"(,"UploadID":")" + uploadId + R"(")";
        return api("update", body + "}");
    }

    // Declared before server_ and so destroyed after it: the server is gone by the time the
    // directory with its fixture file is removed.
    brv::test::TempDir dir_{"upload-e2e"};
    std::string fixturePath_;
    std::unique_ptr<DevServerHarness> server_;
    std::string token_;
    std::string cookie_;
};

TEST_F(UploadApiEndToEndTest, SinglePutIsAcceptedAndAWrongSizeRefused) {
    // 300000 bytes stay below the size at which the service turns to multipart, so one PUT carries
    // the file.
    const std::string bytes = patternedBytes(300000, 7);
    QJsonObject initiated = initiate("Sub/Audio.m4a", bytes.size());
    ASSERT_FALSE(initiated.value("UseMultiPartUpload").toBool());
    CurlReply put = store("PUT", text(initiated["SignedUrl"].toObject()["Url"]), bytes, "application/octet-stream");
    ASSERT_EQ(put.status, 200) << put.body;
    CurlReply done = complete(text(initiated["FileID"]), bytes.size());
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.body, "{}");
    std::vector<QJsonObject> updates = server_->requestLog("upload.update");
    ASSERT_EQ(updates.size(), 1u);
    // The MD5 in the request log is compared with one computed from the local bytes, which shows
    // that the service looked at the stored object and that it arrived unchanged.
    EXPECT_EQ(text(updates[0]["notes"].toObject()["md5"]), md5Hex(bytes));

    // The client claims more bytes than it stored.
    QJsonObject second = initiate("Sub/Short.m4a", bytes.size());
    // One byte is left out, so 299999 bytes are stored against the 300000 that were declared.
    put = store("PUT", text(second["SignedUrl"].toObject()["Url"]), bytes.substr(1), "application/octet-stream");
    ASSERT_EQ(put.status, 200) << put.body;
    CurlReply refused = complete(text(second["FileID"]), bytes.size());
    // The refusal arrives with status 200; the ErrorCode in the body is what marks it.
    EXPECT_EQ(refused.status, 200) << refused.body;
    EXPECT_EQ(text(json(refused)["Error"].toObject()["ErrorCode"]), "InvalidParameter");

    // The signed URL holds the content type: a PUT with another one is refused by the store.
    QJsonObject third = initiate("Sub/Other.m4a", 10);
    // The ten bytes match the declared size, so the content type is the one thing wrong with this
    // request.
    EXPECT_EQ(store("PUT", text(third["SignedUrl"].toObject()["Url"]), "0123456789", "video/mp4").status, 403);

    // Neither the sign-in token nor a URL signature reaches the request log.
    const std::string log = brv::test::readFile(server_->requestLogPath());
    // An empty log would let both searches below succeed without proving anything.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.find(token_), std::string::npos);
    const std::string url = text(third["SignedUrl"].toObject()["Url"]);
    // The 10 skips the text "Signature=" itself; the 20 characters after it are enough to
    // recognise the signature in the log.
    const std::string signature = url.substr(url.find("Signature=") + 10, 20);
    EXPECT_EQ(log.find(signature), std::string::npos) << signature;
}

TEST_F(UploadApiEndToEndTest, MultipartUploadLandsWholeInTheStore) {
    const size_t partSize = 5242880;
    // This makes 10609217 bytes: two full parts of 5242880 and a last one of 123457. The length is
    // no multiple of the part size, so the short last part is covered too.
    const std::string bytes = patternedBytes(2 * partSize + 123457, 11);  // parts of 5 MiB, 5 MiB and the rest
    QJsonObject initiated = initiate("k1_et/k1.key", bytes.size());
    ASSERT_TRUE(initiated.value("UseMultiPartUpload").toBool());
    const std::string fileId = text(initiated["FileID"]);

    // The multipart start: a POST without body or content type.
    CurlReply started = store("POST", text(initiated["SignedUrl"].toObject()["Url"]), "", "");
    ASSERT_EQ(started.status, 200) << started.body;
    // The id is cut out by position: "<UploadId>" has 10 characters, and the id runs from there to
    // the next opening bracket.
    const std::size_t idAt = started.body.find("<UploadId>");
    ASSERT_NE(idAt, std::string::npos) << started.body;
    const std::string uploadId = started.body.substr(idAt + 10, started.body.find('<', idAt + 10) - (idAt + 10));
    ASSERT_FALSE(uploadId.empty()) << started.body;

    CurlReply urls =
        api("SignedUrls", R"({"FileID":")" + fileId + R"(","UploadID":")" + uploadId + R"(","ChunkIndexes":"1,2,3"})");
    ASSERT_EQ(urls.status, 200) << urls.body;
    QJsonArray entries = json(urls)["UploadPartUrls"].toArray();
    ASSERT_EQ(entries.size(), 3);
    std::vector<std::string> etags;
    for (int i = 0; i < 3; ++i) {
        QJsonObject entry = entries[i].toObject();
        ASSERT_EQ(entry["Index"].toInt(), i + 1);
        // substr stops at the end of the data, so the third round yields the remaining 123457
        // bytes.
        std::string part = bytes.substr(i * partSize, partSize);
        CurlReply put = store("PUT", text(entry["UploadPartUrl"].toObject()["Url"]), part, "application/octet-stream");
        ASSERT_EQ(put.status, 200) << put.body;
        std::string etag = put.headers["etag"];
        // The header holds the ETag in double quotes; they are removed before the value goes into
        // the completion document.
        etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
        etags.push_back(etag);
        // Reports 10485760 bytes after the second part, in the middle of the upload, and the third
        // part must still be accepted afterwards.
        if (i == 1) {
            CurlReply progress =
                api("update", R"({"FileID":")" + fileId + R"(","UploadedFileSize":)" + std::to_string(2 * partSize) +
                                  R"(,"IsComplete":false,"IsCancelled":false,"ResetUploadID":false})");
            EXPECT_EQ(progress.status, 200) << progress.body;
        }
    }

    CurlReply completion =
        api("SignedUrls", R"({"FileID":")" + fileId + R"(","UploadID":")" + uploadId + R"("})", "?include=complete");
    ASSERT_EQ(completion.status, 200) << completion.body;
    std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n";
    // The parts are listed in ascending order, as S3 requires, each with the ETag the store
    // returned for that number.
    for (size_t i = 0; i < etags.size(); ++i) {
        if (i > 0) document += "\n";
        document += "<Part><ETag>" + etags[i] + "</ETag><PartNumber>" + std::to_string(i + 1) + "</PartNumber></Part>";
    }
    document += "\n</CompleteMultipartUpload>";
    CurlReply finished = store("POST", text(json(completion)["CompleteUploadUrl"].toObject()["Url"]), document,
                               "application/octet-stream");
    ASSERT_EQ(finished.status, 200) << finished.body;

    // Declaring one byte too many is refused; the true size is taken.
    CurlReply tooLong =
        api("update", R"({"FileID":")" + fileId + R"(","FinalizedFileSize":)" + std::to_string(bytes.size() + 1) +
                          R"(,"UploadedFileSize":)" + std::to_string(bytes.size() + 1) +
                          R"(,"IsComplete":true,"UploadID":")" + uploadId + R"("})");
    EXPECT_EQ(tooLong.status, 200) << tooLong.body;
    // The refusal must leave the upload open, since the same upload is completed with its true
    // size right after this.
    EXPECT_EQ(text(json(tooLong)["Error"].toObject()["ErrorCode"]), "InvalidParameter");
    CurlReply done = complete(fileId, bytes.size(), uploadId);
    EXPECT_EQ(done.status, 200) << done.body;
    std::vector<QJsonObject> updates = server_->requestLog("upload.update");
    ASSERT_FALSE(updates.empty());
    // The last entry belongs to the accepted completion; the progress report and the refused
    // attempt come before it. Equal MD5s show that the store joined the parts in the right order.
    EXPECT_EQ(text(updates.back()["notes"].toObject()["md5"]), md5Hex(bytes));
    EXPECT_EQ(text(updates.back()["notes"].toObject()["size"]), std::to_string(bytes.size()));
}

// Above the MD5 limit a completion asks s3rver for the object's size with a
// HEAD instead of reading it back, and still refuses a short object.
class UploadApiSizeOnlyCompletionTest : public UploadApiEndToEndTest {
protected:
    // The text starts with a comma because SetUp appends it directly after the deliveries array. A
    // limit of 1000 puts the 300000-byte files of this test above it.
    std::string uploadOptions() const override { return R"(, "completionMd5MaxBytes": 1000)"; }
};

TEST_F(UploadApiSizeOnlyCompletionTest, SizeComesFromTheStoreWithoutTheMd5) {
    const std::string bytes = patternedBytes(300000, 11);
    QJsonObject whole = initiate("Sub/Whole.m4a", bytes.size());
    ASSERT_EQ(store("PUT", text(whole["SignedUrl"].toObject()["Url"]), bytes, "application/octet-stream").status, 200);
    QJsonObject shorter = initiate("Sub/Short.m4a", bytes.size());
    ASSERT_EQ(
        store("PUT", text(shorter["SignedUrl"].toObject()["Url"]), bytes.substr(1), "application/octet-stream").status,
        200);
    // Initiated but not stored, which gives the case of an object that does not exist.
    QJsonObject missing = initiate("Sub/Missing.m4a", bytes.size());

    CurlReply done = complete(text(whole["FileID"]), bytes.size());
    EXPECT_EQ(done.body, "{}");
    CurlReply refused = complete(text(shorter["FileID"]), bytes.size());
    EXPECT_EQ(text(json(refused)["Error"].toObject()["ErrorCode"]), "InvalidParameter") << refused.body;
    CurlReply absent = complete(text(missing["FileID"]), bytes.size());
    EXPECT_EQ(text(json(absent)["Error"].toObject()["ErrorCode"]), "InvalidParameter") << absent.body;

    std::vector<QJsonObject> updates = server_->requestLog("upload.update");
    // The entries stand in the order of the completions above: whole, shorter, missing.
    ASSERT_EQ(updates.size(), 3u);
    const QJsonObject notes = updates[0]["notes"].toObject();
    EXPECT_EQ(text(notes["size"]), "300000");
    EXPECT_FALSE(notes.contains("md5"));
    EXPECT_EQ(text(updates[1]["notes"].toObject()["refusal"]),
              "the stored object has 299999 bytes, the completion declares 300000");
    EXPECT_EQ(text(updates[2]["notes"].toObject()["refusal"]), "the stored object cannot be read");
    // devserver asks the store itself, not through the front.
    EXPECT_TRUE(server_->requestLog("store.head").empty());
}

}  // namespace
}  // namespace devserver::upload
