// The storage calls on the wire: what is sent, how status codes and bodies
// become results, that file bodies are sent byte for byte from their range,
// and that the sign-in cookie never reaches the storage.

#include <gtest/gtest.h>

#include <fstream>

#include "brivarod/Networking/NetworkClient.h"
#include "brivarod/Networking/Services/ContentStore.h"
#include "brivarod/Networking/Services/UploadService.h"
#include "tests/brivarod/Networking/NetworkTestSupport.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestFiles.h"

namespace brivarod::test {
namespace {

class ContentStoreWireTest : public NetworkServerTest {
protected:
    void SetUp() override {
        NetworkServerTest::SetUp();
        // The storage and the server's API share this address, as they do
        // behind devserver's store front.
        session_->configuration().cookieStorage->setCookie({".ASPXAUTH", "sign-in-token", "127.0.0.1", "/", true});
        contents_ = brv::test::patternedBytes(100000, 7);
        filePath_ = dir_.path().toStdString() + "/stream.mp4";
        // The stream is a temporary, so the file is flushed and closed before a test reads it.
        std::ofstream(filePath_, std::ios::binary) << contents_;
    }

    // The query goes in as it stands, so a caller who passes one replaces the default signature
    // too.
    std::string storeUrl(const std::string& query = "X-Amz-Signature=abc") const {
        return server_->url("/bucket/d/stream.mp4?" + query);
    }

    std::string filePath_;
    std::string contents_;
};

TEST_F(ContentStoreWireTest, StartingAMultipartUploadIsABarePost) {
    reply(200,
          "<?xml version=\"1.0\"?><InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key>"
          "<UploadId>upl-1</UploadId><UploadId>upl-2</UploadId></InitiateMultipartUploadResult>",
          "application/xml");
    ResultWaiter<InitiateMultipartUploadResponse> waiter(session_);
    ContentStore::initiateMultipartUpload(storeUrl("uploads&X-Amz-Signature=abc"), session_, 0.5f, waiter.completion());
    auto result = waiter.wait();
    EXPECT_EQ(successOf(result).value.uploadId, "upl-1");  // the first of several
    EXPECT_TRUE(waiter.ranOnDelegateQueue());

    const auto request = onlyRequest();
    EXPECT_EQ(request.method, "POST");
    // The query must arrive unchanged: uploads has no value and gets no equals sign.
    EXPECT_EQ(request.path, "/bucket/d/stream.mp4?uploads&X-Amz-Signature=abc");
    EXPECT_FALSE(request.hasHeader("Content-Type"));
    EXPECT_FALSE(request.hasHeader("Cookie"));
    EXPECT_EQ(request.body, "");
}

// An empty element, a missing one and one whose text is not UTF-8 (0xFF cannot occur there) each
// count as no upload ID. The status is 200 in all three cases, so the body alone decides that the
// call has failed.
TEST_F(ContentStoreWireTest, AStartReplyWithoutUploadIdIsADecodingError) {
    for (const std::string& body : {std::string("<UploadId></UploadId>"), std::string("<Result/>"),
                                    std::string("<UploadId>\xff\xfe</UploadId>")}) {
        reply(200, body, "application/xml");
        ResultWaiter<InitiateMultipartUploadResponse> waiter(session_);
        ContentStore::initiateMultipartUpload(storeUrl(), session_, 0.5f, waiter.completion());
        auto result = waiter.wait();
        // Refers into result, which therefore has to stay a named variable for as long as failure
        // is used.
        const Failure& failure = failureOf(result);
        auto* error = std::get_if<NetworkClientError>(&failure.error);
        ASSERT_TRUE(error) << body;
        EXPECT_EQ(error->kind, NetworkClientError::Kind::decodingError) << body;
        // rfind with position 0 is a prefix test; the rest of the text is left open.
        EXPECT_EQ(error->message.rfind("Missing key ", 0), 0u) << error->message;
        EXPECT_EQ(error->body, body);
        ASSERT_TRUE(failure.response);
        EXPECT_EQ(failure.response->status, 200);
    }
}

TEST_F(ContentStoreWireTest, StatusCodesMapToStorageErrorsOnEveryCall) {
    struct Case {
        int status;
        // Empty when the status has no storage error of its own; then a NetworkClientError
        // carrying the status code is expected.
        std::optional<ContentStoreError::Code> code;
        std::string message;
    };
    const Case cases[] = {
        {403, ContentStoreError::Code::accessDenied, "Access Denied"},
        {404, ContentStoreError::Code::noSuchUpload,
         "The specified multipart upload does not exist. The upload ID might be invalid, or the multipart upload "
         "might have been aborted or completed."},
        {503, ContentStoreError::Code::slowDown, "Reduce your request rate."},
        {500, std::nullopt, ""},
        {400, std::nullopt, ""},
    };
    const Part part{filePath_, 1, 0, 1000};
    for (const Case& c : cases) {
        std::vector<std::optional<NetworkResult<Nothing>>> results;
        // Returns nothing, as ASSERT requires of the function it is used in. A failed ASSERT
        // leaves only this lambda, so the remaining calls and statuses are still tried. The
        // failure passed in may belong to a temporary result, since that lives until the call has
        // returned.
        auto check = [&](const Failure& failure, const char* call) {
            ASSERT_TRUE(failure.response) << call;
            EXPECT_EQ(failure.response->status, c.status) << call;
            if (c.code) {
                auto* error = std::get_if<ContentStoreError>(&failure.error);
                ASSERT_TRUE(error) << call << " " << c.status;
                EXPECT_EQ(error->code, *c.code) << call;
                EXPECT_EQ(error->message, c.message) << call;
            } else {
                auto* error = std::get_if<NetworkClientError>(&failure.error);
                ASSERT_TRUE(error) << call << " " << c.status;
                EXPECT_EQ(error->kind, NetworkClientError::Kind::unsuccessfulResponseStatusCode);
                EXPECT_EQ(error->statusCode, c.status);
            }
        };
        // Has no Message element, so the texts in the table are the fixed ones that go with the
        // status. The next test covers documents with a message.
        const std::string errorBody = "<Error><Code>X</Code></Error>";
        {
            // Each call gets a fresh reply and a waiter for its own result type: a parsed
            // document, nothing or a tag.
            reply(c.status, errorBody, "application/xml");
            ResultWaiter<InitiateMultipartUploadResponse> w(session_);
            ContentStore::initiateMultipartUpload(storeUrl(), session_, 0.5f, w.completion());
            check(failureOf(w.wait()), "start");
        }
        {
            reply(c.status, errorBody, "application/xml");
            ResultWaiter<Nothing> w(session_);
            ContentStore::uploadDirect(storeUrl(), filePath_, contents_.size(), session_, 0.5f, w.completion());
            check(failureOf(w.wait()), "direct");
        }
        {
            reply(c.status, errorBody, "application/xml");
            ResultWaiter<std::string> w(session_);
            ContentStore::uploadPart(storeUrl(), part, session_, 0.5f, w.completion());
            check(failureOf(w.wait()), "part");
        }
        {
            reply(c.status, errorBody, "application/xml");
            ResultWaiter<Nothing> w(session_);
            ContentStore::completeMultipartUpload(storeUrl(), {{"e", 1}}, session_, 0.5f, w.completion());
            check(failureOf(w.wait()), "complete");
        }
    }
}

// The store says why it refused (an expired signature reads the same as a
// wrong key by status alone): its <Message> is the failure's text, the status
// still picks the kind the failure strategy goes by.
TEST_F(ContentStoreWireTest, TheStoresOwnMessageIsTheFailureText) {
    struct Case {
        int status;
        std::string body;
        ContentStoreError::Code code;
        std::string message;
    };
    // SignatureDoesNotMatch still expects accessDenied, because 403 decides the kind and not the
    // Code element. Entities in the text are decoded: &amp; becomes & and &apos; an apostrophe.
    // The text has to be non-empty, valid UTF-8 and closed by its tag, or the fixed text of the
    // status takes its place.
    const Case cases[] = {
        {403,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
         "<Message>Request has expired</Message><RequestId>1</RequestId></Error>",
         ContentStoreError::Code::accessDenied, "Request has expired"},
        {403,
         "<Error><Code>SignatureDoesNotMatch</Code><Message>The signature &amp; key &lt;k&gt; don&apos;t match"
         "</Message></Error>",
         ContentStoreError::Code::accessDenied, "The signature & key <k> don't match"},
        {404, "<Error><Code>NoSuchUpload</Code><Message>Upload gone</Message></Error>",
         ContentStoreError::Code::noSuchUpload, "Upload gone"},
        {503, "<Error><Code>SlowDown</Code><Message>Please slow down</Message></Error>",
         ContentStoreError::Code::slowDown, "Please slow down"},
        // Without usable words of its own the status's text stands.
        {403, "<Error><Code>AccessDenied</Code><Message></Message></Error>", ContentStoreError::Code::accessDenied,
         "Access Denied"},
        {403, "<Error><Message>\xff\xfe</Message></Error>", ContentStoreError::Code::accessDenied, "Access Denied"},
        {403, "<Error><Message>never closed", ContentStoreError::Code::accessDenied, "Access Denied"},
        {403, "", ContentStoreError::Code::accessDenied, "Access Denied"},
    };
    const Part part{filePath_, 1, 0, 1000};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto check = [&](const Failure& failure) {
            auto* error = std::get_if<ContentStoreError>(&failure.error);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, c.code);
            EXPECT_EQ(error->message, c.message);
            // The description of the failure must be the same text, with no prefix or status
            // added.
            EXPECT_EQ(localizedDescription(failure.error), c.message);
        };
        reply(c.status, c.body, "application/xml");
        // uploadPart takes its success value from a header and initiateMultipartUpload from the
        // body; on failure both have to find the text in the body.
        ResultWaiter<std::string> put(session_);
        ContentStore::uploadPart(storeUrl(), part, session_, 0.5f, put.completion());
        check(failureOf(put.wait()));

        reply(c.status, c.body, "application/xml");
        ResultWaiter<InitiateMultipartUploadResponse> start(session_);
        ContentStore::initiateMultipartUpload(storeUrl(), session_, 0.5f, start.completion());
        check(failureOf(start.wait()));
    }
}

TEST_F(ContentStoreWireTest, APartIsSentFromItsRangeOfTheFileAndAnswersItsTag) {
    reply(200, "", "text/plain", {{"ETag", "\"9b2cf535f27731c974343645a3985328\""}});
    // Part 2 covers the bytes 40000 to 69999. The range touches neither end of the file, so an
    // ignored offset or length would show up in the body.
    const Part part{filePath_, 2, 40000, 30000};
    ResultWaiter<std::string> waiter(session_);
    auto task =
        ContentStore::uploadPart(storeUrl("partNumber=2&uploadId=u"), part, session_, 0.5f, waiter.completion());
    ASSERT_TRUE(task);
    auto result = waiter.wait();
    // The tag arrives in double quotes and is returned without them.
    EXPECT_EQ(successOf(result).value, "9b2cf535f27731c974343645a3985328");
    // Read after the wait, when the upload is over; the count is that of the range, not of the
    // 100000 bytes in the file.
    EXPECT_EQ(task->countOfBytesSent(), 30000u);

    const auto request = onlyRequest();
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(request.hasHeader("Cookie"));
    EXPECT_EQ(request.body, contents_.substr(40000, 30000));
}

TEST_F(ContentStoreWireTest, APartReplyWithoutTagFails) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> tag;
    };
    // Quotes are removed at both ends even when they are unbalanced: two quotes, abc and one quote
    // give abc. A value of just two quotes leaves nothing and counts as missing, like no header at
    // all.
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"ETag", "\"\""}}, std::nullopt},
        {{{"etag", "abc"}}, "abc"},  // header names have no case
        {{{"ETag", "\"\"abc\""}}, "abc"},
    };
    for (const Case& c : cases) {
        reply(200, "", "text/plain", c.headers);
        ResultWaiter<std::string> waiter(session_);
        ContentStore::uploadPart(storeUrl(), Part{filePath_, 1, 0, 10}, session_, 0.5f, waiter.completion());
        auto result = waiter.wait();
        if (c.tag) {
            EXPECT_EQ(successOf(result).value, *c.tag);
            continue;
        }
        const Failure& failure = failureOf(result);
        auto* error = std::get_if<NetworkClientError>(&failure.error);
        ASSERT_TRUE(error);
        // The transfer itself ended with 200, so this is no status error. The response is still
        // attached to the failure, and a caller who looks at its status alone would take the part
        // for stored.
        EXPECT_EQ(error->kind, NetworkClientError::Kind::internalError);
        EXPECT_EQ(error->message, "Missing ETag header in response");
        ASSERT_TRUE(failure.response);
        EXPECT_EQ(failure.response->status, 200);
    }
}

TEST_F(ContentStoreWireTest, ADirectUploadSendsTheWholeFile) {
    reply(200, "");
    ResultWaiter<Nothing> waiter(session_);
    ContentStore::uploadDirect(storeUrl(), filePath_, contents_.size(), session_, 0.5f, waiter.completion());
    successOf(waiter.wait());
    const auto request = onlyRequest();
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(request.body, contents_);
}

TEST_F(ContentStoreWireTest, AFileThatCannotBeReadFailsWithoutARequest) {
    const std::string link = dir_.path().toStdString() + "/link.mp4";
    // The link leads to a readable file, so a refusal can only be due to the link itself.
    ASSERT_EQ(::symlink(filePath_.c_str(), link.c_str()), 0);
    struct Case {
        const char* name;
        std::string path;
        std::uint64_t length;
    };
    // Ten bytes would fit into the file behind the link. The third row asks for 100001 bytes of a
    // file of 100000. The folder is asked for 0 bytes, so a length that is too large cannot be
    // what turns it away.
    const Case cases[] = {
        {"missing", dir_.path().toStdString() + "/missing.mp4", 10},
        {"a symbolic link", link, 10},
        {"shorter than the range", filePath_, contents_.size() + 1},
        {"a folder", dir_.path().toStdString(), 0},
    };
    for (const Case& c : cases) {
        ResultWaiter<Nothing> waiter(session_);
        // No task is returned, yet the completion still runs, and on the delegate queue as after a
        // real request. A caller may therefore wait for it without looking at the return value.
        EXPECT_EQ(ContentStore::uploadDirect(storeUrl(), c.path, c.length, session_, 0.5f, waiter.completion()),
                  nullptr)
            << c.name;
        auto result = waiter.wait();
        EXPECT_TRUE(waiter.ranOnDelegateQueue()) << c.name;
        // A problem with the file arrives as brv::Error and not as NetworkClientError, so callers
        // can tell the two apart.
        EXPECT_TRUE(std::holds_alternative<brv::Error>(failureOf(result).error)) << c.name;
    }
    // Checked after all four completions, so a request made by an earlier case would be seen here
    // too.
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ContentStoreWireTest, TheCompletionSendsItsDocumentAndAnErrorDocumentIsNoSuccess) {
    reply(200, "<?xml version=\"1.0\"?><CompleteMultipartUploadResult><ETag>x</ETag></CompleteMultipartUploadResult>",
          "application/xml");
    ResultWaiter<Nothing> done(session_);
    // Tags go in without quotes, the form in which uploadPart returns them, and the document lists
    // the parts in the given order.
    ContentStore::completeMultipartUpload(storeUrl("uploadId=u"), {{"e1", 1}, {"e2", 2}}, session_, 0.5f,
                                          done.completion());
    successOf(done.wait());
    const auto request = onlyRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(request.hasHeader("Cookie"));
    // Compared byte for byte: one part per line, and no line feed after the closing tag.
    EXPECT_EQ(request.body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
              "<Part><ETag>e1</ETag><PartNumber>1</PartNumber></Part>\n"
              "<Part><ETag>e2</ETag><PartNumber>2</PartNumber></Part>\n"
              "</CompleteMultipartUpload>");

    // The storage may refuse a completion in the body of a 200.
    struct Case {
        std::string body;
        ContentStoreError::Code code;
        std::string unknownCode;
        std::string message;
    };
    // A code without a value of its own becomes unknown, and its name is kept in unknownCode; a
    // known one leaves that field empty. With neither code nor message a fixed text stands in. The
    // XML declaration ahead of the first Error must not hide it.
    const Case cases[] = {
        {"<?xml version=\"1.0\"?>\n<Error><Code>InternalError</Code><Message>Try again.</Message></Error>",
         ContentStoreError::Code::unknown, "InternalError", "Try again."},
        {"<Error><Code>NoSuchUpload</Code><Message>gone</Message></Error>", ContentStoreError::Code::noSuchUpload, "",
         "gone"},
        {"<Error></Error>", ContentStoreError::Code::unknown, "", "The storage refused the request"},
    };
    for (const Case& c : cases) {
        reply(200, c.body, "application/xml");
        ResultWaiter<Nothing> refused(session_);
        ContentStore::completeMultipartUpload(storeUrl(), {{"e1", 1}}, session_, 0.5f, refused.completion());
        auto result = refused.wait();
        auto* error = std::get_if<ContentStoreError>(&failureOf(result).error);
        ASSERT_TRUE(error) << c.body;
        EXPECT_EQ(error->code, c.code);
        EXPECT_EQ(error->unknownCode, c.unknownCode);
        EXPECT_EQ(error->message, c.message);
    }
}

// The cookie from SetUp matches the storage by address and path, so the storage call itself has to
// leave it out. The API call shows that the same session does send it.
TEST_F(ContentStoreWireTest, TheSignInCookieGoesToTheApiButNeverToTheStorageOnTheSameAddress) {
    reply(200, "{}");
    ResultWaiter<Nothing> api(session_);
    UploadService::updateUpload(hostname(), "F", 1, session_, 0.5f, api.completion());
    // Waiting here before the next call fixes the order, so index 0 below is the API request and
    // index 1 the storage request.
    successOf(api.wait());
    reply(200, "", "text/plain", {{"ETag", "t"}});
    ResultWaiter<std::string> store(session_);
    ContentStore::uploadPart(storeUrl(), Part{filePath_, 1, 0, 10}, session_, 0.5f, store.completion());
    successOf(store.wait());

    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Cookie"), ".ASPXAUTH=sign-in-token");
    EXPECT_FALSE(requests[1].hasHeader("Cookie"));
}

}  // namespace
}  // namespace brivarod::test
