// S3 query-string authentication, signature version 2: what the store checks
// on every pre-signed URL devserver hands out.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace devserver {

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - _ . ~);
// with keepSlashes, '/' stays so that a key's segments survive.
std::string s3UriEncode(const std::string& text, bool keepSlashes);

// "/bucket/key?partNumber=2&uploadId=abc": the key encoded segment by segment,
// the signed sub-resources sorted by name, a bare name for an empty value, and
// values as they are (version 2 signs them unencoded).
std::string s3CanonicalResource(const std::string& bucket, const std::string& key,
                                const std::map<std::string, std::string>& subresources);

// method \n content-MD5 (always empty here) \n content-type \n expires \n resource
std::string s3StringToSign(const std::string& method, const std::string& contentType, std::int64_t expires,
                           const std::string& canonicalResource);

// Base64(HMAC-SHA1(secret, stringToSign)), not URL-encoded.
std::string s3Signature(const std::string& secret, const std::string& stringToSign);

// The whole pre-signed URL: endpoint (scheme, host, port; no trailing slash),
// the encoded path, the sub-resources, AWSAccessKeyId, Expires and the
// URL-encoded Signature.
std::string s3PresignedUrl(const std::string& endpoint, const std::string& bucket, const std::string& key,
                           const std::string& method, const std::string& contentType,
                           const std::map<std::string, std::string>& subresources, std::int64_t expires,
                           const std::string& accessKey, const std::string& secret);

}  // namespace devserver
