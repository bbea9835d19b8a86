/*
 * Pins down the text rules of the upload server's wire format: which strings from a request are
 * accepted, and exactly which JSON goes back. Most tests are tables of an input and its expected
 * result, so a new rule is usually one more row. Parsers report refusal as an empty optional and
 * checkers as false. BodyReader additionally keeps a message saying which member was wrong. The
 * tests share no state and can run in any order.
 */
#include "devserver/upload/UploadWire.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace devserver::upload {
namespace {

TEST(UploadWireTest, ChunkIndexesAreDecimalNumbersJoinedByCommas) {
    struct Case {
        const char* text;
        // Empty means the whole list is refused. One bad item spoils it, so "1,,2" gives nothing
        // rather than {1, 2}.
        std::optional<std::vector<int>> numbers;
    };
    const Case cases[] = {
        {"1", std::vector<int>{1}},
        {"1,2,2,3", std::vector<int>{1, 2, 2, 3}},  // duplicates stay; the client keeps them
        {"3,1,2", std::vector<int>{3, 1, 2}},
        {"10000", std::vector<int>{10000}},
        {"", std::nullopt},
        {"0", std::nullopt},  // part numbers start at 1
        {"01", std::nullopt},
        {"1,", std::nullopt},
        {",1", std::nullopt},
        {"1,,2", std::nullopt},
        {"1, 2", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"1.0", std::nullopt},
        {"1234567890", std::nullopt},  // too long for a part number: no overflow
    };
    for (const Case& c : cases) EXPECT_EQ(parseChunkIndexes(c.text), c.numbers) << "\"" << c.text << "\"";
}

// Dots are refused only where they make up a whole path segment: "take.2_et/f" passes, while
// "a/./x" and "a/../../x" do not.
TEST(UploadWireTest, FilePathsMustStayInsideTheDelivery) {
    struct Case {
        // A std::string rather than a C string, because one case holds a NUL byte. Built without
        // its length, "a\0x" would shrink to "a" and no longer test that byte.
        std::string path;
        bool safe;
    };
    const Case cases[] = {
        {"Sub/Video.MP4", true},
        {"k1_et/images/slide.001.jpg", true},
        {"log-0D4E3C52-1B2A-4F00-9C1D-2E3F4A5B6C7D.zip", true},
        {"take.2_et/f", true},
        {"caf\xC3\xA9.mp4", true},
        {"", false},
        {"/etc/passwd", false},
        {"../other/x", false},
        {"a/../../x", false},
        {"a/./x", false},
        {"a//x", false},
        {"a/", false},
        {"a\\x", false},
        {"a\nx", false},
        {std::string("a\0x", 3), false},
        {"caf\xC3", false},  // cut UTF-8
        {std::string(1025, 'a'), false},
    };
    for (const Case& c : cases) EXPECT_EQ(isSafeFilePath(c.path), c.safe) << c.path;
}

TEST(UploadWireTest, SignInCookieIsFoundAmongOthers) {
    struct Case {
        std::vector<std::string> headers;
        // Empty when the cookie is absent, which differs from a cookie present with no value:
        // ".ASPXAUTH=" gives "".
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {{".ASPXAUTH=abc"}, "abc"},
        {{"theme=dark; .ASPXAUTH=abc; lang=en"}, "abc"},
        {{"theme=dark", ".ASPXAUTH=abc"}, "abc"},
        {{".ASPXAUTH=\"abc\""}, "abc"},
        {{"X.ASPXAUTH=abc"}, std::nullopt},
        {{".aspxauth=abc"}, std::nullopt},  // cookie names are case-sensitive
        {{}, std::nullopt},
        {{".ASPXAUTH="}, ""},
    };
    for (const Case& c : cases) {
        Request request;
        // Several headers go in under the same name, so the container must keep repeats. If it
        // dropped the second, the case with "theme=dark" first would not find its cookie.
        for (const std::string& header : c.headers) request.headers.emplace("Cookie", header);
        EXPECT_EQ(cookieValue(request, kAuthCookieName), c.value) << ::testing::PrintToString(c.headers);
    }
}

TEST(UploadWireTest, IdentifiersAndContentTypes) {
    EXPECT_TRUE(isGuid("5b1d6a52-3c1e-4c0f-9d5e-0e7f0a2b9c11"));
    EXPECT_TRUE(isGuid("5B1D6A52-3C1E-4C0F-9D5E-0E7F0A2B9C11"));
    EXPECT_FALSE(isGuid("5b1d6a52-3c1e-4c0f-9d5e-0e7f0a2b9c1"));
    // Right length, but an "x" stands where the first hyphen belongs, so counting characters is
    // not enough.
    EXPECT_FALSE(isGuid("5b1d6a52x3c1e-4c0f-9d5e-0e7f0a2b9c11"));
    EXPECT_FALSE(isGuid("{5b1d6a52-3c1e-4c0f-9d5e-0e7f0a2b9c1}"));
    EXPECT_FALSE(isGuid("5b1d6a52-3c1e-4c0f-9d5e-0e7f0a2b9c1g"));

    // Upload ids have no fixed length or layout. What matters is the character set: "&", "=" or a
    // space would change the meaning of a query string the id is put into.
    EXPECT_TRUE(isStorageUploadId("VXBsb2FkIElEIGZvciA2aWWpbmcncyBteS1tb3ZpZS5tMnRzIHVwbG9hZA"));
    EXPECT_TRUE(isStorageUploadId("0f3c5b2e-1a2b-4c3d"));
    EXPECT_FALSE(isStorageUploadId(""));
    EXPECT_FALSE(isStorageUploadId("a&b=c"));
    EXPECT_FALSE(isStorageUploadId("a b"));

    EXPECT_TRUE(isJsonContentType("application/json"));
    EXPECT_TRUE(isJsonContentType("application/json; charset=utf-8"));
    EXPECT_TRUE(isJsonContentType("Application/JSON"));
    EXPECT_FALSE(isJsonContentType("text/json"));
    EXPECT_FALSE(isJsonContentType("application/x-www-form-urlencoded"));
    EXPECT_FALSE(isJsonContentType(""));
}

TEST(UploadWireTest, ErrorAndSignedUrlObjectsHaveTheClientsMemberNames) {
    auto text = [](const QJsonObject& object) {
        return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
    };
    // Qt writes members in sorted order, so these are the whole objects.
    EXPECT_EQ(
        text(errorBody("UploadNotFound", "no such upload")),
        R"({"Error":{"ErrorCode":"UploadNotFound","ErrorSource":"UploadApi","Message":"no such upload","Success":false}})");
    EXPECT_EQ(text(signedUrlObject("https://s/b/k?x=1", "PUT", "2027-01-01T01:00:00Z")),
              R"({"Expiration":"2027-01-01T01:00:00Z","HttpMethod":{"Method":"PUT"},"Url":"https://s/b/k?x=1"})");
    // 1798761600 is midnight UTC at the start of 2027, and the 3600 seconds on top give 01:00:00.
    EXPECT_EQ(iso8601Utc(std::chrono::system_clock::time_point(std::chrono::seconds(1798765200))),
              "2027-01-01T01:00:00Z");
}

TEST(UploadWireTest, BodyReaderChecksJsonTypes) {
    // Text that fails to parse becomes an empty object here, so a typo in a case's JSON would show
    // up as a missing member.
    auto body = [](const char* json) { return QJsonDocument::fromJson(json).object(); };
    {
        BodyReader reader(body(R"({"FileID":"x","FinalizedFileSize":17825792,"IsComplete":true})"));
        EXPECT_EQ(reader.text("FileID", true), "x");
        EXPECT_EQ(reader.byteCount("FinalizedFileSize", true), 17825792u);
        EXPECT_EQ(reader.flag("IsComplete", true), true);
        // An absent optional member yields nothing but is no error, so ok() still holds below.
        EXPECT_EQ(reader.text("UploadID", false), std::nullopt);
        EXPECT_TRUE(reader.ok());
    }
    struct Bad {
        const char* json;
        const char* problem;
    };
    const Bad bad[] = {
        {R"({"FinalizedFileSize":"12"})", "member \"FinalizedFileSize\" is not a byte count"},
        {R"({"FinalizedFileSize":-1})", "member \"FinalizedFileSize\" is not a byte count"},
        {R"({"FinalizedFileSize":1.5})", "member \"FinalizedFileSize\" is not a byte count"},
        {R"({"FinalizedFileSize":1e300})", "member \"FinalizedFileSize\" is not a byte count"},
        {R"({})", "missing member \"FinalizedFileSize\""},
    };
    for (const Bad& b : bad) {
        BodyReader reader(body(b.json));
        EXPECT_EQ(reader.byteCount("FinalizedFileSize", true), std::nullopt) << b.json;
        // The empty result is the same for a missing and a mistyped member; only the message tells
        // them apart.
        EXPECT_EQ(reader.problem(), b.problem) << b.json;
    }
    // Optional excuses absence, not a wrong type: the string "true" is not converted. FileID is
    // mistyped too, but it is never read, so the problem names IsComplete alone.
    BodyReader flags(body(R"({"IsComplete":"true","FileID":7})"));
    EXPECT_EQ(flags.flag("IsComplete", false), std::nullopt);
    EXPECT_EQ(flags.problem(), "member \"IsComplete\" is not a boolean");
    BodyReader texts(body(R"({"FileID":7})"));
    EXPECT_EQ(texts.text("FileID", true), std::nullopt);
    EXPECT_EQ(texts.problem(), "member \"FileID\" is not a string");
}

}  // namespace
}  // namespace devserver::upload
