/*
 * Checks the helpers that build and take apart the URLs of the sign-in round trip. One group
 * builds the login page with a return address inside its query, another reads that address back
 * from a redirect, and the rest decode a Base64 query or cut a URL down to its site folders.
 * Unusable input gives an empty optional. Inputs other than host names pass through the local
 * url() helper, which reports text that does not parse.
 */
#include "Groundwork/BRVURLAdditions.h"

#include <gtest/gtest.h>

#include "tests/Groundwork/categories/CategoriesTestSupport.h"

using namespace groundwork;

using brv::Url;

namespace {

Url url(const std::string& text) {
    // EXPECT does not stop the helper, so a failed parse needs a stand-by value. value_or
    // evaluates its argument even when parsing worked, so "invalid:" must itself be a valid URL.
    auto parsed = Url::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(*Url::parse("invalid:"));
}

TEST(LogInUrlWithHost, BuildsTheSignInPageWithTheLaunchPageAsReturnUrl) {
    const std::pair<std::string, std::string> cases[] = {
        {"brivaro.example.com",
         "https://brivaro.example.com/Brivaro/Pages/Auth/Login.aspx"
         "?ReturnUrl=https://brivaro.example.com/Brivaro/Pages/Recorder/LaunchRecorder.aspx"},
        {"localhost:8443",
         "https://localhost:8443/Brivaro/Pages/Auth/Login.aspx"
         "?ReturnUrl=https://localhost:8443/Brivaro/Pages/Recorder/LaunchRecorder.aspx"},
        {"[::1]:8443",
         "https://[::1]:8443/Brivaro/Pages/Auth/Login.aspx"
         // Brackets are not query characters: the value carries them escaped.
         "?ReturnUrl=https://%5B::1%5D:8443/Brivaro/Pages/Recorder/LaunchRecorder.aspx"},
    };
    for (const auto& [host, expected] : cases) {
        auto login = logInUrlWithHost(host);
        ASSERT_TRUE(login) << host;
        EXPECT_EQ(login->absoluteString(), expected);
    }
}

TEST(LogInUrlWithHost, GivesNothingForNoHostOrSomethingElse) {
    EXPECT_FALSE(logInUrlWithHost(std::nullopt));
    // The text may hold a host and an optional port, nothing more. "evil.com/x?" would turn the
    // fixed login path into query text, and since the host is repeated inside the ReturnUrl value,
    // an "&" in it would begin another parameter.
    for (const char* host : {"", "evil.com/x?", "a b", "user@host", "host:99999", "host:", "host:8x", ":8443", "h#frag",
                             "[::1", "h&ReturnUrl=x"})
        EXPECT_FALSE(logInUrlWithHost(std::string(host))) << host;
}

TEST(UrlWithDecodedParameters, DecodesTheBase64Query) {
    // "a=record&s=123&f=9" in Base64.
    auto decoded = urlWithDecodedParameters(url("brivaro://launch/recorderlaunch?YT1yZWNvcmQmcz0xMjMmZj05"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->absoluteString(), "brivaro://launch/recorderlaunch?a=record&s=123&f=9");
    EXPECT_EQ(decoded->path(), "/recorderlaunch");
    EXPECT_EQ(decoded->host(), "launch");

    // Each refusal belongs to a different step: nothing to decode, three characters where padded
    // Base64 needs a multiple of four, a decoded byte outside ASCII, and decoded text that does
    // not fit in a URL.
    EXPECT_FALSE(urlWithDecodedParameters(url("https://h/recorderlaunch")));      // no query
    EXPECT_FALSE(urlWithDecodedParameters(url("https://h/x?YT1")));               // not Base64
    EXPECT_FALSE(urlWithDecodedParameters(url("https://h/x?YT1wbGF5JmQ9w6k=")));  // "a=play&d=é": not ASCII
    EXPECT_FALSE(urlWithDecodedParameters(url("https://h/x?YT1iIGM=")));          // "a=b c": not a URL
}

TEST(UrlStem, KeepsTheSiteFolders) {
    // "/Brivaro" is kept when it is the first folder, and "/Pages" only directly after it, both
    // with exact case. The stem has no trailing slash, while the port and the IPv6 brackets
    // survive.
    const std::pair<const char*, const char*> cases[] = {
        {"https://h.example.com/Brivaro/Pages/Auth/Login.aspx", "https://h.example.com/Brivaro/Pages"},
        {"https://h/Brivaro/Other/x", "https://h/Brivaro"},
        {"https://h/Brivaro", "https://h/Brivaro"},
        {"https://h/Other/Pages", "https://h"},
        {"https://h/brivaro/Pages", "https://h"},
        {"https://h/", "https://h"},
        {"https://h", "https://h"},
        {"https://h:8443/Brivaro/Pages/x", "https://h:8443/Brivaro/Pages"},
        {"http://[::1]:80/Brivaro", "http://[::1]:80/Brivaro"},
    };
    for (const auto& [text, stem] : cases) EXPECT_EQ(urlStem(url(text)), stem) << text;
}

TEST(ReturnUrl, DecodesTheReturnUrlParameterAndLogsNoValues) {
    // The capture has to exist before returnUrl runs, because the log entry is written during that
    // call.
    LogCapture log;
    auto target =
        returnUrl(url("https://h/Brivaro/Pages/Recorder/AuthRedirect.aspx"
                      "?ReturnURL=https%3A%2F%2Fh%2FBrivaro%2FPages%2FViewer.aspx%3Fid%3D7&token=SECRET1"));
    ASSERT_TRUE(target);
    // The value is decoded once: "%3Fid%3D7" becomes "?id=7", so the target's own query comes
    // back.
    EXPECT_EQ(target->absoluteString(), "https://h/Brivaro/Pages/Viewer.aspx?id=7");
    // The line breaks in the message do not split it: the whole parameter list is one entry.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "{\n    ReturnURL = <redacted>;\n    token = <redacted>;\n}");
}

TEST(ReturnUrl, GivesNothingWithoutAUsableParameter) {
    // %C3 alone is not UTF-8, "%25ZZ" decodes to the broken escape "%ZZ", and "a%20b" decodes to
    // text with a space. The last value has a second "=", so the piece is no longer a single name
    // and value.
    for (const char* text : {"https://h/x?returnUrl=https%3A%2F%2Fh%2F",  // other case
                             "https://h/x", "https://h/x?ReturnURL=%C3", "https://h/x?ReturnURL=%25ZZ",
                             "https://h/x?ReturnURL=a%20b", "https://h/x?ReturnURL=https://h/a=b"}) {
        LogCapture log;
        EXPECT_FALSE(returnUrl(url(text))) << text;
    }
}

TEST(IsAuthRedirect, MatchesTheRedirectPageExactly) {
    EXPECT_TRUE(isAuthRedirect(url("https://h/Brivaro/Pages/Recorder/AuthRedirect.aspx?ReturnURL=x")));
    // The comparison uses the decoded path, where %52 is "R". A trailing slash or other letter
    // case makes it a different page.
    EXPECT_TRUE(isAuthRedirect(url("https://h/Brivaro/Pages/Recorder/Auth%52edirect.aspx")));
    EXPECT_FALSE(isAuthRedirect(url("https://h/Brivaro/Pages/Recorder/AuthRedirect.aspx/")));
    EXPECT_FALSE(isAuthRedirect(url("https://h/brivaro/pages/recorder/authredirect.aspx")));
    EXPECT_FALSE(isAuthRedirect(url("https://h/Brivaro/Pages/Viewer.aspx")));
}

}  // namespace
