/*
 * Exercises the media type parser and the multipart/related splitter, each with the daemon's own
 * layout, with accepted variations and with malformed input. LegacyWire builds the daemon's texts,
 * so the parsers are held to the same bytes its helpers write. Both parsers return a result that
 * tests as false on refusal and can explain the refusal through an optional string. The tests
 * share no state, and each can run alone.
 */
#include "MultipartRelated.h"

#include "LegacyWire.h"

#include <gtest/gtest.h>

using namespace devserver::legacy;

namespace {

TEST(MediaTypeTest, ReadsTheDaemonsMtomContentType) {
    const auto type = parseMediaType(legacywire::mtomContentType());
    // Has to be an ASSERT: the lines below dereference the result, which a failed parse leaves
    // empty.
    ASSERT_TRUE(type);
    EXPECT_EQ(type->type, "multipart/related");
    EXPECT_EQ(*type->parameter("type"), "application/xop+xml");
    EXPECT_EQ(*type->parameter("boundary"), legacywire::kBoundary);
    EXPECT_EQ(*type->parameter("start"), "http://tempuri.org/0");
    EXPECT_EQ(*type->parameter("start-info"), "text/xml");
}

TEST(MediaTypeTest, AcceptsTheUsualSpellings) {
    struct Case {
        const char* text;
        const char* type;
        // Null means that the case makes no claim about a boundary.
        const char* boundary;
    };
    // Type and parameter names match in any letter case, and a trailing semicolon is harmless.
    // Quoted values lose their quotes and backslash escapes, so the third boundary comes out as q,
    // a quote, x.
    const Case cases[] = {
        {"multipart/related; boundary=\"a b\"; type=\"application/xop+xml\"", "multipart/related", "a b"},
        {"Multipart/Related;BOUNDARY=xyz;", "multipart/related", "xyz"},
        {"multipart/related;boundary=\"q\\\"x\"", "multipart/related", "q\"x"},
        {"text/xml; charset=utf-8", "text/xml", nullptr},
        {"text/xml", "text/xml", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto type = parseMediaType(c.text);
        ASSERT_TRUE(type);
        EXPECT_EQ(type->type, c.type);
        if (c.boundary) {
            ASSERT_TRUE(type->parameter("boundary"));
            EXPECT_EQ(*type->parameter("boundary"), c.boundary);
        }
    }
}

// A space in a value is refused here because it is unquoted; the same a b passes in quotes above.
// A repeated parameter is an error too, so neither value silently wins.
TEST(MediaTypeTest, RefusesMalformedTexts) {
    for (const char* text : {"", "text", "/xml", "text/xml; charset", "multipart/related; boundary=\"open",
                             "multipart/related; boundary=a; boundary=b", "multipart/related; boundary=a b",
                             "multipart/related; =x", "text/xml; charset=\"utf-8\" junk"}) {
        SCOPED_TRACE(text);
        std::string why;
        EXPECT_FALSE(parseMediaType(text, &why));
        EXPECT_FALSE(why.empty());
    }
}

TEST(MultipartRelatedTest, SplitsTheDaemonsBodyIntoEnvelopeAndData) {
    // Data that looks like framing must come through untouched.
    const std::string data("\0\r\n--x\r\n\xff", 8);
    const std::string envelope = legacywire::uploadChunkEnvelope("s", "f", "0");
    const std::string body = legacywire::mtomBody(envelope, data);

    const auto parts = MultipartRelated::parseParts(body, legacywire::kBoundary);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].body, envelope);
    // The body spells this header Content-Type, so the lookup must ignore case.
    EXPECT_EQ(*(*parts)[0].header("content-type"), "application/xop+xml; charset=UTF-8; type=\"text/xml\"");
    EXPECT_EQ((*parts)[0].contentId(), "http://tempuri.org/0");
    EXPECT_EQ((*parts)[1].body, data);
    EXPECT_EQ(*(*parts)[1].header("content-transfer-encoding"), "binary");
    // Compares addresses, not contents: the result points into the parts vector and is valid only
    // as long as that vector is. An unknown ID yields null.
    EXPECT_EQ(findPartByContentId(*parts, "http://tempuri.org/1"), &(*parts)[1]);
    EXPECT_EQ(findPartByContentId(*parts, "http://tempuri.org/2"), nullptr);
}

TEST(MultipartRelatedTest, AcceptsPreambleEpilogueAndEmptyParts) {
    // Covers text before the first delimiter, spaces after a delimiter and text after the closing
    // one. The first part opens with the blank line, hence no headers. In the second, the CRLF
    // after the blank line already belongs to the closing delimiter, which leaves an empty body.
    const std::string body =
        "preamble text\r\n--b1  \r\n\r\nno headers here\r\n--b1\r\nContent-ID: <x>\r\n\r\n\r\n--b1--\r\nepilogue";
    const auto parts = MultipartRelated::parseParts(body, "b1");
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_TRUE((*parts)[0].headers.empty());
    EXPECT_EQ((*parts)[0].body, "no headers here");
    EXPECT_EQ((*parts)[1].contentId(), "x");
    EXPECT_EQ((*parts)[1].body, "");
}

TEST(MultipartRelatedTest, RefusesBrokenFraming) {
    struct Case {
        const char* name;
        std::string body;
    };
    // Ends without a CRLF, so each case adds its own line end and delimiter, or leaves them out.
    const std::string part = "Content-ID: <a>\r\n\r\nbytes";
    // Each body should break one rule, so that a refusal points to that rule. A lone closing
    // delimiter is refused because it encloses no part.
    const Case cases[] = {
        {"no opening delimiter", "Content-ID: <a>\r\n\r\nbytes\r\n--b1--\r\n"},
        {"other boundary", "--b2\r\n" + part + "\r\n--b2--\r\n"},
        {"no closing delimiter", "--b1\r\n" + part},
        {"last part never closed", "--b1\r\n" + part + "\r\n--b1\r\n" + part},
        {"closing delimiter cut short", "--b1\r\n" + part + "\r\n--b1-"},
        {"no blank line after headers", "--b1\r\nContent-ID: <a>\r\nbytes\r\n--b1--\r\n"},
        {"header without colon", "--b1\r\nContent-ID <a>\r\n\r\nbytes\r\n--b1--\r\n"},
        {"header name with a space", "--b1\r\nContent ID: <a>\r\n\r\nbytes\r\n--b1--\r\n"},
        {"continuation first", "--b1\r\n folded\r\n\r\nbytes\r\n--b1--\r\n"},
        {"header twice", "--b1\r\nContent-ID: <a>\r\nContent-ID: <b>\r\n\r\nbytes\r\n--b1--\r\n"},
        {"junk after delimiter", "--b1junk\r\n" + part + "\r\n--b1--\r\n"},
        {"only a closing delimiter", "--b1--\r\n"},
        {"empty body", ""},
        {"too many parts", [] {
             std::string body;
             // The <= makes one part more than the limit: with a limit of 4 it would write 5.
             for (std::size_t i = 0; i <= MultipartRelated::kMaxParts; ++i) body += "--b1\r\n\r\nx\r\n";
             return body + "--b1--\r\n";
         }()},
        {"headers too long", "--b1\r\nX-Long: " + std::string(MultipartRelated::kMaxHeaderBytes, 'a') +
                                 "\r\n\r\nbytes\r\n--b1--\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that a reason left by an earlier case cannot satisfy the
        // check below.
        std::string why;
        EXPECT_FALSE(MultipartRelated::parseParts(c.body, "b1", &why));
        EXPECT_FALSE(why.empty());
    }
}

// Pins the length limit from both sides, 70 accepted and 71 refused, the maximum RFC 2046 sets.
TEST(MultipartRelatedTest, ChecksTheBoundaryItself) {
    EXPECT_TRUE(MultipartRelated::isValidBoundary(legacywire::kBoundary));
    EXPECT_TRUE(MultipartRelated::isValidBoundary(std::string(70, 'a')));
    EXPECT_FALSE(MultipartRelated::isValidBoundary(""));
    EXPECT_FALSE(MultipartRelated::isValidBoundary(std::string(71, 'a')));
    EXPECT_FALSE(MultipartRelated::isValidBoundary("ends in space "));
    EXPECT_FALSE(MultipartRelated::isValidBoundary("line\r\nbreak"));
    // With an empty boundary this body would be framed correctly, -- opening and ---- closing, so
    // only a check of the boundary itself can refuse it.
    EXPECT_FALSE(MultipartRelated::parseParts("--\r\n\r\nx\r\n----\r\n", ""));
}

}  // namespace
