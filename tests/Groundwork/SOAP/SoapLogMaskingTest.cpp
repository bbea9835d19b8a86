/*
 * Checks the masking applied to SOAP text before it is logged: the text of elements with
 * secret-sounding names and the query or fragment of URLs become three asterisks, and everything
 * else must come through unchanged. Each row pairs an input with its exact expected output.
 */
#include <gtest/gtest.h>

#include "Groundwork/SOAP/SoapLogMasking.h"

using namespace groundwork;

namespace {

TEST(SoapLogMaskingTest, MasksSecretLeavesAndSignedQueries) {
    // Element names match regardless of namespace prefix, and CDATA content is masked as a whole.
    // Empty elements stay empty, as there is nothing to hide. A URL needs a scheme before its
    // query counts: in the row starting with a bare colon, ?y is kept and only the last ?q is
    // masked. A tag that never ends is left alone, but text after a complete Password tag is
    // masked to the end even without a closing tag, so a cut-off message does not reveal it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<userName>bob</userName><password>p&amp;w</password>", "<userName>bob</userName><password>***</password>"},
        {"<s:Password xmlns:s=\"urn:s\">x</s:Password>", "<s:Password xmlns:s=\"urn:s\">***</s:Password>"},
        {"<AuthTicket><![CDATA[a<b]]></AuthTicket>", "<AuthTicket>***</AuthTicket>"},
        {"<SessionCookie>c</SessionCookie><ClientSecret>s</ClientSecret><refreshToken>t</refreshToken>",
         "<SessionCookie>***</SessionCookie><ClientSecret>***</ClientSecret><refreshToken>***</refreshToken>"},
        {"<password/><password></password>", "<password/><password></password>"},
        // An element with children is walked into, not blanked, so the log
        // keeps its shape.
        {"<AuthInfo><User>u</User><Token>t</Token></AuthInfo>",
         "<AuthInfo><User>u</User><Token>***</Token></AuthInfo>"},
        {"<Url>https://s3.example/b/k?AWSAccessKeyId=AK&amp;Expires=1&amp;Signature=zz</Url>",
         "<Url>https://s3.example/b/k?***</Url>"},
        {"<Url>HTTPS://h/p?a=1&amp;X-Amz-Date=2</Url>", "<Url>HTTPS://h/p?***</Url>"},
        // The password sign-in names its password parameter "pass".
        {"<user>bob</user><pass>hunter2</pass>", "<user>bob</user><pass>***</pass>"},
        // Any query is masked: the site's authenticated links and launch links
        // carry their credentials under names of their own.
        {"see http://h/p?sig=1 and http://h/q?page=2", "see http://h/p?*** and http://h/q?***"},
        {"<Url>https://h/p?design=1</Url>", "<Url>https://h/p?***</Url>"},
        {"<uri>brivaro://site.example/recorderlaunch?YT0xJnM9Mg==</uri>",
         "<uri>brivaro://site.example/recorderlaunch?***</uri>"},
        {"<Url>https://h/cb#access_token=t</Url>", "<Url>https://h/cb#***</Url>"},
        {"<M xmlns=\"http://tempuri.org/\"><Url>https://h/p</Url><Url>https://h/q?</Url></M>",
         "<M xmlns=\"http://tempuri.org/\"><Url>https://h/p</Url><Url>https://h/q?</Url></M>"},
        {"://x ?y 1http://h/?q", "://x ?y 1http://h/?***"},
        {"<Name>plain</Name> httpx http:", "<Name>plain</Name> httpx http:"},
        {"<unterminated password", "<unterminated password"},
        {"<Password>never closed", "<Password>***"},
    };
    // Prints the input on failure, because the rows have no names.
    for (const auto& [input, expected] : cases) EXPECT_EQ(maskSecretsForLog(input), expected) << input;
}

}  // namespace
