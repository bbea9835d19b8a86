// devserver with a real s3rver behind its store front, driven with libcurl the
// way the uploading clients do: pre-signed URLs for a single PUT and for each
// step of a multipart upload. Each test starts its own s3rver (a few seconds).
#include "base/Hex.h"
#include "devserver/core/DevServerHarness.h"
#include "devserver/core/S3rverProcess.h"
#include "tests/devserver/core/CurlCall.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <QJsonObject>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace devserver {
namespace {

using test::curlCall;
using test::CurlReply;
using namespace std::chrono_literals;

std::string hexDigest(const EVP_MD* algorithm, const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, algorithm, nullptr);
    return brv::hexLower(digest, length);
}

std::string md5Hex(const std::string& data) { return hexDigest(EVP_md5(), data); }
std::string sha256Hex(const std::string& data) { return hexDigest(EVP_sha256(), data); }

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

// The text of the first <element>text</element> (no child elements) in `xml`.
std::string xmlText(const std::string& xml, const std::string& element) {
    const std::string open = "<" + element + ">";
    const std::string close = "</" + element + ">";
    for (std::size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
        const std::size_t begin = at + open.size();
        const std::size_t end = std::min(xml.find('<', begin), xml.size());
        if (xml.compare(end, close.size(), close) == 0) return xml.substr(begin, end - begin);
    }
    return "";
}

std::string replaceParam(std::string url, const std::string& from, const std::string& to) {
    const size_t at = url.find(from);
    if (at != std::string::npos) url.replace(at, from.size(), to);
    return url;
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        HarnessOptions options;
        options.withStore = true;
        options.faults = faults_;
        options.adjust = adjust_;
        options.clock = clock_;
        server_ = std::make_unique<DevServerHarness>(options);
        ASSERT_TRUE(server_->ok()) << server_->error();
    }

    ObjectStore& store() { return server_->server().store(); }

    std::vector<std::string> faults_;
    std::function<void(DevServerOptions&)> adjust_;
    brv::Clock* clock_ = nullptr;
    std::unique_ptr<DevServerHarness> server_;
};

TEST_F(StoreTest, MultipartUploadThroughPresignedUrlsLandsByteIdentical) {
    const std::string key = "sessions/ab77ad9b-aedb-4a38-ae39-afc7711dd360/recording one.mp4";
    const std::string file = randomBytes(17 * 1024 * 1024, 17);
    const std::string ca = server_->caPath();

    auto initiate = curlCall("POST", store().presign("POST", key, "video/mp4", {{"uploads", ""}}, 5min), ca, "",
                             {"Content-Type: video/mp4"});
    ASSERT_EQ(initiate.status, 200) << initiate.body;
    const std::string uploadId = xmlText(initiate.body, "UploadId");
    ASSERT_FALSE(uploadId.empty()) << initiate.body;

    constexpr size_t kPart = 5 * 1024 * 1024;
    std::string completion = "<CompleteMultipartUpload>";
    int partNumber = 1;
    for (size_t offset = 0; offset < file.size(); offset += kPart, ++partNumber) {
        const std::string part = file.substr(offset, kPart);
        const std::string url =
            store().presign("PUT", key, "", {{"partNumber", std::to_string(partNumber)}, {"uploadId", uploadId}}, 5min);
        auto reply = curlCall("PUT", url, ca, part);
        ASSERT_EQ(reply.status, 200) << "part " << partNumber << ": " << reply.body;
        EXPECT_EQ(reply.headers["etag"], "\"" + md5Hex(part) + "\"");
        completion += "<Part><PartNumber>" + std::to_string(partNumber) + "</PartNumber><ETag>" +
                      reply.headers["etag"] + "</ETag></Part>";
    }
    completion += "</CompleteMultipartUpload>";
    EXPECT_EQ(partNumber, 5);  // 5 + 5 + 5 + 2 MiB

    auto complete = curlCall("POST", store().presign("POST", key, "application/xml", {{"uploadId", uploadId}}, 5min),
                             ca, completion, {"Content-Type: application/xml"});
    ASSERT_EQ(complete.status, 200) << complete.body;
    EXPECT_EQ(xmlText(complete.body, "Key"), key);

    std::string error;
    auto info = store().objectInfo(key, &error);
    ASSERT_TRUE(info) << error;
    EXPECT_EQ(info->size, file.size());
    EXPECT_EQ(info->md5Hex, md5Hex(file));
    // The size alone comes from a HEAD to the store itself: no log line of the front.
    auto size = store().objectSize(key, &error);
    ASSERT_TRUE(size) << error;
    EXPECT_EQ(*size, file.size());
    EXPECT_TRUE(server_->requestLog("store.head").empty());
    error.clear();
    EXPECT_FALSE(store().objectSize(key + ".missing", &error));
    EXPECT_NE(error.find("404"), std::string::npos) << error;

    auto head = curlCall("HEAD", store().presign("HEAD", key, "", {}, 5min), ca);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers["content-length"], std::to_string(file.size()));
    EXPECT_EQ(server_->requestLog("store.head").size(), 1u);

    auto download = curlCall("GET", store().presign("GET", key, "", {}, 5min), ca);
    ASSERT_EQ(download.status, 200);
    EXPECT_TRUE(download.body == file);

    // Every step went through the front and is in the log, signatures masked.
    EXPECT_EQ(server_->requestLog("store.post").size(), 2u);
    const auto puts = server_->requestLog("store.put");
    ASSERT_EQ(puts.size(), 4u);
    for (const QJsonObject& line : puts) {
        const std::string query = line["query"].toString().toStdString();
        EXPECT_NE(query.find("Signature=***"), std::string::npos) << query;
        EXPECT_EQ(line["status"].toInt(), 200);
    }
    // The parts streamed through the front; the log still has their digests.
    EXPECT_EQ(puts[3]["bodySize"].toInt(), 2 * 1024 * 1024);
    EXPECT_EQ(puts[3]["bodySha256"].toString().toStdString(), sha256Hex(file.substr(15 * 1024 * 1024)));
}

TEST_F(StoreTest, StoreRefusesWhatItsSignatureDoesNotCover) {
    const std::string ca = server_->caPath();
    const std::string key = "single/clip.mp4";
    auto initiate = curlCall("POST", store().presign("POST", "multi.mp4", "", {{"uploads", ""}}, 5min), ca);
    const std::string uploadId = xmlText(initiate.body, "UploadId");
    ASSERT_FALSE(uploadId.empty()) << initiate.body;
    const std::string partUrl =
        store().presign("PUT", "multi.mp4", "", {{"partNumber", "1"}, {"uploadId", uploadId}}, 5min);
    const std::string putUrl = store().presign("PUT", key, "video/mp4", {}, 5min);
    const std::string signature = putUrl.substr(putUrl.find("Signature=") + 10);
    // One character changed, whatever the signature happens to start with.
    std::string badSignature = signature;
    badSignature[0] = badSignature[0] == 'A' ? 'B' : 'A';

    struct Case {
        const char* what;
        std::string url;
        std::string contentType;
        long status;
        const char* code;  // S3 error code in the reply
    };
    const std::vector<Case> cases = {
        {"bad signature", replaceParam(putUrl, "Signature=" + signature, "Signature=" + badSignature), "video/mp4", 403,
         "SignatureDoesNotMatch"},
        {"expired URL", store().presign("PUT", key, "video/mp4", {}, -1s), "video/mp4", 403, "AccessDenied"},
        {"wrong content type", putUrl, "text/plain", 403, "SignatureDoesNotMatch"},
        {"no content type", putUrl, "", 403, "SignatureDoesNotMatch"},
        {"other key", replaceParam(putUrl, "clip.mp4", "clip2.mp4"), "video/mp4", 403, "SignatureDoesNotMatch"},
        {"wrong part number", replaceParam(partUrl, "partNumber=1", "partNumber=2"), "", 403, "SignatureDoesNotMatch"},
        {"part number out of range",
         store().presign("PUT", "multi.mp4", "", {{"partNumber", "10001"}, {"uploadId", uploadId}}, 5min), "", 400,
         "InvalidArgument"},
        {"unsigned", server_->server().storeEndpoint() + "/" + store().bucket() + "/" + key, "video/mp4", 403,
         "AccessDenied"},
        {"signature version 4",
         server_->server().storeEndpoint() + "/" + store().bucket() + "/" + key +
             "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=S3RVER%2F20261217%2Fus-east-1%2Fs3%2Faws4_request"
             "&X-Amz-Date=20261217T000000Z&X-Amz-Expires=300&X-Amz-SignedHeaders=host&X-Amz-Signature=00",
         "video/mp4", 403, "AccessDenied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> headers;
        if (!c.contentType.empty()) headers.push_back("Content-Type: " + c.contentType);
        auto reply = curlCall("PUT", c.url, ca, "payload", headers);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(xmlText(reply.body, "Code"), c.code) << reply.body;
    }
    std::string error;
    EXPECT_FALSE(store().objectInfo(key, &error)) << "a refused PUT stored the object";

    // The untouched URLs work, so the refusals above came from the changes.
    EXPECT_EQ(curlCall("PUT", putUrl, ca, "payload", {"Content-Type: video/mp4"}).status, 200);
    EXPECT_EQ(curlCall("PUT", partUrl, ca, "part").status, 200);
    auto info = store().objectInfo(key, &error);
    ASSERT_TRUE(info) << error;
    EXPECT_EQ(info->size, 7u);
}

// File names come from recordings: spaces, non-ASCII letters and characters
// that are reserved in URLs must all be signed the way the store checks them.
TEST_F(StoreTest, KeysWithSpacesUnicodeAndReservedCharactersAreSignedAsTheStoreChecks) {
    const std::vector<std::string> keys = {
        "d/caf\xc3\xa9 take.mp4",                           // space, two-byte UTF-8
        "d/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x8e\xa5.mp4",  // CJK folder, four-byte UTF-8
        "d/a+b.mp4",
        "d/(1)!'*.mp4",  // escaped by the store, not by URI rules
        "d/a&b=c;d.mp4",
        "d/q?x#y%z.mp4",
        "d/a  b .mp4",
        "d/x[1]{2}^|`\"<>~@$,:.mp4",
    };
    for (const std::string& key : keys) {
        SCOPED_TRACE(key);
        auto reply = curlCall("PUT", store().presign("PUT", key, "application/octet-stream", {}, 5min),
                              server_->caPath(), "abc", {"Content-Type: application/octet-stream"});
        EXPECT_EQ(reply.status, 200) << reply.body;
        std::string error;
        auto info = store().objectInfo(key, &error);
        ASSERT_TRUE(info) << error;
        EXPECT_EQ(info->size, 3u);
        auto size = store().objectSize(key, &error);
        ASSERT_TRUE(size) << error;
        EXPECT_EQ(*size, 3u);
    }
}

// A client whose body ends before its Content-Length: s3rver would keep what
// arrived as the whole object.
struct BrokenBody {
    size_t sent = 0;
    size_t breakAt = 0;
};

size_t sendUntilBreak(char* out, size_t size, size_t count, void* user) {
    auto* body = static_cast<BrokenBody*>(user);
    if (body->sent >= body->breakAt) return CURL_READFUNC_ABORT;
    const size_t n = std::min(size * count, body->breakAt - body->sent);
    std::memset(out, 'b', n);
    body->sent += n;
    return n;
}

CURLcode putThatBreaksOff(const std::string& url, const std::string& caPath, size_t declared, size_t breakAt) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    BrokenBody body{0, breakAt};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, caPath.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(declared));
    curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, sendUntilBreak);
    curl_easy_setopt(curl.get(), CURLOPT_READDATA, &body);
    const CURLcode result = curl_easy_perform(curl.get());
    curl_slist_free_all(headers);
    return result;
}

TEST_F(StoreTest, UploadWhoseBodyBreaksOffLeavesNoShortObject) {
    const std::string ca = server_->caPath();
    const std::string whole(6 * 1024 * 1024, 'w');
    std::string error;

    // The client stops after 3 of the 8 MiB it announced.
    const std::string key = "broken/clip.mp4";
    EXPECT_NE(putThatBreaksOff(store().presign("PUT", key, "", {}, 5min), ca, 8 << 20, 3 << 20), CURLE_OK);
    // The front finishes the request on its own thread after the client left.
    auto line = server_->requestLog("store.put");
    for (int i = 0; i < 500 && line.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        line = server_->requestLog("store.put");
    }
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0]["status"].toInt(), 502);
    EXPECT_EQ(line[0]["notes"].toObject()["discarded"].toString(), "partial object");
    auto info = store().objectInfo(key, &error);
    EXPECT_FALSE(info) << "the store serves " << info->size << " bytes of a broken upload";

    // A whole upload that the store refuses before taking its body (the
    // signature does not match) must not cost the object already there.
    const std::string kept = "broken/kept.mp4";
    ASSERT_EQ(curlCall("PUT", store().presign("PUT", kept, "", {}, 5min), ca, whole).status, 200);
    const std::string url = store().presign("PUT", kept, "video/mp4", {}, 5min);
    EXPECT_EQ(curlCall("PUT", url, ca, whole, {"Content-Type: text/plain"}).status, 403);
    info = store().objectInfo(kept, &error);
    ASSERT_TRUE(info) << error;
    EXPECT_EQ(info->md5Hex, md5Hex(whole));
}

// The front finishes a request on its own thread, possibly after the client
// left; waits (boundedly) until the route has `count` lines.
std::vector<QJsonObject> awaitLines(const DevServerHarness& server, const std::string& route, size_t count) {
    auto lines = server.requestLog(route);
    for (int i = 0; i < 500 && lines.size() < count; ++i) {
        std::this_thread::sleep_for(10ms);
        lines = server.requestLog(route);
    }
    return lines;
}

std::string startMultipart(ObjectStore& store, const std::string& key, const std::string& ca) {
    auto reply = curlCall("POST", store.presign("POST", key, "", {{"uploads", ""}}, 5min), ca);
    return reply.status == 200 ? xmlText(reply.body, "UploadId") : "";
}

// Completes with part 1 alone. s3rver does not compare the ETags listed here
// with its parts: it joins whatever part files it holds.
CurlReply completeWithFirstPart(ObjectStore& store, const std::string& key, const std::string& uploadId,
                                const std::string& etag, const std::string& ca) {
    const std::string xml = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" + etag +
                            "</ETag></Part></CompleteMultipartUpload>";
    return curlCall("POST", store.presign("POST", key, "application/xml", {{"uploadId", uploadId}}, 5min), ca, xml,
                    {"Content-Type: application/xml"});
}

// s3rver truncates a part's file when a new upload of it begins and keeps
// what arrived when the body breaks off; S3 keeps the earlier part instead.
TEST_F(StoreTest, PartWhoseBodyBreaksOffKeepsThePartsEarlierContent) {
    const std::string ca = server_->caPath();
    const std::string key = "broken/parts.mp4";
    const std::string uploadId = startMultipart(store(), key, ca);
    ASSERT_FALSE(uploadId.empty());
    const std::string partUrl = store().presign("PUT", key, "", {{"partNumber", "1"}, {"uploadId", uploadId}}, 5min);
    const std::string first = randomBytes(1024 * 1024, 31);
    auto stored = curlCall("PUT", partUrl, ca, first);
    ASSERT_EQ(stored.status, 200) << stored.body;

    // Again, but the client stops after 3 of the 8 MiB it announced.
    EXPECT_NE(putThatBreaksOff(partUrl, ca, 8 << 20, 3 << 20), CURLE_OK);
    const auto lines = awaitLines(*server_, "store.put", 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["status"].toInt(), 400);
    EXPECT_EQ(lines[1]["notes"].toObject()["discarded"].toString(), "partial part");

    auto complete = completeWithFirstPart(store(), key, uploadId, stored.headers["etag"], ca);
    ASSERT_EQ(complete.status, 200) << complete.body;
    std::string error;
    auto info = store().objectInfo(key, &error);
    ASSERT_TRUE(info) << error;
    EXPECT_EQ(info->size, first.size());
    EXPECT_EQ(info->md5Hex, md5Hex(first));
}

// S3 forgets a multipart upload once it is completed: a second completion
// (a client that died before it heard the first answer) is refused with
// NoSuchUpload, which tells the client to start over, and the object stays.
TEST_F(StoreTest, CompletingACompletedUploadAgainIsNoSuchUpload) {
    const std::string ca = server_->caPath();
    const std::string key = "completed/twice.mp4";
    const std::string uploadId = startMultipart(store(), key, ca);
    ASSERT_FALSE(uploadId.empty());
    const std::string part = randomBytes(300 * 1024, 51);
    auto stored =
        curlCall("PUT", store().presign("PUT", key, "", {{"partNumber", "1"}, {"uploadId", uploadId}}, 5min), ca, part);
    ASSERT_EQ(stored.status, 200) << stored.body;
    auto first = completeWithFirstPart(store(), key, uploadId, stored.headers["etag"], ca);
    ASSERT_EQ(first.status, 200) << first.body;

    auto again = completeWithFirstPart(store(), key, uploadId, stored.headers["etag"], ca);
    EXPECT_EQ(again.status, 404) << again.body;
    EXPECT_EQ(xmlText(again.body, "Code"), "NoSuchUpload") << again.body;
    std::string error;
    auto info = store().objectInfo(key, &error);
    ASSERT_TRUE(info) << error;
    EXPECT_EQ(info->md5Hex, md5Hex(part));

    // Another upload of the same key is not affected.
    const std::string next = startMultipart(store(), key, ca);
    ASSERT_FALSE(next.empty());
    auto nextPart =
        curlCall("PUT", store().presign("PUT", key, "", {{"partNumber", "1"}, {"uploadId", next}}, 5min), ca, part);
    ASSERT_EQ(nextPart.status, 200) << nextPart.body;
    EXPECT_EQ(completeWithFirstPart(store(), key, next, nextPart.headers["etag"], ca).status, 200);
}

// A client that sends raw bytes over TLS and can vanish the way a killed
// process does: the socket closes without a TLS goodbye.
class RawTlsClient {
public:
    RawTlsClient(const std::string& endpoint, const std::string& caPath) {
        const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
        context_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_locations(context_, caPath.c_str(), nullptr) != 1) return;
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        ssl_ = SSL_new(context_);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
        SSL_set_fd(ssl_, fd_);
        connected_ = SSL_connect(ssl_) == 1;
    }
    ~RawTlsClient() {
        abandon();
        SSL_CTX_free(context_);
    }

    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        return connected_ &&
               SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }
    void abandon() {
        if (ssl_) SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
        ssl_ = nullptr;
        fd_ = -1;
        connected_ = false;
    }

private:
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool connected_ = false;
};

// A whole request (`url` is pre-signed) with the given body, no Content-Type.
std::string rawRequest(const std::string& method, const std::string& url, const std::string& body) {
    const size_t pathStart = url.find('/', url.find("//") + 2);
    const std::string host = url.substr(url.find("//") + 2, pathStart - url.find("//") - 2);
    return method + " " + url.substr(pathStart) + " HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class StoreDelayTest : public StoreTest {
protected:
    StoreDelayTest() {
        // Each sleep of a delay= fault is held until the test moves the clock.
        gate_.setSleepsWait(true);
        clock_ = &gate_;
        faults_ = {"route=store.put,nth=1,delay=60000", "route=store.put,nth=2,delay=60000",
                   "route=store.delete,nth=1,delay=60000"};
    }
    void TearDown() override {
        gate_.setSleepsWait(false);  // no request may stay held while the server stops
        server_.reset();
    }

    // Sends the request, waits until the delay holds it, then vanishes and
    // lets the delay end; returns the request's log line.
    QJsonObject sendAndVanishDuringDelay(const std::string& method, const std::string& url, const std::string& body,
                                         const std::string& route) {
        const size_t before = server_->requestLog(route).size();
        RawTlsClient client(server_->server().storeEndpoint(), server_->caPath());
        EXPECT_TRUE(client.connected());
        EXPECT_TRUE(client.send(rawRequest(method, url, body)));
        EXPECT_TRUE(awaitHeld());
        client.abandon();
        gate_.advance(kDelay);
        const auto lines = awaitLines(*server_, route, before + 1);
        return lines.size() > before ? lines.back() : QJsonObject{};
    }

    // True once a request is held (bounded, so that a broken front fails the
    // test rather than hanging it).
    bool awaitHeld() {
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (gate_.sleepers() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
        return gate_.sleepers() > 0;
    }

    static constexpr auto kDelay = 60s;
    brv::ManualClock gate_;
};

// A request whose client is gone before the delay ends never reaches the
// store: a stale part would otherwise replace a newer one of the same number,
// and a completion that checks sizes only would not notice.
TEST_F(StoreDelayTest, RequestWhoseClientLeftDuringTheDelayNeverReachesTheStore) {
    const std::string ca = server_->caPath();
    const std::string key = "delayed/parts.mp4";
    const std::string uploadId = startMultipart(store(), key, ca);
    ASSERT_FALSE(uploadId.empty());
    const std::string partUrl = store().presign("PUT", key, "", {{"partNumber", "1"}, {"uploadId", uploadId}}, 5min);

    // A delayed request whose client waits goes through.
    const std::string current = randomBytes(256 * 1024, 41);
    gate_.setSleepsWait(false);
    auto stored = curlCall("PUT", partUrl, ca, current);
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(gate_.sleeps(), std::vector<double>{60.0});
    gate_.setSleepsWait(true);

    // The stale copy arrives whole, then its client is gone.
    const QJsonObject line = sendAndVanishDuringDelay("PUT", partUrl, randomBytes(64 * 1024, 42), "store.put");
    EXPECT_EQ(line["status"].toInt(-1), 0);
    EXPECT_EQ(line["fault"].toString().toStdString(), "route=store.put,nth=2,delay=60000");
    EXPECT_EQ(line["notes"].toObject()["dropped"].toString(), "client gone");

    auto complete = completeWithFirstPart(store(), key, uploadId, stored.headers["etag"], ca);
    ASSERT_EQ(complete.status, 200) << complete.body;
    std::string error;
    auto info = store().objectInfo(key, &error);
    ASSERT_TRUE(info) << error;
    EXPECT_EQ(info->md5Hex, md5Hex(current));

    // Nor does a delete.
    const QJsonObject deletion =
        sendAndVanishDuringDelay("DELETE", store().presign("DELETE", key, "", {}, 5min), "", "store.delete");
    EXPECT_EQ(deletion["status"].toInt(-1), 0);
    EXPECT_EQ(deletion["notes"].toObject()["dropped"].toString(), "client gone");
    EXPECT_TRUE(store().objectInfo(key, &error)) << "a delete whose client left removed the object";
}

class StoreFaultTest : public StoreTest {
protected:
    StoreFaultTest() { faults_ = {"route=store.put,nth=2,status=503,body=slow down", "route=store.put,nth=3,drop"}; }
};

TEST_F(StoreFaultTest, InjectedFaultsHitExactlyTheNamedUploads) {
    const std::string ca = server_->caPath();
    std::vector<std::string> outcomes;
    for (int i = 1; i <= 4; ++i) {
        const std::string key = "f/" + std::to_string(i);
        auto reply = curlCall("PUT", store().presign("PUT", key, "", {}, 5min), ca, "data");
        std::string error;
        const bool stored = store().objectInfo(key, &error).has_value();
        outcomes.push_back(reply.curlCode != CURLE_OK ? "dropped"
                                                      : std::to_string(reply.status) + (stored ? " stored" : " lost"));
    }
    EXPECT_EQ(outcomes, (std::vector<std::string>{"200 stored", "503 lost", "dropped", "200 stored"}));
    // Reading objects back does not go through the front, so it counts no store.get.
    EXPECT_TRUE(server_->requestLog("store.get").empty());
    const auto lines = server_->requestLog("store.put");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1]["fault"].toString().toStdString(), "route=store.put,nth=2,status=503,body=slow down");
    EXPECT_EQ(lines[2]["status"].toInt(), 0);
}

class DirectStoreTest : public StoreTest {
protected:
    DirectStoreTest() {
        adjust_ = [](DevServerOptions& options) { options.directStore = true; };
    }
};

TEST_F(DirectStoreTest, HandsOutTheStoresOwnUrlsAndTheStoreStillChecksThem) {
    const std::string ca = server_->caPath();
    const std::string url = store().presign("PUT", "direct.bin", "application/octet-stream", {}, 5min);
    auto refused = curlCall("PUT", url, ca, "x", {"Content-Type: text/plain"});
    EXPECT_EQ(refused.status, 403);
    auto stored = curlCall("PUT", url, ca, "x", {"Content-Type: application/octet-stream"});
    EXPECT_EQ(stored.status, 200);
    EXPECT_TRUE(server_->requestLog("store.put").empty());
    std::string error;
    EXPECT_TRUE(store().objectInfo("direct.bin", &error)) << error;
}

// The s3rver child must not outlive devserver, even when devserver is killed
// without a chance to stop it.
TEST(S3rverProcessTest, ChildDiesWithAKilledParent) {
    char pattern[] = "/tmp/devserver-orphan-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    const std::string directory = pattern;
    std::string error;
    auto tls = ensureTlsFiles(directory + "/tls", &error);
    ASSERT_TRUE(tls) << error;

    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        // Stands in for devserver: starts s3rver, says its pid, waits to be killed.
        S3rverProcess process;
        S3rverSettings settings;
        settings.launcherPath = defaultS3rverLauncherPath();
        settings.dataDirectory = directory + "/data";
        settings.certificatePath = tls->serverCertificatePath;
        settings.keyPath = tls->serverKeyPath;
        settings.bucket = "orphan-test";
        settings.accessKey = "S3RVER";
        settings.secretKey = "S3RVER";
        settings.logPath = directory + "/s3rver.log";
        std::string why;
        const pid_t child = process.start(settings, &why) ? process.pid() : -1;
        (void)!::write(report[1], &child, sizeof child);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t child = -1;
    ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(report[0]);
    if (child <= 0) {
        // The stand-in waits to be killed, holding ctest's output pipe open.
        ::kill(parent, SIGKILL);
        ::waitpid(parent, nullptr, 0);
    }
    ASSERT_GT(child, 0);
    ASSERT_EQ(::kill(child, 0), 0);

    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    // The kernel delivers the death signal at once; the child is reaped by
    // whoever inherits it, so wait (briefly) until it is gone or a zombie.
    auto alive = [child] {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string pid, name, state;
        return stat >> pid >> name >> state && state != "Z";
    };
    for (int i = 0; i < 250 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive()) << "s3rver outlived its parent";
    std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace devserver
