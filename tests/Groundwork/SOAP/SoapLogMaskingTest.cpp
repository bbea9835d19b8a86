#include <gtest/gtest.h>

#include "SoapLogMasking.h"

namespace {

TEST(SoapLogMaskingTest, MasksSecretLeavesAndSignedQueries) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<userName>bob</userName><password>p&amp;w</password>", "<userName>bob</userName><password>***</password>"},
        {"<s:Password xmlns:s=\"urn:s\">x</s:Password>", "<s:Password xmlns:s=\"urn:s\">***</s:Password>"},
        {"<AuthTicket><![CDATA[a<b]]></AuthTicket>", "<AuthTicket>***</AuthTicket>"},
        {"<SessionCookie>c</SessionCookie><ClientSecret>s</ClientSecret><refreshToken>t</refreshToken>",
         "<SessionCookie>***</SessionCookie><ClientSecret>***</ClientSecret><refreshToken>***</refreshToken>"},
        {"<password/><password></password>", "<password/><password></password>"},
        // An element with children is walked into, not blanked, so the log
        // keeps its shape.
        {"<AuthInfo><User>u</User><Token>t</Token></AuthInfo>", "<AuthInfo><User>u</User><Token>***</Token></AuthInfo>"},
        {"<Url>https://s3.example/b/k?AWSAccessKeyId=AK&amp;Expires=1&amp;Signature=zz</Url>",
         "<Url>https://s3.example/b/k?***</Url>"},
        {"<Url>HTTPS://h/p?a=1&amp;X-Amz-Date=2</Url>", "<Url>HTTPS://h/p?***</Url>"},
        {"see http://h/p?sig=1 and http://h/q?page=2", "see http://h/p?*** and http://h/q?page=2"},
        {"<Url>https://h/p?design=1</Url>", "<Url>https://h/p?design=1</Url>"},
        {"<Name>plain</Name> httpx http:", "<Name>plain</Name> httpx http:"},
        {"<unterminated password", "<unterminated password"},
        {"<Password>never closed", "<Password>***"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(maskSecretsForLog(input), expected) << input;
}

}  // namespace
