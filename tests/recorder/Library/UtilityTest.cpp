// The shell's error helpers that the sign-in uses.
#include <gtest/gtest.h>

#include "http/HttpClient.h"
#include "recorder/Library/Utility.h"

namespace {

TEST(UtilityTest, OnlyAServerCertificateThatDidNotVerifyMayBeContinuedPast) {
    const struct {
        std::string domain;
        long code;
        bool certificate;
    } cases[] = {
        {brv::http::kErrorDomain, 60, true},   // the chain or its dates did not verify
        {brv::http::kErrorDomain, 91, true},   // the stapled status is bad
        {brv::http::kErrorDomain, 35, false},  // the handshake failed: no verdict on the certificate
        {brv::http::kErrorDomain, 77, false},  // our own CA file is unreadable
        {brv::http::kErrorDomain, 7, false},   // no connection
        {"Brivaro", 60, false},                // the same number in another domain
        {"NSURLErrorDomain", -1202, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain + " " + std::to_string(c.code));
        EXPECT_EQ(recorder::isServerCertificateError(brv::Error(c.domain, c.code, std::string("failed"), std::nullopt)),
                  c.certificate);
    }
}

TEST(UtilityTest, TheMessageOfAnErrorIsItsDescriptionOrTheOfflineText) {
    EXPECT_EQ(recorder::messageFromError(std::nullopt), std::nullopt);
    EXPECT_EQ(recorder::messageFromError(brv::Error("Any", -1009, std::string("no network"), std::nullopt)),
              "You appear to be offline");
    EXPECT_EQ(recorder::messageFromError(brv::Error("Brivaro", 88, std::string("The call timed out"), std::nullopt)),
              "The call timed out");
}

}  // namespace
