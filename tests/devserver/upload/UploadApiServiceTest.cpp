/*
 * Checks the upload service's replies, signed URLs, notes and stored records against fakes,
 * without a network. A typical test initiates a file, asks for part URLs where it goes in parts,
 * places an object into the fake store by hand and then sends the completion. The fake store
 * numbers its URLs and the clock stands still, so whole replies can be compared with fixed JSON.
 * Refusals often come with status 200, which is why the tests look at the ErrorCode and at the
 * record's state as well. Some tests carry saved state into a second harness to stand for a
 * restart.
 */
#include "devserver/upload/UploadWire.h"
#include "tests/devserver/upload/UploadApiHarness.h"

#include "tests/Groundwork/support/LogCapture.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include <atomic>
#include <thread>

namespace devserver::upload::test {
namespace {

// The delivery is ada's, so requests made through post, which uses her cookie, are allowed to
// upload to it.
const std::string kDelivery = UploadApiHarness::kAdaDelivery;
// Must equal the start of the URLs that FakeStore::presign makes up; the golden replies are put
// together from it.
const std::string kStoreUrl = "https://127.0.0.1:9443/recordings/";
// With parts of 5242880 bytes this size needs 4: three full ones, 15728640 bytes together, and a
// last one of 2097152.
const std::uint64_t k17MiB = 17825792;

// Fills placeholders in the order of the map's keys. The search goes on at the start of the
// inserted value, so a value must not contain its own placeholder, and a placeholder must not be
// empty; either would keep the loop from ending.
std::string replaced(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [placeholder, value] : values) {
        for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at))
            text.replace(at, placeholder.size(), value);
    }
    return text;
}

// The whole reply must be exactly the golden object: same members, same types.
void expectJson(const Reply& reply, const std::string& golden) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.contentType, "application/json");
    // Comparing parsed objects ignores member order and white space but not types: 1 and "1"
    // differ, and so does an extra member. Text that does not parse turns into the marker object
    // of parseJson.
    EXPECT_EQ(reply.json(), parseJson(golden)) << "reply: " << reply.body << "\ngolden: " << golden;
}

// "<status>" for an answer, "<status> <ErrorCode>" for a refusal: a refusal
// comes as 200 too, so the status alone does not tell them apart.
std::string outcome(const Reply& reply) {
    // A completion that is taken gives "200", one with a wrong size "200 InvalidParameter". The
    // code is added when the reply has an Error object, so a body without one shows the bare
    // status.
    std::string text = std::to_string(reply.status);
    QJsonValue error = reply.json().value("Error");
    if (error.isObject()) text += " " + error.toObject().value("ErrorCode").toString().toStdString();
    return text;
}

using Subresources = std::map<std::string, std::string>;

// Googletest makes a new object of this class for each test, so harness, store and records start
// empty every time. The helpers send the client's usual bodies as ada and leave the judgement of
// the reply to the test, apart from the status check in initiate.
class UploadApiServiceTest : public ::testing::Test {
protected:
    // Starts a file the way brivarod does and returns its FileID.
    std::string initiate(const std::string& filePath, std::uint64_t size) {
        // A refusal can come as 200 and would pass the status check; the returned id is then
        // empty, and the calls that use it fail.
        Reply reply = api.post("initiate", R"({"SessionID":")" + kDelivery + R"(","FilePath":")" + filePath +
                                               R"(","FinalizedFileSize":)" + std::to_string(size) + "}");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json().value("FileID").toString().toStdString();
    }
    Reply partUrls(const std::string& fileId, const std::string& uploadId, const std::string& chunks) {
        // The chunks are one string of numbers separated by commas, not a JSON array; the service
        // refuses an array with 400.
        return api.post("SignedUrls", R"({"FileID":")" + fileId + R"(","UploadID":")" + uploadId +
                                          R"(","ChunkIndexes":")" + chunks + R"("})");
    }
    Reply completeUrl(const std::string& fileId, const std::string& uploadId) {
        // Same operation as partUrls. The include query selects the completion URL, and no
        // ChunkIndexes are sent.
        return api.post("SignedUrls", R"({"FileID":")" + fileId + R"(","UploadID":")" + uploadId + R"("})",
                        {{"include", "complete"}});
    }
    Reply complete(const std::string& fileId, std::uint64_t size, const std::string& uploadId = "") {
        // Sends one size as both finalized and uploaded. An empty uploadId is left out, as a file
        // sent in a single PUT must not name one.
        std::string body = R"({"FileID":")" + fileId + R"(","FinalizedFileSize":)" + std::to_string(size) +
                           R"(,"UploadedFileSize":)" + std::to_string(size) + R"(,"IsComplete":true)";
        if (!uploadId.empty()) body += R"(,"UploadID":")" + uploadId + R"(")";
        return api.post("update", body + "}");
    }

    UploadApiHarness api;
};

// --- the client's exchanges, in its order ------------------------------------

TEST_F(UploadApiServiceTest, DirectUploadFromInitiateToCompletion) {
    // Goes through the exchange for a small file: initiate, one PUT URL, an object in the store,
    // completion. The body is written out in full here instead of using the helper, so the exact
    // text of the client's request stands in the test.
    Reply initiated = api.post(
        "initiate",
        R"({"SessionID":"5b1d6a52-3c1e-4c0f-9d5e-0e7f0a2b9c11","FilePath":"Sub/Video.MP4","FinalizedFileSize":1000})");
    EXPECT_EQ(initiated.routeName, "upload.initiate");
    std::string fileId = initiated.json().value("FileID").toString().toStdString();
    // The id is made by the service and differs from run to run, so its form is checked first and
    // its value is then put into the golden reply.
    ASSERT_TRUE(isGuid(fileId)) << initiated.body;
    expectJson(initiated, replaced(R"({
        "FileID": "@F@",
        "UseMultiPartUpload": false,
        "SignedUrl": {
            "Url": "https://127.0.0.1:9443/recordings/5b1d6a52-3c1e-4c0f-9d5e-0e7f0a2b9c11/Sub/Video.MP4?Signature=sig0",
            "HttpMethod": {"Method": "PUT"},
            "Expiration": "2027-01-01T01:00:00Z"
        }
    })",
                                   {{"@F@", fileId}}));

    // The client PUTs the whole file with Content-Type application/octet-stream.
    ASSERT_EQ(api.store.presigns.size(), 1u);
    // The reference points into the store's vector, and signing another URL could move its
    // elements. It is used again below, which works because the update in between signs nothing.
    const FakeStore::Presign& put = api.store.presigns[0];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.key, kDelivery + "/Sub/Video.MP4");
    EXPECT_EQ(put.contentType, "application/octet-stream");
    EXPECT_EQ(put.subresources, Subresources{});
    // One hour, which matches the Expiration above: the clock stands at 00:00:00 and the URL ends
    // at 01:00:00.
    EXPECT_EQ(put.validFor, 3600);

    // Stands for the client's PUT. The fake store holds a size and an MD5 but no bytes, so the MD5
    // can be any text that is easy to recognise later.
    api.store.objects[put.key] = {1000, "9e107d9d372bb6826bd81d3542a419d6"};
    Reply completed = api.post(
        "update", replaced(R"({"FileID":"@F@","FinalizedFileSize":1000,"UploadedFileSize":1000,"IsComplete":true})",
                           {{"@F@", fileId}}));
    EXPECT_EQ(completed.routeName, "upload.update");
    expectJson(completed, "{}");
    // Exactly one read of the whole object, for the right key. The 1000 bytes are below the MD5
    // limit, so the service reads the object back instead of asking for its size.
    EXPECT_EQ(api.store.infoRequests, std::vector<std::string>{put.key});
    EXPECT_EQ(completed.exchange.notes.at("operation"), "complete");
    EXPECT_EQ(completed.exchange.notes.at("md5"), "9e107d9d372bb6826bd81d3542a419d6");
    ASSERT_TRUE(api.service->record(fileId));
    EXPECT_EQ(api.service->record(fileId)->state, FileUpload::State::complete);
}

TEST_F(UploadApiServiceTest, MultipartUploadFromInitiateToCompletion) {
    // Goes through the whole exchange for a file in parts. Signed URLs are counted across it: sig0
    // starts the upload, sig1 to sig4 are the parts and sig5 finishes it. A further presign
    // anywhere in between would shift the numbers and break the golden replies.
    Reply initiated = api.post(
        "initiate",
        R"({"SessionID":"5b1d6a52-3c1e-4c0f-9d5e-0e7f0a2b9c11","FilePath":"k1_et/k1.key","FinalizedFileSize":17825792})");
    std::string fileId = initiated.json().value("FileID").toString().toStdString();
    ASSERT_TRUE(isGuid(fileId)) << initiated.body;
    const std::string key = kDelivery + "/k1_et/k1.key";
    expectJson(initiated, replaced(R"({
        "FileID": "@F@",
        "UseMultiPartUpload": true,
        "SignedUrl": {"Url": "@U@/k1_et/k1.key?Signature=sig0", "HttpMethod": {"Method": "POST"},
                      "Expiration": "2027-01-01T01:00:00Z"}
    })",
                                   {{"@F@", fileId}, {"@U@", kStoreUrl + kDelivery}}));
    // The multipart start is a bare POST: no body, no content type.
    ASSERT_EQ(api.store.presigns.size(), 1u);
    EXPECT_EQ(api.store.presigns[0].method, "POST");
    EXPECT_EQ(api.store.presigns[0].key, key);
    EXPECT_EQ(api.store.presigns[0].contentType, "");
    // The empty "uploads" subresource is how S3 tells the start of a multipart upload from an
    // ordinary POST on the key.
    EXPECT_EQ(api.store.presigns[0].subresources, (Subresources{{"uploads", ""}}));

    // First batch of part URLs, as the client sorts them.
    Reply parts = api.post("SignedUrls", replaced(R"({"FileID":"@F@","UploadID":"upl-7f3a","ChunkIndexes":"1,2,3,4"})",
                                                  {{"@F@", fileId}}));
    EXPECT_EQ(parts.routeName, "upload.signedUrls");
    expectJson(parts, replaced(R"({"UploadPartUrls": [
        {"Index": 1, "UploadPartUrl": {"Url": "@U@?Signature=sig1", "HttpMethod": {"Method": "PUT"}, "Expiration": "2027-01-01T01:00:00Z"}},
        {"Index": 2, "UploadPartUrl": {"Url": "@U@?Signature=sig2", "HttpMethod": {"Method": "PUT"}, "Expiration": "2027-01-01T01:00:00Z"}},
        {"Index": 3, "UploadPartUrl": {"Url": "@U@?Signature=sig3", "HttpMethod": {"Method": "PUT"}, "Expiration": "2027-01-01T01:00:00Z"}},
        {"Index": 4, "UploadPartUrl": {"Url": "@U@?Signature=sig4", "HttpMethod": {"Method": "PUT"}, "Expiration": "2027-01-01T01:00:00Z"}}
    ]})",
                               {{"@U@", kStoreUrl + key}}));
    // The initiate call signed one URL and this batch four.
    ASSERT_EQ(api.store.presigns.size(), 5u);
    for (int n = 1; n <= 4; ++n) {
        // Entry 0 is the start URL, so part n sits at index n.
        const FakeStore::Presign& part = api.store.presigns[n];
        EXPECT_EQ(part.method, "PUT");
        EXPECT_EQ(part.key, key);
        EXPECT_EQ(part.contentType, "application/octet-stream");
        // Both values are covered by the signature, which binds a URL to one part number of one
        // upload.
        EXPECT_EQ(part.subresources, (Subresources{{"partNumber", std::to_string(n)}, {"uploadId", "upl-7f3a"}}));
    }

    // A progress report carries exactly these five members.
    Reply progress = api.post(
        "update",
        replaced(
            R"({"FileID":"@F@","UploadedFileSize":10485760,"IsComplete":false,"IsCancelled":false,"ResetUploadID":false})",
            {{"@F@", fileId}}));
    expectJson(progress, "{}");
    EXPECT_EQ(progress.exchange.notes.at("operation"), "progress");
    // 10485760 bytes are two full parts. The number is taken from the report as it stands; no
    // object is in the store yet.
    EXPECT_EQ(api.service->record(fileId)->uploadedBytes, 10485760u);

    Reply completion = api.post("SignedUrls", replaced(R"({"FileID":"@F@","UploadID":"upl-7f3a"})", {{"@F@", fileId}}),
                                {{"include", "complete"}});
    expectJson(completion, replaced(R"({"CompleteUploadUrl": {"Url": "@U@?Signature=sig5",
        "HttpMethod": {"Method": "POST"}, "Expiration": "2027-01-01T01:00:00Z"}})",
                                    {{"@U@", kStoreUrl + key}}));
    ASSERT_EQ(api.store.presigns.size(), 6u);
    EXPECT_EQ(api.store.presigns[5].method, "POST");
    // Signed for a content type although the start URL was not: this POST has a body, the list of
    // parts.
    EXPECT_EQ(api.store.presigns[5].contentType, "application/octet-stream");
    EXPECT_EQ(api.store.presigns[5].subresources, (Subresources{{"uploadId", "upl-7f3a"}}));

    // Stands for the store joining the parts. The size has to be the declared one, or the
    // completion below would be refused.
    api.store.objects[key] = {k17MiB, "0123456789abcdef0123456789abcdef"};
    Reply completed = api.post(
        "update",
        replaced(
            R"({"FileID":"@F@","FinalizedFileSize":17825792,"UploadedFileSize":17825792,"IsComplete":true,"UploadID":"upl-7f3a"})",
            {{"@F@", fileId}}));
    expectJson(completed, "{}");
    EXPECT_EQ(api.service->record(fileId)->state, FileUpload::State::complete);

    // A completion whose reply was lost comes again and is answered the same.
    expectJson(complete(fileId, k17MiB, "upl-7f3a"), "{}");
}

TEST_F(UploadApiServiceTest, KnownMultipartUploadIsResumedUntilReset) {
    // Shows when an initiate continues an earlier upload: same delivery, path and size, with a
    // store upload id already known.
    std::string fileId = initiate("Sub/Screen.mp4", k17MiB);
    // The client starts the multipart upload at the store itself, so this request is where the
    // service learns the id upl-1. Without it there would be nothing to resume.
    ASSERT_EQ(partUrls(fileId, "upl-1", "1,2").status, 200);

    // The daemon restarted: the same file is initiated again and continues.
    Reply resumed = api.post(
        "initiate", R"({"SessionID":")" + kDelivery + R"(","FilePath":"Sub/Screen.mp4","FinalizedFileSize":17825792})");
    // The reply returns the old FileID and names the store's upload in ContentStoreUploadID. A
    // start URL is signed again all the same; its text is read from the last presign rather than
    // counted.
    expectJson(resumed, replaced(R"({
        "FileID": "@F@", "UseMultiPartUpload": true, "ContentStoreUploadID": "upl-1",
        "SignedUrl": {"Url": "@U@", "HttpMethod": {"Method": "POST"}, "Expiration": "2027-01-01T01:00:00Z"}
    })",
                                 {{"@F@", fileId}, {"@U@", api.store.presigns.back().url}}));

    // A reset forgets the store's upload id: the next initiate starts afresh.
    Reply reset = api.post(
        "update",
        replaced(R"({"FileID":"@F@","FinalizedFileSize":17825792,"UploadedFileSize":17825792,"ResetUploadID":true})",
                 {{"@F@", fileId}}));
    expectJson(reset, "{}");
    EXPECT_EQ(reset.exchange.notes.at("operation"), "reset");
    Reply fresh = api.post(
        "initiate", R"({"SessionID":")" + kDelivery + R"(","FilePath":"Sub/Screen.mp4","FinalizedFileSize":17825792})");
    // After the reset neither the store's upload id nor the old FileID comes back, so parts of the
    // old upload cannot be mixed into the new one.
    EXPECT_FALSE(fresh.json().contains("ContentStoreUploadID")) << fresh.body;
    EXPECT_NE(fresh.json().value("FileID").toString().toStdString(), fileId);
    EXPECT_TRUE(fresh.json().value("UseMultiPartUpload").toBool());

    // Another size is another file: no resume.
    std::string other = initiate("Sub/Other.mp4", k17MiB);
    ASSERT_EQ(partUrls(other, "upl-2", "1").status, 200);
    // One byte more than the size initiated before, with the same path and delivery. That is
    // enough for a new upload, because parts of the old content may not fit the changed file.
    Reply grown = api.post(
        "initiate", R"({"SessionID":")" + kDelivery + R"(","FilePath":"Sub/Other.mp4","FinalizedFileSize":17825793})");
    EXPECT_FALSE(grown.json().contains("ContentStoreUploadID")) << grown.body;
}

TEST_F(UploadApiServiceTest, MethodIsChosenBySize) {
    struct Case {
        std::uint64_t size;
        bool multipart;
    };
    // The border lies at 5242880 bytes: that size still goes in one PUT, and one byte more goes in
    // parts. An empty file takes the PUT as well.
    const Case cases[] = {{0, false}, {1, false}, {5242880, false}, {5242881, true}, {k17MiB, true}};
    for (const Case& c : cases) {
        Reply reply =
            api.post("initiate", R"({"SessionID":")" + kDelivery + R"(","FilePath":"f)" + std::to_string(c.size) +
                                     R"(","FinalizedFileSize":)" + std::to_string(c.size) + "}");
        EXPECT_EQ(reply.json().value("UseMultiPartUpload").toBool(), c.multipart) << c.size;
        // The signed method has to agree with the flag in the reply: POST starts a multipart
        // upload, PUT sends the file itself.
        EXPECT_EQ(api.store.presigns.back().method, c.multipart ? "POST" : "PUT") << c.size;
    }
    // Without a declared size only parts can carry the file.
    Reply unsized = api.post("initiate", R"({"SessionID":")" + kDelivery + R"(","FilePath":"unsized"})");
    EXPECT_TRUE(unsized.json().value("UseMultiPartUpload").toBool()) << unsized.body;
}

TEST_F(UploadApiServiceTest, DuplicatePartNumbersGetOneUrlEach) {
    std::string fileId = initiate("a.mp4", k17MiB);
    // The repeated 2 yields one entry and the unsorted numbers come back in order: 3,1,2,2 becomes
    // 1, 2, 3.
    Reply reply = partUrls(fileId, "upl-1", "3,1,2,2");
    QJsonArray entries = reply.json().value("UploadPartUrls").toArray();
    ASSERT_EQ(entries.size(), 3) << reply.body;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(entries[i].toObject().value("Index").toInt(), i + 1);
}

// The patterns are regular expressions, so the table tries what a loose one would let through:
// another character in place of the dot in v1.0, text after the operation, no operation, and a
// prefix before the path.
TEST_F(UploadApiServiceTest, RoutesAreExactlyTheClientsPaths) {
    struct Case {
        const char* method;
        const char* path;
        const char* routeName;  // nullptr: not served here
    };
    const Case cases[] = {
        {"POST", "/Brivaro/api/v1.0-beta/upload/initiate", "upload.initiate"},
        {"POST", "/Brivaro/api/v1.0-beta/upload/SignedUrls", "upload.signedUrls"},
        {"POST", "/Brivaro/api/v1.0-beta/upload/update", "upload.update"},
        {"GET", "/Brivaro/api/v1.0-beta/upload/update", "upload.methodNotAllowed"},
        {"POST", "/Brivaro/api/v1x0-beta/upload/initiate", nullptr},
        {"POST", "/Brivaro/api/v1.0-beta/upload/initiate/more", nullptr},
        {"POST", "/Brivaro/api/v1.0-beta/upload/", nullptr},
        {"POST", "/prefix/Brivaro/api/v1.0-beta/upload/update", nullptr},
    };
    for (const Case& c : cases) {
        // Asks the router alone; no handler runs. A GET on a known path must find the
        // methodNotAllowed route rather than none, which is what lets the service answer 405
        // instead of 404.
        const FakeRouter::Route* route = api.router.find(c.method, c.path);
        if (!c.routeName) {
            EXPECT_EQ(route, nullptr) << c.method << " " << c.path;
        } else {
            ASSERT_NE(route, nullptr) << c.method << " " << c.path;
            EXPECT_EQ(route->routeName, c.routeName) << c.method << " " << c.path;
        }
    }
}

// --- refusals ----------------------------------------------------------------

TEST_F(UploadApiServiceTest, RefusesWhatARealServerWouldRefuse) {
    // Three files in different states for the table below. This one goes in a single PUT, so
    // requests for parts and an UploadID do not fit it.
    std::string direct = initiate("direct.mp4", 1000);
    std::string multi = initiate("multi.mp4", k17MiB);  // 4 parts at most
    // Ties the second file to upl-1 and signs parts 1 and 2. Parts 3 and 4 stay unsigned on
    // purpose: the row that completes the file too early depends on it.
    ASSERT_EQ(partUrls(multi, "upl-1", "1,2").status, 200);
    // Goes in parts but has had none signed, for the row that asks for a completion URL too early.
    // The underscore is there because unsigned is a keyword.
    std::string unsigned_ = initiate("unsigned.mp4", k17MiB);
    // The ids exist only at run time, so the bodies in the table hold these placeholders, which
    // are filled in before sending.
    const std::map<std::string, std::string> ids{
        {"@D@", direct}, {"@M@", multi}, {"@N@", unsigned_}, {"@DEL@", kDelivery}};

    // Who sends the request: the owner, another valid user, someone without a sign-in cookie, or
    // someone with a made-up token. The last two must get the same answer.
    enum class Auth { ada, ben, none, forged };
    // One request and the refusal it must get. Status and errorCode are both needed, since
    // InvalidParameter appears with 200 as well as with several 4xx statuses.
    struct Case {
        const char* name;
        const char* method;
        const char* operation;
        std::map<std::string, std::string> query;
        Auth auth;
        const char* contentType;
        std::string body;
        int status;
        const char* errorCode;
    };
    // Valid in itself, so in the rows that use it the refusal comes from the sign-in, the method,
    // the content type or the ownership.
    const std::string initiateBody = R"({"SessionID":"@DEL@","FilePath":"x.mp4","FinalizedFileSize":10})";
    // Two kinds of refusal show here. A missing sign-in, a wrong method or content type, an
    // oversized body or a malformed member gets a 4xx status. A readable request that does not fit
    // the delivery, the file or its parts gets 200 with an ErrorCode. The rows share one harness
    // and run in order, so a row that changed a record would disturb the ones after it; a row that
    // must be accepted does not belong here.
    const Case cases[] = {
        // sign-in
        {"no cookie",
         "POST",
         "initiate",
         {},
         Auth::none,
         "application/json",
         initiateBody,
         401,
         "UnauthorizedToUpload"},
        {"forged token",
         "POST",
         "initiate",
         {},
         Auth::forged,
         "application/json",
         initiateBody,
         401,
         "UnauthorizedToUpload"},
        {"no cookie on update",
         "POST",
         "update",
         {},
         Auth::none,
         "application/json",
         R"({"FileID":"@D@","UploadedFileSize":1})",
         401,
         "UnauthorizedToUpload"},
        // the request itself
        {"GET", "GET", "initiate", {}, Auth::ada, "application/json", initiateBody, 405, "InvalidParameter"},
        {"PUT", "PUT", "SignedUrls", {}, Auth::ada, "application/json", "{}", 405, "InvalidParameter"},
        {"DELETE", "DELETE", "update", {}, Auth::ada, "", "", 405, "InvalidParameter"},
        {"form body",
         "POST",
         "initiate",
         {},
         Auth::ada,
         "application/x-www-form-urlencoded",
         initiateBody,
         415,
         "InvalidParameter"},
        {"no content type", "POST", "initiate", {}, Auth::ada, "", initiateBody, 415, "InvalidParameter"},
        {"malformed JSON",
         "POST",
         "initiate",
         {},
         Auth::ada,
         "application/json",
         R"({"SessionID":)",
         400,
         "InvalidParameter"},
        {"JSON array", "POST", "initiate", {}, Auth::ada, "application/json", "[]", 400, "InvalidParameter"},
        {"huge body",
         "POST",
         "initiate",
         {},
         Auth::ada,
         "application/json",
         R"({"SessionID":"@DEL@","FilePath":")" + std::string(70000, 'a') + R"("})",
         413,
         "InvalidParameter"},
        // initiate
        {"no SessionID",
         "POST",
         "initiate",
         {},
         Auth::ada,
         "application/json",
         R"({"FilePath":"x.mp4"})",
         400,
         "InvalidParameter"},
        {"no FilePath",
         "POST",
         "initiate",
         {},
         Auth::ada,
         "application/json",
         R"({"SessionID":"@DEL@"})",
         400,
         "InvalidParameter"},
        {"size as text",
         "POST",
         "initiate",
         {},
         Auth::ada,
         "application/json",
         R"({"SessionID":"@DEL@","FilePath":"x","FinalizedFileSize":"10"})",
         400,
         "InvalidParameter"},
        {"negative size",
         "POST",
         "initiate",
         {},
         Auth::ada,
         "application/json",
         R"({"SessionID":"@DEL@","FilePath":"x","FinalizedFileSize":-10})",
         400,
         "InvalidParameter"},
        {"SessionID not a GUID",
         "POST",
         "initiate",
         {},
         Auth::ada,
         "application/json",
         R"({"SessionID":"42","FilePath":"x"})",
         400,
         "InvalidParameter"},
        {"path escapes",
         "POST",
         "initiate",
         {},
         Auth::ada,
         "application/json",
         R"({"SessionID":"@DEL@","FilePath":"../../x"})",
         400,
         "InvalidParameter"},
        {"absolute path",
         "POST",
         "initiate",
         {},
         Auth::ada,
         "application/json",
         R"({"SessionID":"@DEL@","FilePath":"/x"})",
         400,
         "InvalidParameter"},
        {"unknown delivery",
         "POST",
         "initiate",
         {},
         Auth::ada,
         "application/json",
         R"({"SessionID":"11111111-2222-3333-4444-555555555555","FilePath":"x"})",
         200,
         "SessionNotFound"},
        {"someone else's delivery",
         "POST",
         "initiate",
         {},
         Auth::ben,
         "application/json",
         initiateBody,
         200,
         "UnauthorizedToUpload"},
        // part URLs
        {"unknown FileID",
         "POST",
         "SignedUrls",
         {},
         Auth::ada,
         "application/json",
         R"({"FileID":"11111111-2222-3333-4444-555555555555","UploadID":"upl-1","ChunkIndexes":"1"})",
         200,
         "UploadNotFound"},
        {"FileID not a GUID",
         "POST",
         "SignedUrls",
         {},
         Auth::ada,
         "application/json",
         R"({"FileID":"abc","UploadID":"upl-1","ChunkIndexes":"1"})",
         400,
         "InvalidParameter"},
        {"someone else's file",
         "POST",
         "SignedUrls",
         {},
         Auth::ben,
         "application/json",
         R"({"FileID":"@M@","UploadID":"upl-1","ChunkIndexes":"3"})",
         200,
         "UnauthorizedToUpload"},
        {"no ChunkIndexes",
         "POST",
         "SignedUrls",
         {},
         Auth::ada,
         "application/json",
         R"({"FileID":"@M@","UploadID":"upl-1"})",
         400,
         "InvalidParameter"},
        {"ChunkIndexes as array",
         "POST",
         "SignedUrls",
         {},
         Auth::ada,
         "application/json",
         R"({"FileID":"@M@","UploadID":"upl-1","ChunkIndexes":[1,2]})",
         400,
         "InvalidParameter"},
        {"part zero",
         "POST",
         "SignedUrls",
         {},
         Auth::ada,
         "application/json",
         R"({"FileID":"@M@","UploadID":"upl-1","ChunkIndexes":"0,1"})",
         200,
         "InvalidParameter"},
        {"part past the file",
         "POST",
         "SignedUrls",
         {},
         Auth::ada,
         "application/json",
         R"({"FileID":"@M@","UploadID":"upl-1","ChunkIndexes":"4,5"})",
         200,
         "InvalidParameter"},
        {"empty ChunkIndexes",
         "POST",
         "SignedUrls",
         {},
         Auth::ada,
         "application/json",
         R"({"FileID":"@M@","UploadID":"upl-1","ChunkIndexes":""})",
         200,
         "InvalidParameter"},
        {"another multipart upload",
         "POST",
         "SignedUrls",
         {},
         Auth::ada,
         "application/json",
         R"({"FileID":"@M@","UploadID":"upl-2","ChunkIndexes":"3"})",
         200,
         "UploadNotFound"},
        {"parts of a single PUT",
         "POST",
         "SignedUrls",
         {},
         Auth::ada,
         "application/json",
         R"({"FileID":"@D@","UploadID":"upl-1","ChunkIndexes":"1"})",
         200,
         "InvalidParameter"},
        {"unknown query",
         "POST",
         "SignedUrls",
         {{"include", "everything"}},
         Auth::ada,
         "application/json",
         R"({"FileID":"@M@","UploadID":"upl-1"})",
         400,
         "InvalidParameter"},
        // completion URL
        {"completion URL before any part",
         "POST",
         "SignedUrls",
         {{"include", "complete"}},
         Auth::ada,
         "application/json",
         R"({"FileID":"@N@","UploadID":"upl-9"})",
         200,
         "InvalidParameter"},
        {"completion URL of another upload",
         "POST",
         "SignedUrls",
         {{"include", "complete"}},
         Auth::ada,
         "application/json",
         R"({"FileID":"@M@","UploadID":"upl-2"})",
         200,
         "UploadNotFound"},
        // update path
        {"update of unknown FileID",
         "POST",
         "update",
         {},
         Auth::ada,
         "application/json",
         R"({"FileID":"11111111-2222-3333-4444-555555555555","UploadedFileSize":1,"IsComplete":false,"IsCancelled":false,"ResetUploadID":false})",
         200,
         "UploadNotFound"},
        {"progress of someone else's file",
         "POST",
         "update",
         {},
         Auth::ben,
         "application/json",
         R"({"FileID":"@M@","UploadedFileSize":1,"IsComplete":false,"IsCancelled":false,"ResetUploadID":false})",
         200,
         "UnauthorizedToUpload"},
        {"progress past the size",
         "POST",
         "update",
         {},
         Auth::ada,
         "application/json",
         R"({"FileID":"@M@","UploadedFileSize":17825793,"IsComplete":false,"IsCancelled":false,"ResetUploadID":false})",
         200,
         "InvalidParameter"},
        {"flag as text",
         "POST",
         "update",
         {},
         Auth::ada,
         "application/json",
         R"({"FileID":"@M@","UploadedFileSize":1,"IsComplete":"false"})",
         400,
         "InvalidParameter"},
        {"no UploadedFileSize",
         "POST",
         "update",
         {},
         Auth::ada,
         "application/json",
         R"({"FileID":"@M@","IsComplete":false})",
         400,
         "InvalidParameter"},
        {"complete and reset at once",
         "POST",
         "update",
         {},
         Auth::ada,
         "application/json",
         R"({"FileID":"@D@","FinalizedFileSize":1000,"UploadedFileSize":1000,"IsComplete":true,"ResetUploadID":true})",
         400,
         "InvalidParameter"},
        {"reset without size",
         "POST",
         "update",
         {},
         Auth::ada,
         "application/json",
         R"({"FileID":"@M@","UploadedFileSize":1,"ResetUploadID":true})",
         400,
         "InvalidParameter"},
        {"completion without size",
         "POST",
         "update",
         {},
         Auth::ada,
         "application/json",
         R"({"FileID":"@D@","UploadedFileSize":1000,"IsComplete":true})",
         400,
         "InvalidParameter"},
        {"completion of parts never signed",
         "POST",
         "update",
         {},
         Auth::ada,
         "application/json",
         R"({"FileID":"@M@","FinalizedFileSize":17825792,"UploadedFileSize":17825792,"IsComplete":true,"UploadID":"upl-1"})",
         200,
         "InvalidParameter"},
        {"completion of a multipart upload without UploadID",
         "POST",
         "update",
         {},
         Auth::ada,
         "application/json",
         R"({"FileID":"@M@","FinalizedFileSize":17825792,"UploadedFileSize":17825792,"IsComplete":true})",
         200,
         "InvalidParameter"},
        {"completion of another multipart upload",
         "POST",
         "update",
         {},
         Auth::ada,
         "application/json",
         R"({"FileID":"@M@","FinalizedFileSize":17825792,"UploadedFileSize":17825792,"IsComplete":true,"UploadID":"upl-2"})",
         200,
         "UploadNotFound"},
        {"UploadID on a single PUT",
         "POST",
         "update",
         {},
         Auth::ada,
         "application/json",
         R"({"FileID":"@D@","FinalizedFileSize":1000,"UploadedFileSize":1000,"IsComplete":true,"UploadID":"upl-1"})",
         200,
         "InvalidParameter"},
        {"query on update",
         "POST",
         "update",
         {{"include", "complete"}},
         Auth::ada,
         "application/json",
         R"({"FileID":"@D@","UploadedFileSize":1})",
         400,
         "InvalidParameter"},
    };

    // Installed before the first request, so the log lines of the whole table are there for the
    // searches at the end.
    brv::test::LogCapture log;
    for (const Case& c : cases) {
        std::optional<std::string> cookie;
        switch (c.auth) {
        case Auth::ada: cookie = ".ASPXAUTH=" + api.adaToken; break;
        case Auth::ben: cookie = ".ASPXAUTH=" + api.benToken; break;
        case Auth::forged: cookie = ".ASPXAUTH=forged-token-0123456789"; break;
        // Still sends a cookie, just not the sign-in one, so the rows named "no cookie" cover a
        // header that holds other things.
        case Auth::none: cookie = "theme=dark"; break;
        }
        // Taken anew in each round, because the set-up above has already signed URLs.
        size_t presignsBefore = api.store.presigns.size();
        Reply reply = api.call(c.method, std::string(UploadApiService::kBasePath) + c.operation, replaced(c.body, ids),
                               c.query, cookie, c.contentType);
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
        QJsonObject error = reply.json().value("Error").toObject();
        // The row's name goes into each message, since the same line checks the whole table.
        EXPECT_EQ(error.value("ErrorCode").toString().toStdString(), c.errorCode) << c.name << ": " << reply.body;
        EXPECT_TRUE(error.value("Message").isString()) << c.name;
        // Compared as a JSON value: a missing member or the text "false" would not equal it, while
        // a plain toBool would take either for false.
        EXPECT_EQ(error.value("Success"), QJsonValue(false)) << c.name;
        // The reason also goes into the notes of the exchange, from which the request log is
        // written.
        EXPECT_EQ(reply.exchange.notes.count("refusal"), 1u) << c.name;
        // A signed URL works at the store without any further check, so a refusal must come before
        // signing. For "4,5" this also means that the valid part 4 is not signed along with the
        // refused part 5.
        EXPECT_EQ(api.store.presigns.size(), presignsBefore) << c.name << ": a refused request signed a URL";
        if (c.status == 405) {
            // HTTP asks a 405 answer to name the methods that are allowed.
            EXPECT_EQ(reply.allow, "POST") << c.name;
        }
    }
    // Refusals are logged, never with the token.
    EXPECT_NE(log.all().find("Upload API refused"), std::string::npos);
    // Looks for a piece of the forged token, so a shortened form that still begins like it would
    // be found too.
    EXPECT_EQ(log.all().find("forged-token"), std::string::npos);
    EXPECT_EQ(log.all().find(api.adaToken), std::string::npos);

    // None of the refusals changed the multipart upload: it still takes its parts.
    EXPECT_EQ(partUrls(multi, "upl-1", "3,4").status, 200);
    // Signed parts add up over several requests: 1 and 2 from the set-up, 3 and 4 from the line
    // above.
    EXPECT_EQ(api.service->record(multi)->signedParts, (std::set<int>{1, 2, 3, 4}));
}

// --- completion against the store --------------------------------------------

TEST_F(UploadApiServiceTest, CompletionIsCheckedAgainstTheStoredObject) {
    // storedSize is what the store holds and declared is what the completion claims; initiate uses
    // 1000 in each case. All three have to agree for the completion to be taken.
    struct Case {
        const char* name;
        std::optional<std::uint64_t> storedSize;  // nothing: no object in the store
        std::uint64_t declared;
        std::string outcome;
    };
    // In the fourth row the store and the completion agree on 1001 bytes, and it is refused
    // because the file was initiated with 1000.
    const Case cases[] = {
        {"object missing", std::nullopt, 1000, "200 InvalidParameter"},
        {"object shorter", 999, 1000, "200 InvalidParameter"},
        {"object longer", 1001, 1000, "200 InvalidParameter"},
        {"declared size differs from the initiated one", 1001, 1001, "200 InvalidParameter"},
        {"matches", 1000, 1000, "200"},
    };
    for (const Case& c : cases) {
        // Each case has its own path, so no stored object and no record is shared between them.
        // The store's key is the delivery id, a slash and this path.
        std::string fileId = initiate(std::string("c/") + c.name, 1000);
        std::string key = kDelivery + "/c/" + c.name;
        // With no size given the key stays absent, and the fake store reports the object as
        // missing.
        if (c.storedSize) api.store.objects[key] = {*c.storedSize, "d41d8cd98f00b204e9800998ecf8427e"};
        Reply reply = complete(fileId, c.declared);
        EXPECT_EQ(outcome(reply), c.outcome) << c.name << ": " << reply.body;
        // A refused completion leaves the record open, so the client can send the missing data and
        // try again.
        EXPECT_EQ(api.service->record(fileId)->state,
                  c.outcome == "200" ? FileUpload::State::complete : FileUpload::State::open)
            << c.name;
    }
}

// Reading a large object back for its MD5 costs the store as much as taking it
// did; above the limit only its size is asked for, and still checked.
TEST(UploadApiCompletionReadTest, ObjectsAboveTheMd5LimitHaveOnlyTheirSizeChecked) {
    // As bytes the two sizes are 67108864 and 629145600. Nothing of that size is allocated, since
    // the fake store holds numbers instead of contents.
    constexpr std::uint64_t k64MiB = 64ull << 20;
    constexpr std::uint64_t k600MiB = 600ull << 20;
    // readWhole says which question the store must be asked: objectInfo, which gives the MD5 too,
    // or objectSize alone.
    struct Case {
        const char* name;
        std::optional<qint64> limit;  // "completionMd5MaxBytes"; nothing: the default
        std::uint64_t size;
        std::optional<std::uint64_t> stored;  // nothing: no object in the store
        std::string outcome;
        bool readWhole;  // the object was read back (MD5) rather than its size asked for
    };
    // The limit itself still counts as below: 64 MiB is read back, and one byte more is not. By
    // the same rule a limit of 0 reads an empty file but not one of a single byte. A negative
    // limit is ignored, so 64 MiB is read back again.
    const Case cases[] = {
        {"default limit, at the limit", std::nullopt, k64MiB, k64MiB, "200", true},
        {"default limit, one byte above", std::nullopt, k64MiB + 1, k64MiB + 1, "200", false},
        {"default limit, 600 MiB", std::nullopt, k600MiB, k600MiB, "200", false},
        {"above the limit, a byte short in the store", std::nullopt, k600MiB, k600MiB - 1, "200 InvalidParameter",
         false},
        {"above the limit, longer in the store", std::nullopt, k600MiB, k600MiB + 1, "200 InvalidParameter", false},
        {"above the limit, missing from the store", std::nullopt, k600MiB, std::nullopt, "200 InvalidParameter", false},
        {"limit raised by the fixture", qint64(1) << 30, k600MiB, k600MiB, "200", true},
        {"limit 0, empty file", 0, 0, 0, "200", true},
        {"limit 0, one byte", 0, 1, 1, "200", false},
        {"negative limit keeps the default", -5, k64MiB, k64MiB, "200", true},
    };
    const std::string md5 = "9e107d9d372bb6826bd81d3542a419d6";
    for (const Case& c : cases) {
        // Every size goes in one PUT here, so the completion needs no parts.
        QJsonObject own{{"multipartThreshold", qint64(1) << 40}};
        // Inserted only when the case names a limit; leaving the member out is what tests the
        // default.
        if (c.limit) own.insert("completionMd5MaxBytes", *c.limit);
        // A harness for each case, because the options are read from the fixture when the service
        // is built. It also starts with empty request lists, which the counts below need.
        UploadApiHarness api(QJsonObject{{"upload", own}});
        Reply initiated =
            api.post("initiate", R"({"SessionID":")" + kDelivery + R"(","FilePath":"big.mp4","FinalizedFileSize":)" +
                                     std::to_string(c.size) + "}");
        const std::string fileId = initiated.json().value("FileID").toString().toStdString();
        ASSERT_TRUE(isGuid(fileId)) << c.name << ": " << initiated.body;
        const std::string key = kDelivery + "/big.mp4";
        if (c.stored) api.store.objects[key] = {*c.stored, md5};

        Reply reply =
            api.post("update", R"({"FileID":")" + fileId + R"(","FinalizedFileSize":)" + std::to_string(c.size) +
                                   R"(,"UploadedFileSize":)" + std::to_string(c.size) + R"(,"IsComplete":true})");
        EXPECT_EQ(outcome(reply), c.outcome) << c.name << ": " << reply.body;
        const std::vector<std::string> once{key}, none;
        // One question to the store in total, of the right kind. This holds for the refused cases
        // too, as the store has to be asked before its answer can be compared.
        EXPECT_EQ(api.store.infoRequests, c.readWhole ? once : none) << c.name;
        EXPECT_EQ(api.store.sizeRequests, c.readWhole ? none : once) << c.name;
        const bool completed = c.outcome == "200";
        // The size check is as strict above the limit: one byte too few or too many leaves the
        // record open.
        EXPECT_EQ(api.service->record(fileId)->state, completed ? FileUpload::State::complete : FileUpload::State::open)
            << c.name;
        // The notes and the restart below concern a finished upload, so refused cases end here.
        if (!completed) continue;
        EXPECT_EQ(reply.exchange.notes.at("size"), std::to_string(c.size)) << c.name;
        // The note is absent rather than empty when the object was not read, so a reader of the
        // request log does not take it for a result.
        EXPECT_EQ(reply.exchange.notes.count("md5"), c.readWhole ? 1u : 0u) << c.name;
        EXPECT_EQ(api.service->record(fileId)->md5Hex, c.readWhole ? md5 : "") << c.name;

        // A record without an MD5 survives a restart.
        UploadApiHarness fresh;
        // The second harness has an empty store, so what it knows about the file can come only
        // from the saved state. An empty md5Hex must load as it is and not count as a damaged
        // record.
        fresh.service->loadState(api.service->saveState());
        ASSERT_TRUE(fresh.service->record(fileId)) << c.name;
        EXPECT_EQ(fresh.service->record(fileId)->state, FileUpload::State::complete) << c.name;
        EXPECT_EQ(fresh.service->record(fileId)->md5Hex, c.readWhole ? md5 : "") << c.name;
    }
}

TEST_F(UploadApiServiceTest, MultipartCompletionNeedsEveryPartAndTheCompletionUrl) {
    const std::string key = kDelivery + "/m.mp4";
    std::string fileId = initiate("m.mp4", k17MiB);
    // The object is in the store from the start, with the right size. The refusal below can
    // therefore come only from the missing part, not from the store.
    api.store.objects[key] = {k17MiB, "0123456789abcdef0123456789abcdef"};

    // Part 3 is left out. The completion URL is granted all the same, so the missing part is
    // noticed at the completion itself.
    ASSERT_EQ(partUrls(fileId, "upl-1", "1,2,4").status, 200);
    ASSERT_EQ(completeUrl(fileId, "upl-1").status, 200);
    EXPECT_EQ(outcome(complete(fileId, k17MiB, "upl-1")), "200 InvalidParameter") << "part 3 was never signed";

    // Signing the last part is enough to make the same completion succeed: the refused attempt did
    // not spoil the record, and the completion URL need not be asked for again.
    ASSERT_EQ(partUrls(fileId, "upl-1", "3").status, 200);
    EXPECT_EQ(outcome(complete(fileId, k17MiB, "upl-1")), "200");
    // Two completions were sent but the store was read once, so the refused one ended before it
    // reached the store.
    EXPECT_EQ(api.store.infoRequests, std::vector<std::string>{key}) << "the store is read only once all checks pass";

    std::string second = initiate("m2.mp4", k17MiB);
    api.store.objects[kDelivery + "/m2.mp4"] = {k17MiB, "0123456789abcdef0123456789abcdef"};
    // The opposite gap: all four parts are signed, but completeUrl is not called.
    ASSERT_EQ(partUrls(second, "upl-2", "1,2,3,4").status, 200);
    EXPECT_EQ(outcome(complete(second, k17MiB, "upl-2")), "200 InvalidParameter")
        << "the completion URL was never asked for";
}

TEST_F(UploadApiServiceTest, PartUrlRequestsFromManyThreadsAreAllRecorded) {
    // 83886080 bytes, an exact multiple of the part size, so the last part is a full one and 16 is
    // the highest number allowed.
    const std::uint64_t size = 16 * 5242880;  // 16 parts
    std::string fileId = initiate("big.mp4", size);
    std::vector<std::thread> threads;
    // Atomic because sixteen threads may count at once.
    std::atomic<int> accepted{0};
    for (int part = 1; part <= 16; ++part) {
        // The part number is captured by value, as the loop variable changes while threads start.
        // The rest is captured by reference and outlives the threads, which are joined below.
        // Whichever request comes first ties the file to upl-1; the others name the same id, so
        // their order does not matter.
        threads.emplace_back([&, part] {
            if (partUrls(fileId, "upl-1", std::to_string(part)).status == 200) ++accepted;
        });
    }
    // The record may be looked at only after this, when no request is running.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(accepted.load(), 16);
    std::set<int> all;
    for (int part = 1; part <= 16; ++part) all.insert(part);
    // An update lost between two threads would leave a number out of the set even though its
    // request was answered with 200.
    EXPECT_EQ(api.service->record(fileId)->signedParts, all);
}

TEST_F(UploadApiServiceTest, CancelledUploadIsNoLongerKnown) {
    // A part has been signed before the cancel, so the file has a store upload id that a later
    // initiate could resume if the record were kept.
    std::string fileId = initiate("c.mp4", k17MiB);
    ASSERT_EQ(partUrls(fileId, "upl-1", "1").status, 200);
    Reply cancelled = api.post(
        "update", R"({"FileID":")" + fileId +
                      R"(","UploadedFileSize":0,"IsComplete":false,"IsCancelled":true,"ResetUploadID":false})");
    expectJson(cancelled, "{}");
    EXPECT_EQ(cancelled.exchange.notes.at("operation"), "cancel");
    // The cancelled file gets the same answer as a FileID the service has not seen.
    EXPECT_EQ(partUrls(fileId, "upl-1", "2").json().value("Error").toObject().value("ErrorCode").toString(),
              "UploadNotFound");
    EXPECT_EQ(outcome(complete(fileId, k17MiB, "upl-1")), "200 UploadNotFound");
    // Initiating the file again starts a new upload rather than resuming the cancelled one.
    Reply again =
        api.post("initiate", R"({"SessionID":")" + kDelivery + R"(","FilePath":"c.mp4","FinalizedFileSize":17825792})");
    // Same delivery, path and size as before, which would resume an open upload; the cancel is
    // what makes the difference.
    EXPECT_NE(again.json().value("FileID").toString().toStdString(), fileId);
    EXPECT_FALSE(again.json().contains("ContentStoreUploadID"));
}

// A client killed right after a completion has saved an older state: what it
// asks again must lead it to start over, never to a refusal it cannot get past.
TEST_F(UploadApiServiceTest, ACompleteUploadIsGoneUntilAResetStartsItOver) {
    // Brings a file all the way to completion first, with each step the service requires: four
    // parts, the completion URL and the object in the store.
    std::string fileId = initiate("done.mp4", k17MiB);
    ASSERT_EQ(partUrls(fileId, "upl-1", "1,2,3,4").status, 200);
    ASSERT_EQ(completeUrl(fileId, "upl-1").status, 200);
    api.store.objects[kDelivery + "/done.mp4"] = {k17MiB, "0123456789abcdef0123456789abcdef"};
    ASSERT_EQ(outcome(complete(fileId, k17MiB, "upl-1")), "200");

    // An ordinary progress report over one part of 5242880 bytes, as a client would send that does
    // not know the upload is finished.
    const std::string progress = R"({"FileID":")" + fileId +
                                 R"(","UploadedFileSize":5242880,"IsComplete":false,"IsCancelled":false,)"
                                 R"("ResetUploadID":false})";
    // These three requests would continue the upload and are answered as if it were unknown. To
    // the client UploadNotFound means starting over, which the reset below makes possible.
    EXPECT_EQ(outcome(partUrls(fileId, "upl-1", "4")), "200 UploadNotFound");
    EXPECT_EQ(outcome(completeUrl(fileId, "upl-1")), "200 UploadNotFound");
    EXPECT_EQ(outcome(api.post("update", progress)), "200 UploadNotFound");
    EXPECT_EQ(outcome(complete(fileId, k17MiB, "upl-1")), "200") << "a repeated completion is answered the same";
    // None of the requests above may have reopened the record.
    EXPECT_EQ(api.service->record(fileId)->state, FileUpload::State::complete);

    Reply reset =
        api.post("update", R"({"FileID":")" + fileId +
                               R"(","FinalizedFileSize":17825792,"UploadedFileSize":0,"ResetUploadID":true})");
    expectJson(reset, "{}");
    // The record is looked up under the old FileID and is open again after the reset.
    EXPECT_EQ(api.service->record(fileId)->state, FileUpload::State::open);
    Reply again = api.post(
        "initiate", R"({"SessionID":")" + kDelivery + R"(","FilePath":"done.mp4","FinalizedFileSize":17825792})");
    EXPECT_TRUE(again.json().value("UseMultiPartUpload").toBool()) << again.body;
    // The store has already joined the parts of upl-1, so offering that id again would send the
    // client to an upload that can take no more parts.
    EXPECT_FALSE(again.json().contains("ContentStoreUploadID")) << "a new multipart upload, not the completed one";
}

// --- deliveries, options and saved state --------------------------------------

TEST(UploadApiDeliveriesTest, FixtureDeliveriesAndNoSharedListAtAll) {
    // A delivery that the harness does not seed. It can be known only through the fixture's upload
    // member.
    const std::string fixtureDelivery = "d0d0d0d0-1111-4222-8333-444444444444";
    // The owner given here is ben's user id, so the two requests below show that the owner is read
    // from the fixture as well as the id.
    UploadApiHarness api(QJsonObject{
        {"upload", QJsonObject{{"deliveries",
                                QJsonArray{QJsonObject{{"id", QString::fromStdString(fixtureDelivery)},
                                                       {"sessionId", "ab77ad9b-aedb-4a38-ae39-afc7711dd360"},
                                                       {"ownerUserId", "80bae8fa-b191-45ea-afac-5928a1600669"}}}}}}});
    std::string body = R"({"SessionID":")" + fixtureDelivery + R"(","FilePath":"x","FinalizedFileSize":1})";
    Reply refused = api.post("initiate", body);
    // UnauthorizedToUpload rather than SessionNotFound shows that the delivery was found and that
    // its owner was compared with ada.
    EXPECT_EQ(refused.json().value("Error").toObject().value("ErrorCode").toString(), "UnauthorizedToUpload");
    Reply accepted =
        api.call("POST", std::string(UploadApiService::kBasePath) + "initiate", body, {}, ".ASPXAUTH=" + api.benToken);
    EXPECT_TRUE(accepted.json().contains("FileID")) << accepted.body;

    // Without a shared list a well-formed unknown delivery is let through, and
    // the request log says so.
    api.context->deliveries = nullptr;
    // The same id gets SessionNotFound in the table of refusals, where the shared list exists.
    // Taking the list away after the service was built works because the service looks at the
    // context when a request comes in.
    Reply unchecked = api.post("initiate", R"({"SessionID":"11111111-2222-3333-4444-555555555555","FilePath":"x"})");
    EXPECT_TRUE(unchecked.json().contains("FileID")) << unchecked.body;
    EXPECT_EQ(unchecked.exchange.notes.at("deliveryUnchecked"), "true");
}

TEST(UploadApiOptionsTest, FixtureSetsThresholdAndUrlValidity) {
    // With a threshold of 0 a file of one byte is already above it and goes in parts. The validity
    // replaces the usual 3600 seconds.
    UploadApiHarness api(QJsonObject{{"upload", QJsonObject{{"multipartThreshold", 0}, {"urlValiditySeconds", 60}}}});
    Reply reply = api.post("initiate", R"({"SessionID":")" + kDelivery + R"(","FilePath":"x","FinalizedFileSize":1})");
    EXPECT_TRUE(reply.json().value("UseMultiPartUpload").toBool()) << reply.body;
    // The clock stands at 00:00:00, so 60 seconds lead to 00:01:00. The store must be given the
    // same span, or the reply would promise a time that the URL does not keep.
    EXPECT_EQ(reply.json().value("SignedUrl").toObject().value("Expiration").toString(), "2027-01-01T00:01:00Z");
    EXPECT_EQ(api.store.presigns.back().validFor, 60);
    // 0 is not above the threshold of 0, so the empty file still gets a single PUT.
    Reply empty = api.post("initiate", R"({"SessionID":")" + kDelivery + R"(","FilePath":"e","FinalizedFileSize":0})");
    EXPECT_FALSE(empty.json().value("UseMultiPartUpload").toBool()) << "an empty file cannot go in parts";
}

TEST_F(UploadApiServiceTest, SavedStateLetsAnUploadGoOnAfterARestart) {
    // Leaves one upload half done and finishes another, so that the saved state holds both an open
    // and a complete record.
    std::string multi = initiate("Sub/Screen.mp4", k17MiB);
    ASSERT_EQ(partUrls(multi, "upl-1", "1,2").status, 200);
    std::string direct = initiate("Sub/Audio.m4a", 1000);
    api.store.objects[kDelivery + "/Sub/Audio.m4a"] = {1000, "d41d8cd98f00b204e9800998ecf8427e"};
    ASSERT_EQ(complete(direct, 1000).status, 200);
    QJsonObject saved = api.service->saveState();

    // A new server: new tokens, the same users.
    UploadApiHarness fresh;
    fresh.service->loadState(saved);
    EXPECT_EQ(fresh.service->record(direct)->state, FileUpload::State::complete);
    // The MD5 comes from the record; no object was put into the new harness's store.
    EXPECT_EQ(fresh.service->record(direct)->md5Hex, "d41d8cd98f00b204e9800998ecf8427e");
    ASSERT_TRUE(fresh.service->record(multi));
    // The signed parts have to survive as well. Without them a completion after the restart would
    // be refused until parts 1 and 2 were signed again.
    EXPECT_EQ(fresh.service->record(multi)->signedParts, (std::set<int>{1, 2}));

    // Records belong to user ids, so ada's new token reaches her uploads.
    Reply resumed = fresh.post(
        "initiate", R"({"SessionID":")" + kDelivery + R"(","FilePath":"Sub/Screen.mp4","FinalizedFileSize":17825792})");
    // Delivery, path and size match the loaded record, so the initiate returns the old FileID and
    // the store's upload id instead of starting anew.
    EXPECT_EQ(resumed.json().value("FileID").toString().toStdString(), multi) << resumed.body;
    EXPECT_EQ(resumed.json().value("ContentStoreUploadID").toString(), "upl-1");

    // A damaged record is skipped, the others load.
    QJsonArray files = saved.value("files").toArray();
    // One record is copied and given a state that does not exist. It takes the place of the
    // original and is also appended, so the list of two becomes damaged, good, damaged.
    QJsonObject damaged = files[0].toObject();
    damaged.insert("state", "half-done");
    files.append(damaged);
    files.replace(0, damaged);
    UploadApiHarness partial;
    partial.service->loadState(QJsonObject{{"files", files}});
    // Counts both ids because the test does not depend on which file was saved first. The good
    // record stands between two damaged ones, so a load that stopped at the first bad entry would
    // give 0.
    int loaded = int(bool(partial.service->record(multi))) + int(bool(partial.service->record(direct)));
    EXPECT_EQ(loaded, 1);
}

}  // namespace
}  // namespace devserver::upload::test
