/*
 * Builds version 2 pre-signed S3 URLs with functions that share no state. s3PresignedUrl drives
 * the rest: s3CanonicalResource feeds s3StringToSign, s3Signature turns that text into a Base64
 * HMAC, and the URL is assembled around the result. Path and sub-resources are therefore written
 * twice, once to be signed and once for the URL, and the two must describe the same request.
 */
#include "devserver/core/S3Signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace devserver {

namespace {

std::string base64(const unsigned char* bytes, int length) {
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: a 20-byte SHA-1 digest
    // gets 4 * 7 + 1 = 29 bytes, and the resize below cuts that to 28.
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, length);
    out.resize(static_cast<size_t>(written));
    return out;
}

}  // namespace

std::string s3UriEncode(const std::string& text, bool keepSlashes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that a byte above 0x7F still shifts to an index from 0 to 15: 0xC3 becomes %C3.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlashes && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0xf]);
        }
    }
    return out;
}

std::string s3CanonicalResource(const std::string& bucket, const std::string& key,
                                const std::map<std::string, std::string>& subresources) {
    std::string resource = "/" + bucket + "/" + s3UriEncode(key, true);
    char separator = '?';
    for (const auto& [name, value] : subresources) {  // std::map keeps them sorted by name
        resource += separator + name;
        if (!value.empty()) resource += "=" + value;
        separator = '&';
    }
    return resource;
}

std::string s3StringToSign(const std::string& method, const std::string& contentType, std::int64_t expires,
                           const std::string& canonicalResource) {
    return method + "\n\n" + contentType + "\n" + std::to_string(expires) + "\n" + canonicalResource;
}

std::string s3Signature(const std::string& secret, const std::string& stringToSign) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(stringToSign.data()), stringToSign.size(), digest, &length);
    return base64(digest, static_cast<int>(length));
}

std::string s3PresignedUrl(const std::string& endpoint, const std::string& bucket, const std::string& key,
                           const std::string& method, const std::string& contentType,
                           const std::map<std::string, std::string>& subresources, std::int64_t expires,
                           const std::string& accessKey, const std::string& secret) {
    const std::string signature = s3Signature(
        secret, s3StringToSign(method, contentType, expires, s3CanonicalResource(bucket, key, subresources)));
    std::string url = endpoint + "/" + bucket + "/" + s3UriEncode(key, true) + "?";
    for (const auto& [name, value] : subresources) {
        url += name;
        if (!value.empty()) url += "=" + s3UriEncode(value, false);
        // The trailing '&' lets the fixed parameters follow directly, with or without
        // sub-resources.
        url += "&";
    }
    // Base64 may hold '+', '/' and '=', which have meanings of their own in a query string, so the
    // signature is encoded here.
    url += "AWSAccessKeyId=" + s3UriEncode(accessKey, false) + "&Expires=" + std::to_string(expires) +
           "&Signature=" + s3UriEncode(signature, false);
    return url;
}

}  // namespace devserver
