/*
 * Checks the MTOM helpers on their own and then a whole request as a test server receives it. The
 * helper tests feed fixed strings and values and compare exact results, malformed input included.
 * The request tests send a call with a binary attachment through the fixture, split the received
 * body with a separate small parser and compare headers and content part by part.
 */
#include <gtest/gtest.h>

#include "Groundwork/SOAP/MTOMHelpers.h"
#include "tests/Groundwork/SOAP/SoapTestSupport.h"
#include "tests/support/EventLoop.h"

using namespace groundwork;

namespace {

// One part of a multipart body: its header lines without their line ends, and its content byte for
// byte.
struct Part {
    std::vector<std::string> headers;
    std::string content;
};

// Splits a multipart body at its delimiters ("--B" at the start of a line),
// independently of how the code under test builds it.
std::vector<Part> splitMultipart(const std::string& body, const std::string& boundary) {
    std::vector<Part> parts;
    const std::string delimiter = "--" + boundary;
    std::size_t position = body.find(delimiter);
    if (position == std::string::npos) return parts;
    while (true) {
        position += delimiter.size();
        // After a delimiter, two dashes end the body and a line end opens a part. Anything else
        // returns an empty list, so a malformed body fails the callers' check for two parts.
        if (body.compare(position, 2, "--") == 0) break;  // closing delimiter
        if (body.compare(position, 2, "\r\n") != 0) return {};
        position += 2;
        const std::size_t headersEnd = body.find("\r\n\r\n", position);
        if (headersEnd == std::string::npos) return {};
        Part part;
        std::size_t line = position;
        // The last header's line end is the start of the blank line, at headersEnd, so the find in
        // this loop succeeds and the step past it ends the loop.
        while (line < headersEnd) {
            const std::size_t end = body.find("\r\n", line);
            part.headers.push_back(body.substr(line, end - line));
            line = end + 2;
        }
        const std::size_t contentStart = headersEnd + 4;
        // The line end before a delimiter belongs to the delimiter, not to the content. With
        // boundary B and the body "--B\r\nH: v\r\n\r\nxy\r\n--B--", the content starts at 13, next
        // is 15 and the content is "xy"; position then moves to 17, where the next "--B" begins.
        const std::size_t next = body.find("\r\n" + delimiter, contentStart);
        if (next == std::string::npos) return {};
        part.content = body.substr(contentStart, next - contentStart);
        parts.push_back(part);
        position = next + 2;
    }
    return parts;
}

// Matches whole lines. The -1 for a missing line lets callers check presence with >= 0 and order
// with a plain comparison.
std::ptrdiff_t indexOf(const std::vector<std::string>& lines, const std::string& line) {
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : it - lines.begin();
}

TEST(MTOMTest, BoundaryFromContentType) {
    // Covers a quoted and a bare boundary, one in the middle and one at the end, one that contains
    // a colon, a type with no boundary and no header at all.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {"multipart/related; type=\"application/xop+xml\"; boundary=\"b1\"; start=\"<x>\"", "b1"},
        {"multipart/related; type=\"application/xop+xml\"; boundary=b1; start=\"<x>\"", "b1"},
        {"multipart/related;boundary=uuid:0a1b-2c", "uuid:0a1b-2c"},
        {"multipart/related;boundary=\"last\"", "last"},
        {"text/xml; charset=utf-8", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [contentType, boundary] : cases)
        EXPECT_EQ(MTOMHelpers::MTOMBoundaryFromContentType(contentType), boundary) << contentType.value_or("<none>");
}

TEST(MTOMTest, ContentTypeOfTheRequest) {
    EXPECT_EQ(MTOMHelpers::MTOMContentTypeWithBoundary("B", "http://tempuri.org/0"),
              "multipart/related;type=\"application/xop+xml\";boundary=\"B\";start=\"http://tempuri.org/0\";"
              "start-info=\"text/xml\"");
}

TEST(MTOMTest, LastByteBufferIsReplacedByTheIncludeElement) {
    SoapData buffer;
    // Starts at a value the call cannot return for four parameters, so the check for 3 proves that
    // it was written.
    std::size_t index = 99;
    // Two buffers, so that the test tells the last from the first.
    const std::vector<SoapParameter> values = {"a", SoapData{"first"}, SoapNumber::int32(1), SoapData{"last"}};
    const auto replaced = MTOMHelpers::MTOMParametersWithIDForBuffer("http://tempuri.org/1", values, &buffer, &index);
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(index, 3u);
    EXPECT_EQ(buffer.bytes, "last");
    // Stops the test here if the parameter is not text, as the next check dereferences the
    // pointer.
    ASSERT_NE((*replaced)[3].text(), nullptr);
    EXPECT_EQ(*(*replaced)[3].text(),
              "<xop:Include xmlns:xop=\"http://www.w3.org/2004/08/xop/include\" href=\"cid:http://tempuri.org/1\"/>");
    EXPECT_EQ((*replaced)[0], values[0]);

    // With no buffer among the parameters, or no parameters, there is nothing to attach and the
    // result is empty. The index pointer may be null.
    EXPECT_FALSE(MTOMHelpers::MTOMParametersWithIDForBuffer("id", {"a", SoapNumber::int32(1)}, &buffer, nullptr));
    EXPECT_FALSE(MTOMHelpers::MTOMParametersWithIDForBuffer("id", {}, &buffer, nullptr));
}

TEST(MTOMTest, XMLOfAMultipartReplyIsBoundsChecked) {
    struct Case {
        const char* name;
        std::string reply;
        std::optional<std::string> xml;
    };
    // An empty part gives an empty string, which differs from no result. The closing "\r\n--b1--"
    // takes 8 bytes. In the case with the blank line inside the trailer, the reply has 11 bytes,
    // so a trailer would begin at 3, before the blank line ends at 10, and no XML can lie between
    // them.
    const std::vector<Case> cases = {
        {"one part", "--b1\r\nContent-Type: application/xop+xml\r\n\r\n<x/>\r\n--b1--", "<x/>"},
        {"empty part", "--b1\r\nH: v\r\n\r\n\r\n--b1--", ""},
        {"no blank line", "--b1\r\nContent-Type: application/xop+xml\r\n<x/>\r\n--b1--", std::nullopt},
        {"shorter than the trailer", "\r\n\r\n--b1-", std::nullopt},
        {"blank line inside the trailer", "--b1--\r\n\r\n-", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MTOMHelpers::XMLFromMultipartReply(c.reply, "b1"), c.xml) << c.name;
}

// Sends one call with an attachment to the test server and hands back the recorded request, so
// that the tests below deal only with what went over the wire.
class MTOMRequestTest : public SoapServerTest {
protected:
    brv::test::RecordedRequest sendWithAttachment(const std::string& bytes) {
        // Queued before the call, so that the server has its answer ready when the request
        // arrives.
        server_->enqueueReply(
            xmlReply(envelope("<FinalizeResponse><FinalizeResult>ok</FinalizeResult></FinalizeResponse>")));
        auto caller = trustingCaller();
        RecordingCallback callback;
        caller->setCallback(&callback);
        caller->callSoapMethod("Finalize", "http://tempuri.org/", "", {"sessionId", "name", "manifest"},
                               {"abc", "Grüße", SoapData{bytes}}, std::any());
        // The reply arrives through the event loop. Waiting here also matters because the callback
        // is a local object that has to live until it has been called.
        EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return callback.count() == 1; }));
        EXPECT_TRUE(callback.outcomes.at(0).data.has_value());
        const auto requests = server_->requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.at(0);
    }
};

TEST_F(MTOMRequestTest, AttachmentTravelsAsRawBytesInTheSecondPart) {
    // The explicit length 7 keeps the leading zero byte, at which a plain C string would end. The
    // bytes also hold a line end followed by two dashes, which looks like the start of a
    // delimiter, and a run of zeros.
    const std::string bytes = std::string("\x00\x01\xff\r\n--", 7) + std::string(3, '\0') + "end";
    const auto request = sendWithAttachment(bytes);

    const std::string contentType = request.header("Content-Type");
    // The boundary is not known beforehand, so it is taken from the request and then used both for
    // the expected header and for splitting the body.
    const auto boundary = MTOMHelpers::MTOMBoundaryFromContentType(contentType);
    ASSERT_TRUE(boundary.has_value());
    EXPECT_EQ(contentType, "multipart/related;type=\"application/xop+xml\";boundary=\"" + *boundary +
                               "\";start=\"http://tempuri.org/0\";start-info=\"text/xml\"");
    EXPECT_EQ(request.header("SOAPAction"), "\"http://tempuri.org/Finalize\"");

    const auto parts = splitMultipart(request.body, *boundary);
    ASSERT_EQ(parts.size(), 2u);

    const Part& root = parts[0];
    const auto disposition = indexOf(root.headers, "Content-Disposition: form-data; name=\"foo\"");
    const auto type = indexOf(root.headers, "Content-Type: application/xop+xml; charset=UTF-8; type=\"text/xml\"");
    const auto id = indexOf(root.headers, "Content-ID: <http://tempuri.org/0>");
    // Each index has to be greater than the one before, which checks the order of the headers; as
    // the first is at least 0, it also proves that all three are there.
    EXPECT_GE(disposition, 0);
    EXPECT_GT(type, disposition);
    EXPECT_GT(id, type);
    // The buffer's place in the XML holds an Include element whose cid is the Content-ID expected
    // of the second part below. The non-ASCII name has to arrive as plain UTF-8.
    EXPECT_EQ(root.content,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
              "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
              "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
              "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns=\"http://tempuri.org/\">"
              "<soap:Body><Finalize xmlns=\"http://tempuri.org/\"><sessionId>abc</sessionId><name>Grüße</name>"
              "<manifest><xop:Include xmlns:xop=\"http://www.w3.org/2004/08/xop/include\" "
              "href=\"cid:http://tempuri.org/1\"/></manifest></Finalize></soap:Body></soap:Envelope>");

    const Part& attachment = parts[1];
    const auto attachmentDisposition =
        indexOf(attachment.headers, "Content-Disposition: form-data; name=\"project\"; filename=\"buffer\"");
    const auto encoding = indexOf(attachment.headers, "Content-Transfer-Encoding: binary");
    const auto attachmentId = indexOf(attachment.headers, "Content-ID: <http://tempuri.org/1>");
    EXPECT_GE(attachmentDisposition, 0);
    EXPECT_GT(encoding, attachmentDisposition);
    EXPECT_GT(attachmentId, encoding);
    // Compares the raw bytes, so any encoding, trimming or cut at a zero byte would show.
    EXPECT_EQ(attachment.content, bytes);
}

// An empty buffer still gets its own part, since the Include element in the XML refers to it; the
// body therefore has two parts and not one.
TEST_F(MTOMRequestTest, EmptyAttachmentIsCarriedWithLengthZero) {
    const auto request = sendWithAttachment("");
    const auto boundary = MTOMHelpers::MTOMBoundaryFromContentType(request.header("Content-Type"));
    ASSERT_TRUE(boundary.has_value());
    const auto parts = splitMultipart(request.body, *boundary);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].content, "");
}

}  // namespace
