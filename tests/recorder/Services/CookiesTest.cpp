/*
 * Exercises the cookie jar through server replies and request URLs, then the utility that exports
 * its cookies as JSON records and restores them. The tests share a fixture whose manual clock
 * drives expiry, so no test waits in real time. The utility works on the same jar the test holds,
 * so its effects are checked directly there.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "base/Clock.h"
#include "http/CookieJar.h"
#include "recorder/Services/BRVCookieUtility.h"

using brivaro::BRVCookieUtility;
using brv::http::Cookie;
using brv::http::CookieJar;

namespace {

// Each cookie gets a Set-Cookie header of its own, as joining them with commas would clash with
// the comma inside an expires date.
brv::http::Headers setCookies(std::initializer_list<std::string> fields) {
    brv::http::Headers headers;
    headers.add("Content-Type", "text/xml");
    for (const auto& field : fields) headers.add("Set-Cookie", field);
    return headers;
}

// 2026-12-17 00:00:00 UTC.
constexpr double kNow = 1797465600.0;

// The clock starts at the same second as kNow, so expiry times built from kNow lie ahead of it. It
// is declared before the jar that is constructed with it.
class CookiesTest : public ::testing::Test {
protected:
    CookiesTest() { clock_.setWallNow(std::chrono::system_clock::time_point(std::chrono::seconds(1797465600))); }
    brv::ManualClock clock_;
    std::shared_ptr<CookieJar> jar_ = std::make_shared<CookieJar>(clock_);
};

}  // namespace

// The port and the case of the host do not matter for a match, but a subdomain does not match. The
// cookie with the longer path, /Brivaro, comes first in the header and is left out for /other.
// Plain HTTP gets nothing, not even lang, which was set without the secure attribute.
TEST_F(CookiesTest, TheSignInCookieGoesBackToItsHostOverHttpsOnly) {
    jar_->storeFromResponse("https://site.example:8443/Brivaro/services/Recorder.asmx",
                            setCookies({".ASPXAUTH=t0k3n; path=/; secure; HttpOnly", "lang=en; Path=/Brivaro"}));
    struct Case {
        const char* url;
        std::optional<std::string> header;
    };
    const Case cases[] = {
        {"https://site.example:8443/Brivaro/Api/folders", "lang=en; .ASPXAUTH=t0k3n"},
        {"https://SITE.example/other", ".ASPXAUTH=t0k3n"},
        {"http://site.example/Brivaro/Api", std::nullopt},
        {"https://evil.example/Brivaro/Api", std::nullopt},
        {"https://sub.site.example/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(jar_->cookieHeaderForUrl(c.url), c.header);
    }
}

TEST_F(CookiesTest, RepliesOverPlainHttpAndForeignDomainsWidenNothing) {
    jar_->storeFromResponse("http://site.example/", setCookies({"a=1"}));
    EXPECT_TRUE(jar_->allCookies().empty());
    // A Domain attribute does not make the cookie reach other hosts.
    jar_->storeFromResponse("https://site.example/", setCookies({"b=2; Domain=example"}));
    EXPECT_EQ(jar_->cookieHeaderForUrl("https://other.example/"), std::nullopt);
    EXPECT_EQ(jar_->cookieHeaderForUrl("https://site.example/"), "b=2");
}

TEST_F(CookiesTest, ExpiredCookiesAreDroppedAndAnExpiredSetCookieRemovesOne) {
    jar_->storeFromResponse("https://site.example/", setCookies({".ASPXAUTH=t; path=/", "short=1; Max-Age=10"}));
    // One second past the Max-Age of 10; the cookie without an expiry stays.
    clock_.advance(11.0);
    EXPECT_EQ(jar_->cookieHeaderForUrl("https://site.example/"), ".ASPXAUTH=t");
    // The server's sign-out.
    jar_->storeFromResponse("https://site.example/Brivaro/services/Recorder.asmx",
                            setCookies({".ASPXAUTH=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/; secure"}));
    EXPECT_EQ(jar_->cookieHeaderForUrl("https://site.example/"), std::nullopt);
}

TEST_F(CookiesTest, ExportAndImportKeepTheExpiryToTheMillisecond) {
    // An eighth of a second is exact in binary, so 1797465600 + 3600.125 can be compared as the
    // text 1797469200.125 and again as a number after the round trip.
    Cookie withExpiry{".ASPXAUTH", "t0k3n", "site.example", "/", kNow + 3600.125, true, true};
    Cookie session{"lang", "en", "site.example", "/", std::nullopt, true, false};
    ASSERT_TRUE(jar_->setCookie(withExpiry));
    ASSERT_TRUE(jar_->setCookie(session));

    BRVCookieUtility utility("site.example", jar_);
    const QJsonArray saved = utility.cookieProperties();
    ASSERT_EQ(saved.size(), 2);
    // Written as the keychain holds it, then read back into an empty storage.
    const QByteArray json = QJsonDocument(saved).toJson(QJsonDocument::Compact);
    EXPECT_TRUE(json.contains("\"Expires\":1797469200.125")) << json.toStdString();

    // Emptying the jar first proves that the cookies found later come from the JSON.
    utility.deleteCookies();
    EXPECT_TRUE(jar_->allCookies().empty());
    QJsonArray restored = QJsonDocument::fromJson(json).array();
    // Two unusable entries, a plain string and an object without a name, must be skipped without
    // losing the good ones: the count stays at two.
    restored.append(QString("not a record"));
    restored.append(QJsonObject{{"Value", "no name"}});
    utility.setCookiesFromCookieProperties(restored);
    const auto cookies = jar_->allCookies();
    ASSERT_EQ(cookies.size(), 2u);
    for (const auto& original : {withExpiry, session}) {
        // Looked up by name, so the test does not depend on the order in which the jar lists its
        // cookies.
        const auto found =
            std::find_if(cookies.begin(), cookies.end(), [&](const Cookie& c) { return c.name == original.name; });
        ASSERT_NE(found, cookies.end());
        EXPECT_EQ(*found, original);
    }
}

// Deletion is not limited to the utility's own host: asked for one.example, it removes the cookie
// of two.example too. Export without a server gives an empty array even though the jar holds two
// cookies.
TEST_F(CookiesTest, DeletingClearsEverySiteAndNoServerExportsNothing) {
    jar_->setCookie({"a", "1", "one.example", "/", std::nullopt, true, false});
    jar_->setCookie({"b", "2", "two.example", "/", std::nullopt, true, false});
    EXPECT_TRUE(BRVCookieUtility(std::nullopt, jar_).cookieProperties().isEmpty());
    BRVCookieUtility("one.example", jar_).deleteCookies();
    EXPECT_TRUE(jar_->allCookies().empty());
}
