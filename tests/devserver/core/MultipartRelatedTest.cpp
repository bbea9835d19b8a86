/*
 * Exercises the reading of MTOM requests at three levels: the Content-Type text, the multipart
 * framing of the body, and the whole request with its envelope and attachment. Two builders lay
 * out bodies the way each caller does, and the tests compare what comes back with the bytes that
 * went in. The refusal tables go the other way: a row holds input that breaks a rule, and the
 * parser must return nothing and fill in the reason string. parseMtom joins the first level to the
 * last, so a request test can fail in either step.
 */
#include "devserver/core/MtomRequest.h"
#include "devserver/core/MultipartRelated.h"

#include <gtest/gtest.h>

#include <vector>

using namespace devserver;

namespace {

// The two callers' MTOM requests, byte for byte. The upload daemon writes its
// parts itself; the SOAP caller has libcurl's form interface write them, which
// adds a Content-Disposition line to each part.
const std::string kDaemonBoundary = "Boundary+0xAbCdEfGbOuNdArY";
// Repeats the text of kDaemonBoundary as a literal, so the two must be changed together. The body
// is built from the constant, and a mismatch would leave the header announcing a boundary that the
// body does not use.
const std::string kDaemonContentType =
    "multipart/related;type=\"application/xop+xml\";boundary=Boundary+0xAbCdEfGbOuNdArY;"
    "start=\"http://tempuri.org/0\";start-info=\"text/xml\"";

// The line break in front of a delimiter belongs to the delimiter, not to the part before it. That
// is why envelope and data are each followed by CRLF here and yet are expected back without it.
std::string daemonBody(const std::string& envelope, const std::string& data) {
    return "--" + kDaemonBoundary + "\r\n" +
           "Content-Type: application/xop+xml; charset=UTF-8; type=\"text/xml\"\r\n"
           "Content-ID: <http://tempuri.org/0>\r\n"
           "\r\n" +
           envelope +
           "\r\n"
           "--" +
           kDaemonBoundary +
           "\r\n"
           "Content-Type: application/octet-stream\r\n"
           "Content-Transfer-Encoding: binary\r\n"
           "Content-ID: <http://tempuri.org/1>\r\n"
           "\r\n" +
           data +
           "\r\n"
           "--" +
           kDaemonBoundary + "--\r\n";
}

// The quoted boundary B0 has to match the delimiters written out in curlBody, and the start value
// has to match the Content-ID of its first part, or the root would not be found.
const std::string kCurlContentType =
    "multipart/related;type=\"application/xop+xml\";boundary=\"B0\";start=\"http://tempuri.org/0\";"
    "start-info=\"text/xml\"";

// Differs from daemonBody in the Content-Disposition lines and the short boundary. Tests that edit
// the result search for exact header text in it, so rewording a header here also affects those
// edits.
std::string curlBody(const std::string& root, const std::string& attachment) {
    return "--B0\r\n"
           "Content-Disposition: form-data; name=\"foo\"\r\n"
           "Content-Type: application/xop+xml; charset=UTF-8; type=\"text/xml\"\r\n"
           "Content-ID: <http://tempuri.org/0>\r\n"
           "\r\n" +
           root +
           "\r\n--B0\r\n"
           "Content-Disposition: form-data; name=\"project\"; filename=\"buffer\"\r\n"
           "Content-Type: application/octet-stream\r\n"
           "Content-Transfer-Encoding: binary\r\n"
           "Content-ID: <http://tempuri.org/1>\r\n"
           "\r\n" +
           attachment + "\r\n--B0--\r\n";
}

// Takes the two steps in the order a request needs: the media type comes first because its
// parameters say how to split the body and which part is the root. If that step fails the body is
// not looked at, and why is left as the media type parser set it.
std::optional<MtomRequest> parseMtom(const std::string& contentType, const std::string& body, std::string* why) {
    const std::optional<MediaType> type = parseMediaType(contentType, why);
    if (!type) return std::nullopt;
    return MtomRequest::parse(*type, body, why);
}

TEST(MediaTypeTest, ReadsTheDaemonsMtomContentType) {
    const auto type = parseMediaType(kDaemonContentType);
    ASSERT_TRUE(type);
    EXPECT_EQ(type->type, "multipart/related");
    // Parameter values come back without their quotes: type="application/xop+xml" in the header
    // reads as application/xop+xml.
    EXPECT_EQ(*type->parameter("type"), "application/xop+xml");
    EXPECT_EQ(*type->parameter("boundary"), kDaemonBoundary);
    EXPECT_EQ(*type->parameter("start"), "http://tempuri.org/0");
    EXPECT_EQ(*type->parameter("start-info"), "text/xml");
}

TEST(MediaTypeTest, AcceptsTheUsualSpellings) {
    struct Case {
        const char* text;
        const char* type;
        // Null for a row whose text carries no boundary; the loop then skips the parameter check.
        const char* boundary;
    };
    // The rows cover a space inside quotes, a type and a parameter name in other letter case, a
    // trailing semicolon, and a backslash escape. In the escape row the header holds "q\"x" and
    // the value read from it is q"x.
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
        // An ASSERT leaves the whole test, so rows after a failing one do not run. It is needed
        // here because the next lines dereference the result.
        ASSERT_TRUE(type);
        EXPECT_EQ(type->type, c.type);
        if (c.boundary) {
            ASSERT_TRUE(type->parameter("boundary"));
            EXPECT_EQ(*type->parameter("boundary"), c.boundary);
        }
    }
}

TEST(MediaTypeTest, RefusesMalformedTexts) {
    // A repeated parameter is refused even though either value could have been taken. The unquoted
    // boundary=a b is refused as well, while the same value in quotes is accepted in the test
    // above.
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
    const std::string envelope = "<soap:Envelope><soap:Body><UploadChunk/></soap:Body></soap:Envelope>";
    const std::string body = daemonBody(envelope, data);

    // The boundary is passed bare, without the leading dashes that delimiters in the body have.
    const auto parts = MultipartRelated::parseParts(body, kDaemonBoundary);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].body, envelope);
    // The lookup name is in lower case while the body spells it Content-Type, so header names
    // match regardless of case. The value is returned as written, with its quotes and parameters.
    EXPECT_EQ(*(*parts)[0].header("content-type"), "application/xop+xml; charset=UTF-8; type=\"text/xml\"");
    EXPECT_EQ((*parts)[0].contentId(), "http://tempuri.org/0");
    EXPECT_EQ((*parts)[1].body, data);
    EXPECT_EQ(*(*parts)[1].header("content-transfer-encoding"), "binary");
    // Compares addresses, not contents: the result points into the parts vector, so it can be used
    // only while that vector lives and is not changed.
    EXPECT_EQ(findPartByContentId(*parts, "http://tempuri.org/1"), &(*parts)[1]);
    EXPECT_EQ(findPartByContentId(*parts, "http://tempuri.org/2"), nullptr);
}

TEST(MultipartRelatedTest, AcceptsPreambleEpilogueAndEmptyParts) {
    // The two spaces after the first --b1 are padding that a delimiter line may carry. The first
    // part starts with its blank line, so it has no headers. In the second, the CRLF right after
    // the blank line already belongs to the closing delimiter, which leaves a body of zero bytes.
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
    // A well-formed part for the rows whose fault lies in the delimiters, so that the part itself
    // gives no other cause for refusal.
    const std::string part = "Content-ID: <a>\r\n\r\nbytes";
    // In these rows the boundary is b1. Text before the first delimiter is allowed as a preamble,
    // so the first row fails for want of an opening delimiter and not for its leading text. The
    // row cut short ends in --b1-, one dash away from a proper close.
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
        {"too many parts",
         [] {
             std::string body;
             // Counting from 0 up to and including kMaxParts gives one part more than the limit.
             // The parts are otherwise valid, with no headers and the body x.
             for (std::size_t i = 0; i <= MultipartRelated::kMaxParts; ++i) body += "--b1\r\n\r\nx\r\n";
             return body + "--b1--\r\n";
         }()},
        {"headers too long",
         "--b1\r\nX-Long: " + std::string(MultipartRelated::kMaxHeaderBytes, 'a') + "\r\n\r\nbytes\r\n--b1--\r\n"},
        {"too many header lines",
         [] {
             std::string body = "--b1\r\n";
             // The loop runs kMaxHeaderLines + 1 times. Numbered names, X-0, X-1 and so on, keep
             // the rule against repeated headers from refusing the body first.
             for (std::size_t i = 0; i <= MultipartRelated::kMaxHeaderLines; ++i)
                 body += "X-" + std::to_string(i) + ": a\r\n";
             return body + "\r\nbytes\r\n--b1--\r\n";
         }()},
        {"folded lines count too",
         [] {
             std::string body = "--b1\r\nX-Folded: a\r\n";
             // The X-Folded line plus kMaxHeaderLines continuation lines is one line over the
             // limit, though together they form a single header. A count of headers alone would
             // let this through.
             for (std::size_t i = 0; i < MultipartRelated::kMaxHeaderLines; ++i) body += " more\r\n";
             return body + "\r\nbytes\r\n--b1--\r\n";
         }()},
        {"headers never end", "--b1\r\nContent-ID: <a>"},
        {"body ends inside a delimiter", "--b1\r\n\r\nx\r\n--b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_FALSE(MultipartRelated::parseParts(c.body, "b1", &why));
        // A refusal without a reason counts as a failure too, since callers have just this text to
        // report.
        EXPECT_FALSE(why.empty());
    }
}

TEST(MultipartRelatedTest, ChecksTheBoundaryItself) {
    EXPECT_TRUE(MultipartRelated::isValidBoundary(kDaemonBoundary));
    EXPECT_TRUE(MultipartRelated::isValidBoundary("------------------------a1b2c3"));
    // 70 characters is the longest boundary accepted; the check with 71 below pins the other side
    // of the limit.
    EXPECT_TRUE(MultipartRelated::isValidBoundary(std::string(70, 'a')));
    EXPECT_FALSE(MultipartRelated::isValidBoundary(""));
    EXPECT_FALSE(MultipartRelated::isValidBoundary(std::string(71, 'a')));
    // A space is tested at the end because it is barred there; inside a boundary it would be
    // ambiguous with nothing.
    EXPECT_FALSE(MultipartRelated::isValidBoundary("ends in space "));
    EXPECT_FALSE(MultipartRelated::isValidBoundary("line\r\nbreak"));
    EXPECT_FALSE(MultipartRelated::parseParts("--\r\n\r\nx\r\n----\r\n", ""));
}

TEST(MultipartRelatedTest, FindsAContentIdWithOrWithoutAngleBrackets) {
    // The body stops right after the final --b1--, with no line break, and is still complete.
    const std::string body = "--b1\r\nContent-ID: <a@b>\r\n\r\nx\r\n--b1\r\nContent-ID: bare\r\n\r\ny\r\n--b1--";
    const auto parts = MultipartRelated::parseParts(body, "b1");
    ASSERT_TRUE(parts);
    EXPECT_EQ(findPartByContentId(*parts, "a@b"), &(*parts)[0]);
    // Brackets in the wanted id are optional, so a caller may pass the id as it stands in the
    // header or without them.
    EXPECT_EQ(findPartByContentId(*parts, "<a@b>"), &(*parts)[0]);
    // A Content-ID is a message id in angle brackets; a bare one names nothing.
    EXPECT_EQ((*parts)[1].contentId(), std::nullopt);
    EXPECT_EQ(findPartByContentId(*parts, "bare"), nullptr);
    EXPECT_EQ(findPartByContentId(*parts, ""), nullptr);
    EXPECT_EQ(findPartByContentId(*parts, "<>"), nullptr);
}

TEST(MtomRequestTest, SplitsTheCallersLayoutAndKeepsRawBytes) {
    // Zero bytes, a line break and a near-delimiter travel unchanged.
    const std::string bytes = std::string("\x00\x01\xff\r\n--B", 8) + "1\r\n--";
    // The explicit length 8 keeps the leading zero byte, which would otherwise end the literal.
    // The attachment contains CRLF--B1, one character off the real delimiter CRLF--B0, and ends in
    // CRLF-- directly before the true one, so a match that stops early or fails to restart would
    // cut it wrongly.
    const std::string body = curlBody("<root/>", bytes);
    std::string why;
    const auto message = parseMtom(kCurlContentType, body, &why);
    ASSERT_TRUE(message) << why;
    ASSERT_EQ(message->parts.size(), 2u);
    EXPECT_EQ(message->startId, "http://tempuri.org/0");
    EXPECT_EQ(message->envelope(), "<root/>");
    // Stops the test on a null result, because the next line dereferences the same lookup.
    ASSERT_NE(message->attachment("http://tempuri.org/1"), nullptr);
    EXPECT_EQ(message->attachment("http://tempuri.org/1")->body, bytes);
    EXPECT_EQ(*message->parts[1].header("content-transfer-encoding"), "binary");
    EXPECT_EQ(*message->parts[1].header("content-disposition"), "form-data; name=\"project\"; filename=\"buffer\"");
}

TEST(MtomRequestTest, FindsTheRootByStartOrTakesTheFirstPart) {
    // The envelope second, so that only the start parameter can find it.
    const std::string body =
        "--B0\r\nContent-Type: application/octet-stream\r\nContent-ID: <data>\r\n\r\nDATA\r\n"
        "--B0\r\nContent-Type: application/xop+xml; type=\"text/xml\"\r\nContent-ID: <env>\r\n\r\n<e/>\r\n--B0--";
    // Here the envelope comes first and has no Content-ID, so position is the one thing that marks
    // it as the root.
    const std::string firstIsRoot =
        "--B0\r\nContent-Type: application/xop+xml; type=\"text/xml\"\r\n\r\n<e/>\r\n"
        "--B0\r\nContent-ID: <data>\r\n\r\nDATA\r\n--B0--";
    const std::string type = "multipart/related;type=\"application/xop+xml\";boundary=B0";
    struct Case {
        const char* name;
        std::string contentType;
        std::string body;
        std::string startId;
    };
    // Both spellings of start must give the id env without brackets. The bracketed form is quoted
    // because < and > may not stand in an unquoted parameter value.
    const Case cases[] = {
        {"start without brackets", type + ";start=env", body, "env"},
        {"start in angle brackets", type + ";start=\"<env>\"", body, "env"},
        {"no start: the first part, which needs no Content-ID", type, firstIsRoot, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        const auto message = parseMtom(c.contentType, c.body, &why);
        ASSERT_TRUE(message) << why;
        EXPECT_EQ(message->envelope(), "<e/>");
        EXPECT_EQ(message->startId, c.startId);
        ASSERT_NE(message->attachment("data"), nullptr);
        EXPECT_EQ(message->attachment("data")->body, "DATA");
    }
}

TEST(MtomRequestTest, AttachmentIsNeverTheRootAndAlwaysRawBytes) {
    std::string base64 = curlBody("<root/>", "QUJD");
    // The search text and its replacement are both 25 characters long, so just the encoding name
    // changes and the framing stays intact.
    base64.replace(base64.find("Transfer-Encoding: binary"), 25, "Transfer-Encoding: base64");
    std::string noEncoding = curlBody("<root/>", "ABC");
    // 35 is the length of the whole header line with its CRLF. Erasing less would leave a stray
    // fragment among the headers and make the body fail for another reason.
    noEncoding.erase(noEncoding.find("Content-Transfer-Encoding: binary\r\n"), 35);
    struct Case {
        const char* name;
        std::string body;
        std::string contentId;
        bool found;
    };
    // In all five rows the request itself parses; what differs is whether attachment hands the
    // part out. A base64 part is withheld because its body would be encoded text, QUJD in place of
    // ABC.
    const Case cases[] = {
        {"the data part", curlBody("<root/>", "ABC"), "http://tempuri.org/1", true},
        {"no transfer encoding given", noEncoding, "http://tempuri.org/1", true},
        {"the envelope itself", curlBody("<root/>", "ABC"), "http://tempuri.org/0", false},
        {"an unknown id", curlBody("<root/>", "ABC"), "http://tempuri.org/7", false},
        {"base64 transfer encoding", base64, "http://tempuri.org/1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        const auto message = parseMtom(kCurlContentType, c.body, &why);
        ASSERT_TRUE(message) << why;
        // A withheld part shows as a null pointer with the reason in why, not as a failed parse.
        EXPECT_EQ(message->attachment(c.contentId, &why) != nullptr, c.found);
        if (!c.found) {
            EXPECT_FALSE(why.empty());
        }
    }
}

TEST(MtomRequestTest, RefusesMalformedRequestsWithoutReadingPastTheEnd) {
    const std::string good = curlBody("<root/>", "abc");
    std::string rootOfOtherType = good;
    // Replaces the first match, which is the root part's own Content-Type; 19 is the length of the
    // text searched for. The request's Content-Type still says XOP, so the two disagree.
    rootOfOtherType.replace(rootOfOtherType.find("application/xop+xml"), 19, "text/plain");
    std::string rootOfOtherInnerType = good;
    rootOfOtherInnerType.replace(rootOfOtherInnerType.find("type=\"text/xml\""), 15, "type=\"text/html\"");
    struct Case {
        const char* name;
        std::string contentType;
        std::string body;
    };
    // Rows that pass good unchanged have a body that parses under kCurlContentType, so their
    // refusal comes from the content type. In the first row, the 10 bytes cut off are exactly the
    // closing CRLF--B0--CRLF.
    const std::vector<Case> cases = {
        {"no closing delimiter", kCurlContentType, good.substr(0, good.size() - 10)},
        {"headers never end", kCurlContentType, "--B0\r\nContent-ID: <http://tempuri.org/0>"},
        {"delimiter then garbage", kCurlContentType, "--B0xx\r\n\r\n<root/>\r\n--B0--"},
        {"no delimiter at all", kCurlContentType, "<root/>"},
        {"empty body", kCurlContentType, ""},
        {"header line without colon", kCurlContentType, "--B0\r\nbroken\r\n\r\n<root/>\r\n--B0--"},
        {"no part has the start id", kCurlContentType, "--B0\r\nContent-ID: <other>\r\n\r\n<root/>\r\n--B0--"},
        {"body ends inside a delimiter", kCurlContentType, "--B0\r\n\r\nx\r\n--B"},
        {"root part of another type", kCurlContentType, rootOfOtherType},
        {"root part of another inner type", kCurlContentType, rootOfOtherInnerType},
        {"not xop", "multipart/related;type=\"text/xml\";boundary=\"B0\"", good},
        {"no boundary", "multipart/related;type=\"application/xop+xml\"", good},
        {"other boundary", "multipart/related;type=\"application/xop+xml\";boundary=\"B1\";start=\"x\"", good},
        {"boundary outside its character set", "multipart/related;type=\"application/xop+xml\";boundary=\"B\\\"0\"",
         good},
        {"start-info not text/xml",
         "multipart/related;type=\"application/xop+xml\";boundary=\"B0\";start-info=\"application/soap+xml\"", good},
        {"not multipart", "text/xml; charset=utf-8", good},
        {"form upload", "multipart/form-data; boundary=B0", good},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_FALSE(parseMtom(c.contentType, c.body, &why));
        EXPECT_FALSE(why.empty());
    }
}

}  // namespace
