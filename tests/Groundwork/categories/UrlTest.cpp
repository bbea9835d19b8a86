/*
 * Checks how URL text is split into parts and how parts are joined into URL text. Parsing keeps
 * the original text for absoluteString() but hands out the path decoded; building goes the other
 * way and escapes what it is given. Both return an empty optional instead of repairing bad input.
 * Percent decoding is also tested on its own, since it has to refuse broken escapes and bytes that
 * are not UTF-8.
 */
#include "base/Url.h"

#include <gtest/gtest.h>

using brv::Url;

namespace {

// A missing scheme or host is an empty string, but port, query and fragment tell missing from
// empty: "/p?" has the query "", "/p" has none.
struct UrlCase {
    std::string text;
    std::string scheme, host;
    std::optional<int> port;
    std::string path;
    std::optional<std::string> query, fragment;
};

TEST(UrlParse, SplitsTheParts) {
    // The path is decoded while the query stays encoded: "%20" becomes a space, "%26" remains,
    // because a decoded "&" would look like a separator. host() leaves out the user name and the
    // IPv6 brackets.
    const UrlCase cases[] = {
        {"https://example.com:8443/a/b%20c?x=1&y=%26#frag", "https", "example.com", 8443, "/a/b c", "x=1&y=%26",
         "frag"},
        {"https://example.com", "https", "example.com", std::nullopt, "", std::nullopt, std::nullopt},
        {"http://[::1]:80/", "http", "::1", 80, "/", std::nullopt, std::nullopt},
        {"https://user@h/p?", "https", "h", std::nullopt, "/p", "", std::nullopt},
        {"file:///tmp/x", "file", "", std::nullopt, "/tmp/x", std::nullopt, std::nullopt},
        {"mailto:a@b", "mailto", "", std::nullopt, "a@b", std::nullopt, std::nullopt},
        {"relative/path?q", "", "", std::nullopt, "relative/path", "q", std::nullopt},
        {"/recorderlaunch?YT1i", "", "", std::nullopt, "/recorderlaunch", "YT1i", std::nullopt},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->absoluteString(), c.text);
        EXPECT_EQ(url->scheme(), c.scheme) << c.text;
        EXPECT_EQ(url->host(), c.host) << c.text;
        EXPECT_EQ(url->port(), c.port) << c.text;
        EXPECT_EQ(url->path(), c.path) << c.text;
        EXPECT_EQ(url->query(), c.query) << c.text;
        EXPECT_EQ(url->fragment(), c.fragment) << c.text;
    }
}

TEST(UrlParse, RefusesTextThatIsNotAUrl) {
    // The rows cover raw spaces and non-ASCII bytes, incomplete escapes, ports that are too large
    // or not numeric, bad IPv6 brackets, a second "#", and characters that a URL must carry
    // escaped.
    for (const char* text :
         {"https://exa mple.com/", "https://h/\xC3\xA9", "https://h/%G1", "https://h/%4", "https://h/%",
          "http://h:99999/", "http://h:8x/", "http://[::1/", "http://[zz]/", "https://h/a#b#c", "https://h/a\nb",
          "https://h/<script>", "http://h/a[1]", "https://h\\@evil/"}) {
        EXPECT_FALSE(Url::parse(text)) << text;
    }
}

TEST(UrlParse, PathComponentsStartWithTheRootAndAreDecoded) {
    auto url = Url::parse("https://h/Brivaro//Pages/a%20b/");
    ASSERT_TRUE(url);
    // Doubled and trailing slashes add no empty components. The leading "/" marks an absolute
    // path, so "a/b" below has none.
    EXPECT_EQ(url->pathComponents(), (std::vector<std::string>{"/", "Brivaro", "Pages", "a b"}));
    EXPECT_TRUE(Url::parse("https://h")->pathComponents().empty());
    EXPECT_EQ(Url::parse("a/b")->pathComponents(), (std::vector<std::string>{"a", "b"}));
}

TEST(UrlBuild, EncodesQueryValuesSoTheyCannotAddParameters) {
    Url::Components c;
    c.scheme = "https";
    c.host = "example.com";
    c.path = "/a b/\xC3\xBC";
    // An item without a value is written as a bare name, "flag", while an empty value keeps its
    // "=". The characters "/?:@" may stand in a query and stay unescaped.
    c.queryItems = {{{"q", std::string("a&b=c+d e#f/?:@")}, {"flag", std::nullopt}, {"k&=", std::string("")}}};
    c.fragment = "top part";
    auto url = Url::build(c);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(),
              "https://example.com/a%20b/%C3%BC?q=a%26b%3Dc%2Bd%20e%23f/?:@&flag&k%26%3D=#top%20part");
    EXPECT_EQ(url->path(), "/a b/\xC3\xBC");
}

TEST(UrlBuild, RefusesComponentsThatWouldChangeTheUrlsMeaning) {
    // Fixes the scheme and varies just the three parts that can run into each other when joined.
    auto build = [](std::string host, std::optional<int> port, std::string path) {
        Url::Components c;
        c.scheme = "https";
        c.host = std::move(host);
        c.port = port;
        c.path = std::move(path);
        return Url::build(c);
    };
    EXPECT_FALSE(build("evil.com/x", std::nullopt, "/"));
    EXPECT_FALSE(build("user@h", std::nullopt, "/"));
    EXPECT_FALSE(build("h h", std::nullopt, "/"));
    EXPECT_FALSE(build("h", 70000, "/"));
    // Without a leading slash the path would merge with the host into "hrelative".
    EXPECT_FALSE(build("h", std::nullopt, "relative"));
    // With no host, the leading "//" would make "h" read as the host.
    EXPECT_FALSE(build("", std::nullopt, "//h/x"));
    // The address is given without brackets; build adds them so that its colons cannot be taken
    // for the port's.
    ASSERT_TRUE(build("::1", 8443, "/x"));
    EXPECT_EQ(build("::1", 8443, "/x")->absoluteString(), "https://[::1]:8443/x");
}

TEST(PercentEncoding, RemovesEscapesOrRefusesBrokenOnes) {
    EXPECT_EQ(brv::removePercentEncoding("%41%c3%a9+x"), "A\xC3\xA9+x");
    EXPECT_EQ(brv::removePercentEncoding(""), "");
    // %FF and a lone %C3 are not UTF-8, and ED A0 80 encodes a surrogate, which UTF-8 does not
    // allow.
    for (const char* text : {"%", "%4", "%zz", "%FF", "%C3", "a%ED%A0%80"})
        EXPECT_FALSE(brv::removePercentEncoding(text)) << text;
}

}  // namespace
