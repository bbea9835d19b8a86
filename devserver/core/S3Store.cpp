/*
 * Signs URLs for clients and sends devserver's own HEAD, GET and DELETE requests to the store.
 * presign only computes a URL; removeObject, objectSize and objectInfo each pass a fresh Md5Sink
 * to send, which runs a signed URL through libcurl while receive hashes and counts the body. send
 * returns true only for a completed transfer with a 2xx status, and only then is the sink's size
 * or digest used.
 */
#include "devserver/core/S3Store.h"

#include "devserver/core/S3Signing.h"

#include "base/Hex.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <memory>

namespace devserver {

namespace {

struct Md5Sink {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    std::uint64_t size = 0;
    std::string errorBody;  // the first bytes of an error reply, for the message
    long status = 0;
};

size_t receive(char* data, size_t, size_t length, void* user) {
    auto* sink = static_cast<Md5Sink*>(user);
    EVP_DigestUpdate(sink->context.get(), data, length);
    sink->size += length;
    // The status is not known here, so the start of a successful body is kept too. The test comes
    // before the append: 511 bytes held plus a 512-byte piece makes 1023 at most.
    if (sink->errorBody.size() < 512) sink->errorBody.append(data, std::min<size_t>(length, 512));
    return length;
}

// One request of devserver's own, signed for the store itself (not the front).
bool send(const StoreSettings& settings, const std::string& method, const std::string& key, Md5Sink& sink,
          std::string* error) {
    // Signed with the real clock's time: the store checks expiry against its own.
    const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                             (std::chrono::system_clock::now() + std::chrono::minutes(5)).time_since_epoch())
                             .count();
    // The content type is signed as empty because these requests send no such header.
    const std::string url = s3PresignedUrl(settings.upstreamEndpoint, settings.bucket, key, method, "", {}, expires,
                                           settings.accessKey, settings.secretKey);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        if (error) *error = "no libcurl handle";
        return false;
    }
    EVP_DigestInit_ex(sink.context.get(), EVP_md5(), nullptr);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // With CURLOPT_NOBODY libcurl does not wait for the body that a HEAD reply's Content-Length
    // announces; a custom method name alone would leave it waiting.
    if (method == "HEAD")
        curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
    else if (method != "GET")
        curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 10L);
    if (!settings.caPath.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, settings.caPath.c_str());
    const CURLcode result = curl_easy_perform(curl.get());
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &sink.status);
    if (result != CURLE_OK) {
        if (error) *error = "store " + method + " failed: " + curl_easy_strerror(result);
        return false;
    }
    // Without CURLOPT_FAILONERROR libcurl counts a 403 or 404 as a completed transfer, so the
    // status needs its own check.
    if (sink.status < 200 || sink.status > 299) {
        if (error) *error = "store answered " + std::to_string(sink.status) + ": " + sink.errorBody;
        return false;
    }
    if (method == "HEAD") {
        // A HEAD reply brings no body, so the sink's size is still 0 and the header must supply
        // it. libcurl gives -1 for an unknown length, while 0 is a valid, empty object.
        curl_off_t length = -1;
        if (curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
            if (error) *error = "store answered HEAD without a Content-Length";
            return false;
        }
        sink.size = static_cast<std::uint64_t>(length);
    }
    return true;
}

}  // namespace

S3Store::S3Store(StoreSettings settings, brv::Clock& clock) : settings_(std::move(settings)), clock_(clock) {}

std::string S3Store::presign(const std::string& method, const std::string& key, const std::string& contentType,
                             const std::map<std::string, std::string>& subresources, std::chrono::seconds validFor) {
    // Expiry follows the injected clock here, unlike in send.
    const auto expires =
        std::chrono::duration_cast<std::chrono::seconds>((clock_.wallNow() + validFor).time_since_epoch()).count();
    // The signature covers bucket and key but not the host, so it is the same for the public
    // endpoint and the upstream one.
    return s3PresignedUrl(settings_.publicEndpoint, settings_.bucket, key, method, contentType, subresources, expires,
                          settings_.accessKey, settings_.secretKey);
}

bool S3Store::removeObject(const std::string& key, std::string* error) {
    Md5Sink sink;
    return send(settings_, "DELETE", key, sink, error);
}

std::optional<std::uint64_t> S3Store::objectSize(const std::string& key, std::string* error) {
    Md5Sink sink;
    if (!send(settings_, "HEAD", key, sink, error)) return std::nullopt;
    return sink.size;
}

std::optional<ObjectStore::ObjectInfo> S3Store::objectInfo(const std::string& key, std::string* error) {
    Md5Sink sink;
    if (!send(settings_, "GET", key, sink, error)) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    // Finalising ends the digest, so it happens once, after the whole body went through receive;
    // an empty object yields the MD5 of no bytes.
    EVP_DigestFinal_ex(sink.context.get(), digest, &length);
    ObjectInfo info;
    info.size = sink.size;
    info.md5Hex = brv::hexLower(digest, length);
    return info;
}

}  // namespace devserver
