// Query-string authentication of signature version 2, checked against
// signatures computed independently (openssl dgst -sha1 -hmac over the same
// string to sign).
#include "devserver/core/S3Signing.h"

#include <gtest/gtest.h>

namespace devserver {
namespace {

TEST(S3SigningTest, CanonicalResourceSortsSubresourcesAndEncodesTheKey) {
    struct Case {
        std::string key;
        std::map<std::string, std::string> subresources;
        std::string expected;
    };
    // The map already iterates in name order, so uploadId listed before partNumber still yields
    // partNumber first. An empty value leaves the bare name with no "=". In keys the slashes stay,
    // while a space becomes %20, "+" becomes %2B and each UTF-8 byte is escaped in upper-case hex.
    const std::vector<Case> cases = {
        {"a.mp4", {}, "/bucket/a.mp4"},
        {"a.mp4", {{"uploads", ""}}, "/bucket/a.mp4?uploads"},
        {"a.mp4", {{"uploadId", "0f1e"}, {"partNumber", "12"}}, "/bucket/a.mp4?partNumber=12&uploadId=0f1e"},
        {"dir/sub dir/x+y.mp4", {}, "/bucket/dir/sub%20dir/x%2By.mp4"},
        {"caf\xc3\xa9~_-.txt", {}, "/bucket/caf%C3%A9~_-.txt"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s3CanonicalResource("bucket", c.key, c.subresources), c.expected) << c.key;
    }
}

TEST(S3SigningTest, StringToSignHasAnEmptyContentMd5Line) {
    // The Content-MD5 line stays even though it is empty; dropping it would shift every later
    // field and change the signature.
    EXPECT_EQ(s3StringToSign("PUT", "video/mp4", 1767225600, "/b/k"), "PUT\n\nvideo/mp4\n1767225600\n/b/k");
    // With no content type either, two empty lines stand between the method and the expiry.
    EXPECT_EQ(s3StringToSign("POST", "", 1, "/b/k?uploads"), "POST\n\n\n1\n/b/k?uploads");
}

TEST(S3SigningTest, SignatureMatchesAnIndependentComputation) {
    // This is the string the first URL in the next test signs, so both tests expect the same
    // signature.
    const std::string toSign =
        "PUT\n\nvideo/mp4\n1767225600\n/brivaro-uploads/sessions/ab77/part%20one.mp4?partNumber=2&uploadId=0f1e2d3c";
    // The 20-byte SHA-1 HMAC gives 28 Base64 characters, the last being "=" padding.
    EXPECT_EQ(s3Signature("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", toSign), "PwBTEXdSkBG99D28DYSeUMUsK8M=");
}

TEST(S3SigningTest, PresignedUrlCarriesSubresourcesAndTheEncodedSignature) {
    // The content type is signed but absent from the URL, so the uploader has to send the same
    // header. The padding "=" is escaped as %3D in the query.
    EXPECT_EQ(s3PresignedUrl("https://127.0.0.1:4568", "brivaro-uploads", "sessions/ab77/part one.mp4", "PUT",
                             "video/mp4", {{"uploadId", "0f1e2d3c"}, {"partNumber", "2"}}, 1767225600, "AKID",
                             "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"),
              "https://127.0.0.1:4568/brivaro-uploads/sessions/ab77/part%20one.mp4?partNumber=2&uploadId=0f1e2d3c"
              "&AWSAccessKeyId=AKID&Expires=1767225600&Signature=PwBTEXdSkBG99D28DYSeUMUsK8M%3D");
    EXPECT_EQ(s3PresignedUrl("https://h", "brivaro-uploads", "a.mp4", "POST", "", {{"uploads", ""}}, 1767225600,
                             "S3RVER", "S3RVER"),
              "https://h/brivaro-uploads/a.mp4?uploads&AWSAccessKeyId=S3RVER&Expires=1767225600"
              "&Signature=MJIyHUv2WZWu4VNB0j1AFY3qdEk%3D");
}

}  // namespace
}  // namespace devserver
