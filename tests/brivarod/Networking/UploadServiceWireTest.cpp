// The upload API's six calls on the wire (method, path, headers, body) and
// how their replies become results, against a loopback TLS server.

#include <gtest/gtest.h>

#include <set>

#include "brivarod/Networking/NetworkClient.h"
#include "brivarod/Networking/Services/UploadService.h"
#include "tests/brivarod/Networking/NetworkTestSupport.h"

namespace brivarod::test {
namespace {

// One line per outcome, so that tables can compare them.
template <class T>
std::string summary(const std::optional<NetworkResult<T>>& result) {
    // The waiter hands back an optional. An empty one gets its own text, so that a call that never
    // completed shows up as a readable mismatch in a table instead of a dereference of nothing.
    if (!result) return "no result";
    if (std::holds_alternative<Cancelled>(*result)) return "cancelled";
    if (std::holds_alternative<Success<T>>(*result)) return "success";
    // std::get throws when the variant holds another alternative, so the checks for Cancelled and
    // Success have to come before this line.
    const UploadError& error = std::get<Failure>(*result).error;
    // Wire code and message both go into the text, as in "service UploadNotFound 'no such
    // upload'". The quotes keep an empty message visible as ''.
    if (auto* service = std::get_if<UploadServiceError>(&error))
        return "service " + service->wireCode() + " '" + service->message + "'";
    if (auto* client = std::get_if<NetworkClientError>(&error)) {
        // No default branch: a kind not listed here leaves the switch and ends at the "other" line
        // below.
        switch (client->kind) {
        case NetworkClientError::Kind::decodingError: return "decoding";
        case NetworkClientError::Kind::unsuccessfulResponseStatusCode:
            return "status " + std::to_string(client->statusCode);
        case NetworkClientError::Kind::networkError: return "network";
        case NetworkClientError::Kind::internalError: return "internal " + client->message;
        case NetworkClientError::Kind::encodingError: return "encoding";
        }
    }
    // Reached by an error that is neither of the two types above. The prefix keeps it from
    // matching a row that expects one of them.
    return "other " + describe(error);
}

// Names a call inside a table row. The arguments that go with each one are fixed in run(), so rows
// of the reply table differ only in status, body and expectation.
enum class Call { initiate, partUrls, completeUrl, update, reset, complete };

// A complete JSON object used as a fragment: the rows write the member name before it and the
// closing braces after it. It is a plain pointer, so the text on its left must be a std::string
// for the + to compile.
const char* const kSignedUrl =
    R"({"Url":"https://store.example/b/k","HttpMethod":{"Method":"PUT"},"Expiration":"2027-01-01T01:00:00Z"})";

// Adds two things to the loopback server fixture: a sign-in cookie in the session, and run(),
// which turns a call of any result type into one comparable string.
class UploadServiceWireTest : public NetworkServerTest {
protected:
    void SetUp() override {
        // session_ belongs to the base, so the base set-up runs before the next line dereferences
        // it.
        NetworkServerTest::SetUp();
        session_->configuration().cookieStorage->setCookie({".ASPXAUTH", "sign-in-token", "127.0.0.1", "/", true});
    }

    // Waits first and then checks the queue, since there is nothing to check until the completion
    // has run. The check is an EXPECT, so the result is still returned and compared when it fails.
    template <class T>
    std::optional<NetworkResult<T>> await(ResultWaiter<T>& waiter) {
        auto result = waiter.wait();
        EXPECT_TRUE(waiter.ranOnDelegateQueue());
        return result;
    }

    // Runs one call and gives the summary of its result.
    std::string run(Call call) {
        // Each case needs its own waiter because the result types differ. The wait happens inside
        // the case, while that waiter is still alive, and summary() brings the types together in a
        // string.
        switch (call) {
        case Call::initiate: {
            ResultWaiter<UploadMethod> waiter(session_);
            UploadService::initiateUpload(hostname(), "D-1", "a/b.mp4", 1000, session_, 0.5f, waiter.completion());
            return summary(await(waiter));
        }
        case Call::partUrls: {
            ResultWaiter<PartUrlsResponse> waiter(session_);
            UploadService::requestPartUrls(hostname(), "F-1", "U-1", {3, 1, 2}, session_, 0.5f, waiter.completion());
            return summary(await(waiter));
        }
        case Call::completeUrl: {
            ResultWaiter<CompleteUploadUrlResponse> waiter(session_);
            UploadService::requestUrlToCompleteMultipartUpload(hostname(), "F-1", "U-1", session_, 0.5f,
                                                               waiter.completion());
            return summary(await(waiter));
        }
        case Call::update: {
            ResultWaiter<Nothing> waiter(session_);
            UploadService::updateUpload(hostname(), "F-1", 4096, session_, 0.5f, waiter.completion());
            return summary(await(waiter));
        }
        case Call::reset: {
            ResultWaiter<Nothing> waiter(session_);
            UploadService::resetUpload(hostname(), "F-1", 1000, session_, 0.5f, waiter.completion());
            return summary(await(waiter));
        }
        case Call::complete: {
            ResultWaiter<Nothing> waiter(session_);
            // The upload identifier is optional in this call: a string stands for a multipart
            // upload, std::nullopt for a direct one.
            UploadService::completeUpload(hostname(), "F-1", 1000, std::string("U-1"), session_, 0.5f,
                                          waiter.completion());
            return summary(await(waiter));
        }
        }
        // Every enumerator returns inside the switch. A value outside the enum would give the
        // empty string, which no row expects.
        return "";
    }
};

// Each row makes one call and compares the request that the server recorded. No reply is scripted
// and the value of wait() is dropped, because only the outgoing side counts here.
TEST_F(UploadServiceWireTest, EveryCallSendsItsExactBodyAsAJsonPostWithTheSignInCookie) {
    struct Case {
        const char* name;
        // Host and session come in as arguments, so the rows need no captures. Each function waits
        // for its result before it returns; otherwise the loop could look at the server before the
        // request is there.
        std::function<void(const std::string&, const std::shared_ptr<UrlSession>&)> call;
        // Compared with the recorded path including the query, as "SignedUrls?include=complete"
        // shows.
        std::string target;
        std::string body;
    };
    const std::string base = "/Brivaro/api/v1.0-beta/upload/";
    const Case cases[] = {
        {"initiate",
         [](const std::string& host, const std::shared_ptr<UrlSession>& session) {
             ResultWaiter<UploadMethod> w(session);
             // 5368709120 is 5 * 1024^3, above the unsigned 32-bit maximum of 4294967295. Cut to
             // 32 bits it would arrive as 1073741824 and the body comparison would fail.
             UploadService::initiateUpload(host, "5B1D6A52-3C1E-4C0F-9D5E-0E7F0A2B9C11", "k1_et/k1.key", 5368709120ull,
                                           session, 0.5f, w.completion());
             w.wait();
         },
         base + "initiate",
         R"({"SessionID":"5B1D6A52-3C1E-4C0F-9D5E-0E7F0A2B9C11","FilePath":"k1_et/k1.key","FinalizedFileSize":5368709120})"},
        {"part URLs",
         [](const std::string& host, const std::shared_ptr<UrlSession>& session) {
             ResultWaiter<PartUrlsResponse> w(session);
             // The indexes go out sorted, with duplicates kept, and joined into one string: {3, 1,
             // 2, 2} becomes "1,2,2,3", not a JSON array.
             UploadService::requestPartUrls(host, "F-1", "U-1", {3, 1, 2, 2}, session, 0.5f, w.completion());
             w.wait();
         },
         base + "SignedUrls", R"({"FileID":"F-1","UploadID":"U-1","ChunkIndexes":"1,2,2,3"})"},
        {"completion URL",
         [](const std::string& host, const std::shared_ptr<UrlSession>& session) {
             ResultWaiter<CompleteUploadUrlResponse> w(session);
             // Same endpoint as the part URLs. Only the query and the absence of ChunkIndexes tell
             // the server which kind of URL is wanted.
             UploadService::requestUrlToCompleteMultipartUpload(host, "F-1", "U-1", session, 0.5f, w.completion());
             w.wait();
         },
         base + "SignedUrls?include=complete", R"({"FileID":"F-1","UploadID":"U-1"})"},
        {"progress",
         [](const std::string& host, const std::shared_ptr<UrlSession>& session) {
             ResultWaiter<Nothing> w(session);
             // A progress report spells out its three flags as false and carries no
             // FinalizedFileSize. Since whole objects are compared, leaving out a false flag would
             // fail the row.
             UploadService::updateUpload(host, "F-1", 4096, session, 0.5f, w.completion());
             w.wait();
         },
         base + "update",
         R"({"FileID":"F-1","UploadedFileSize":4096,"IsComplete":false,"IsCancelled":false,"ResetUploadID":false})"},
        {"reset",
         [](const std::string& host, const std::shared_ptr<UrlSession>& session) {
             ResultWaiter<Nothing> w(session);
             // The single size argument fills both FinalizedFileSize and UploadedFileSize.
             // ResetUploadID is true, and the IsComplete and IsCancelled members of a progress
             // report are absent.
             UploadService::resetUpload(host, "F-1", 1000, session, 0.5f, w.completion());
             w.wait();
         },
         base + "update", R"({"FileID":"F-1","FinalizedFileSize":1000,"UploadedFileSize":1000,"ResetUploadID":true})"},
        {"completion of a multipart upload",
         [](const std::string& host, const std::shared_ptr<UrlSession>& session) {
             ResultWaiter<Nothing> w(session);
             // Again one size fills both members. The upload identifier is added as UploadID
             // beside IsComplete.
             UploadService::completeUpload(host, "F-1", 1000, std::string("U-1"), session, 0.5f, w.completion());
             w.wait();
         },
         base + "update",
         R"({"FileID":"F-1","FinalizedFileSize":1000,"UploadedFileSize":1000,"IsComplete":true,"UploadID":"U-1"})"},
        {"completion of a direct upload",
         [](const std::string& host, const std::shared_ptr<UrlSession>& session) {
             ResultWaiter<Nothing> w(session);
             // Two edge cases in one: a size of 0 is still written out as 0, and a missing upload
             // identifier leaves the UploadID member out rather than sending null.
             UploadService::completeUpload(host, "F-1", 0, std::nullopt, session, 0.5f, w.completion());
             w.wait();
         },
         base + "update", R"({"FileID":"F-1","FinalizedFileSize":0,"UploadedFileSize":0,"IsComplete":true})"},
    };
    // Headers libcurl adds by itself; the call adds only Content-Type, the
    // session only the cookie.
    const std::set<std::string> transportHeaders = {"host",        "accept",      "content-length", "accept-encoding",
                                                    "remote_addr", "remote_port", "local_addr",     "local_port"};
    for (const Case& c : cases) {
        // The server's list grows over all rows, so a row is judged by how much it adds.
        const std::size_t before = server_->requests().size();
        c.call(hostname(), session_);
        // The local copy keeps the reference taken below valid for the rest of the row.
        auto requests = server_->requests();
        // Exactly one more request, so a call that sends twice fails as well. It is an ASSERT
        // because back() on an empty list is undefined; it also ends the test for the remaining
        // rows.
        ASSERT_EQ(requests.size(), before + 1) << c.name;
        const auto& request = requests.back();
        EXPECT_EQ(request.method, "POST") << c.name;
        EXPECT_EQ(request.path, c.target) << c.name;
        EXPECT_EQ(request.header("Content-Type"), "application/json") << c.name;
        EXPECT_EQ(request.header("Cookie"), ".ASPXAUTH=sign-in-token") << c.name;
        // Member names, JSON types and values; the order of members does not matter.
        EXPECT_EQ(jsonObject(request.body), jsonObject(c.body)) << c.name << ": " << request.body;
        // The checks above find what must be present; this loop finds what must not be. Whatever
        // is not one of the two expected headers has to be in the transport's set.
        for (const auto& [name, value] : request.headers) {
            // Header names are case-insensitive and the set holds lower-case names only.
            std::string lower = QString::fromStdString(name).toLower().toStdString();
            if (lower == "content-type" || lower == "cookie") continue;
            EXPECT_TRUE(transportHeaders.count(lower)) << c.name << ": unexpected header " << name;
        }
    }
}

TEST_F(UploadServiceWireTest, RepliesBecomeResultsByTheTranslationRules) {
    // A full error object. The rows below vary it: without ErrorSource it is still read as a
    // service error, but without Success it fails to decode.
    const std::string errorObject =
        R"({"Error":{"ErrorCode":"UploadNotFound","Message":"no such upload","Success":false,"ErrorSource":"UploadApi"}})";
    struct Case {
        const char* name;
        Call call;
        int status;
        std::string body;
        std::string expected;
    };
    // The rows show the order of the rules. The status comes first: 299 is still accepted, 300 is
    // not, and the error object inside a 400 or 409 is left unread. 500 alone becomes a service
    // error, with an empty message. Only an accepted reply is searched for an error object and
    // then decoded. Calls without a result value also take an empty body or any single JSON value.
    const Case cases[] = {
        {"initiate: a 2xx error object is the server's error", Call::initiate, 200, errorObject,
         "service UploadNotFound 'no such upload'"},
        {"part URLs: the same", Call::partUrls, 200, errorObject, "service UploadNotFound 'no such upload'"},
        {"completion URL: the same", Call::completeUrl, 201, errorObject, "service UploadNotFound 'no such upload'"},
        {"initiate: the object in a 400 is not read", Call::initiate, 400, errorObject, "status 400"},
        {"initiate: 500 is an unexpected service error without message", Call::initiate, 500, errorObject,
         "service UnexpectedServiceError ''"},
        {"initiate: other 5xx pass", Call::initiate, 503, "", "status 503"},
        {"initiate: 300 is not accepted", Call::initiate, 300, "{}", "status 300"},
        {"initiate: error object without Success", Call::initiate, 200,
         R"({"Error":{"ErrorCode":"UploadNotFound","Message":"m"}})", "decoding"},
        {"initiate: not JSON", Call::initiate, 200, "<html/>", "decoding"},
        {"initiate: a valid reply at 299", Call::initiate, 299,
         std::string(R"({"FileID":"F","UseMultiPartUpload":false,"SignedUrl":)") + kSignedUrl + "}", "success"},
        {"part URLs: a valid reply", Call::partUrls, 200,
         std::string(R"({"UploadPartUrls":[{"Index":1,"UploadPartUrl":)") + kSignedUrl + "}]}", "success"},
        {"completion URL: a valid reply", Call::completeUrl, 200,
         std::string(R"({"CompleteUploadUrl":)") + kSignedUrl + "}", "success"},
        {"progress: any JSON", Call::update, 200, R"({"whatever":1})", "success"},
        {"progress: an empty reply", Call::update, 200, "", "success"},
        {"progress: 204 without body", Call::update, 204, "", "success"},
        {"progress: a JSON array", Call::update, 200, "[]", "success"},
        {"progress: an error object is a refusal", Call::update, 200, errorObject,
         "service UploadNotFound 'no such upload'"},
        {"progress: a malformed error object is no success", Call::update, 200, R"({"Error":"x"})", "decoding"},
        {"progress: not JSON", Call::update, 200, "ok!", "decoding"},
        {"progress: a bare JSON value", Call::update, 200, "true", "success"},
        {"progress: two values are not one JSON text", Call::update, 200, "1, 2", "decoding"},
        {"progress: a value cut short", Call::update, 200, "\"unterminated", "decoding"},
        {"progress: 401", Call::update, 401, "", "status 401"},
        {"progress: 500", Call::update, 500, "", "service UnexpectedServiceError ''"},
        {"reset: an error object is a refusal", Call::reset, 200,
         R"({"Error":{"ErrorCode":"InvalidParameter","Message":"bad","Success":false}})",
         "service InvalidParameter 'bad'"},
        {"reset: an empty reply", Call::reset, 200, "", "success"},
        {"completion: an error object is a refusal", Call::complete, 200,
         R"({"Error":{"ErrorCode":"Weird","Message":"w","Success":false}})", "service Weird 'w'"},
        {"completion: {}", Call::complete, 200, "{}", "success"},
        {"completion: 409 stays a status error", Call::complete, 409, errorObject, "status 409"},
    };
    for (const Case& c : cases) {
        // The reply has to be scripted before run(), which blocks until the result is there.
        reply(c.status, c.body);
        EXPECT_EQ(run(c.call), c.expected) << c.name;
    }
}

// The space in "bad host" keeps the URL from being built, so the failure arises before any
// transfer exists.
TEST_F(UploadServiceWireTest, AnUnusableHostFailsAtOnceWithoutARequest) {
    // Made without a session, unlike the other waiters: this completion runs before the call
    // returns, and its queue is not checked.
    ResultWaiter<UploadMethod> waiter;
    UploadService::initiateUpload("bad host", "D", "f", 1, session_, 0.5f, waiter.completion());
    // Synchronous: the result is there when the call returns.
    ASSERT_TRUE(waiter.arrived());
    auto result = waiter.wait();
    const Failure& failure = failureOf(result);
    // No exchange took place, so the failure has no response to carry.
    EXPECT_FALSE(failure.response);
    // The whole message is compared. It names host and path, and "[:]" stands for the empty
    // parameter list.
    EXPECT_EQ(summary(result),
              "internal Could not create URL using hostname: bad host, path: "
              "/Brivaro/api/v1.0-beta/upload/initiate, parameters: [:]");
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UploadServiceWireTest, TheReplyKeepsItsResponseAndTheDecodedValue) {
    // UseMultiPartUpload together with a ContentStoreUploadID selects the ResumeMultipartUpload
    // alternative. "F7" and "U7" differ, so swapped identifiers would be noticed below.
    reply(200, std::string(R"({"FileID":"F7","UseMultiPartUpload":true,"ContentStoreUploadID":"U7","SignedUrl":)") +
                   kSignedUrl + "}");
    ResultWaiter<UploadMethod> waiter(session_);
    UploadService::initiateUpload(hostname(), "D", "f", 1, session_, 0.5f, waiter.completion());
    auto result = waiter.wait();
    const auto& success = successOf(result);
    EXPECT_EQ(success.response.status, 200);
    // An ASSERT, because the std::get calls that follow would throw on another alternative.
    ASSERT_TRUE(std::holds_alternative<ResumeMultipartUpload>(success.value));
    EXPECT_EQ(std::get<ResumeMultipartUpload>(success.value).fileIdentifier, "F7");
    EXPECT_EQ(std::get<ResumeMultipartUpload>(success.value).contentStoreUploadId, "U7");
}

TEST_F(UploadServiceWireTest, AReplyAboveTheCapIsANetworkError) {
    // The x's alone fill the cap and the JSON around them adds 8 bytes, so the reply is just over
    // it. The text is valid JSON, which this call would otherwise accept; only the size can make
    // it fail.
    reply(200, "{\"a\":\"" + std::string(NetworkClient::kMaxReplyBytes, 'x') + "\"}");
    EXPECT_EQ(run(Call::update), "network");
}

}  // namespace
}  // namespace brivarod::test
