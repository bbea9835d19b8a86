/*
 * Checks how the XML text of a SOAP reply becomes a dictionary, and how the SAX parser reports a
 * document to its handler. The SoapReplyTest cases pass a text and the method name GetThing to
 * replyDictionaryFromXML and compare the dictionary, or expect no value at all. Most of their
 * inputs are put into an envelope by wrap. The SaxParserTest cases drive the parser directly,
 * whole or in pieces, and then read what a RecordingHandler gathered during the calls.
 */
#include <gtest/gtest.h>

#include "Groundwork/SOAP/SoapXMLAccumulator.h"
#include "tests/Groundwork/SOAP/SoapTestSupport.h"
#include "xml/SaxParser.h"

using namespace groundwork;

namespace {

// Inserts inner as it stands, with no escaping or checking, so a case can pass broken XML on
// purpose. The header holds an element of its own, so a reply that took in header content would
// fail the comparisons below.
std::string wrap(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<soap:Header><Session>s</Session></soap:Header><soap:Body>" +
           inner + "</soap:Body></soap:Envelope>";
}

using D = SoapDictionary;
using L = SoapValue::List;

// One row of the lifting table. The whole dictionary is compared, so a surplus key fails a row
// just as a missing one does.
struct LiftCase {
    const char* name;
    std::string body;  // below soap:Body
    SoapDictionary expected;
};

TEST(SoapReplyTest, ReplyLiftingTable) {
    // For GetThing the content of GetThingResponse goes under "response", and a GetThingResult
    // inside it is replaced by its own content. So A=1 and B=2 in the result give response = {A:
    // "1", B: "2"}, and the line feeds between them vanish, while Other directly in the response
    // stays as {Other: "x"}. An empty result gives null, but an empty response gives an empty
    // dictionary.
    const std::vector<LiftCase> cases = {
        {"result text", "<GetThingResponse xmlns=\"urn:x/\"><GetThingResult>abc</GetThingResult></GetThingResponse>",
         D{{"response", "abc"}}},
        {"empty result is null", "<GetThingResponse><GetThingResult/></GetThingResponse>",
         D{{"response", SoapValue()}}},
        {"result with children",
         "<GetThingResponse><GetThingResult>\n  <A>1</A>\n  <B>2</B>\n</GetThingResult></GetThingResponse>",
         D{{"response", D{{"A", "1"}, {"B", "2"}}}}},
        {"same-named children become a list in document order",
         "<GetThingResponse><GetThingResult><X>a</X><X>b</X></GetThingResult></GetThingResponse>",
         D{{"response", D{{"X", L{"a", "b"}}}}}},
        {"a single child is never a list",
         "<GetThingResponse><GetThingResult><X>a</X></GetThingResult></GetThingResponse>",
         D{{"response", D{{"X", "a"}}}}},
        {"result whose only child is empty is null",
         "<GetThingResponse><GetThingResult><E></E></GetThingResult></GetThingResponse>", D{{"response", SoapValue()}}},
        {"empty response", "<GetThingResponse></GetThingResponse>", D{{"response", D{}}}},
        {"response of blanks and line feeds keeps them", "<GetThingResponse>\n  \n </GetThingResponse>",
         D{{"response", "\n  \n "}}},
        {"no result element: nothing lifted", "<GetThingResponse><Other>x</Other></GetThingResponse>",
         D{{"response", D{{"Other", "x"}}}}},
        {"attributes are lost", "<GetThingResponse><GetThingResult kind=\"k\">t</GetThingResult></GetThingResponse>",
         D{{"response", "t"}}},
        {"prefixed names keep the prefix",
         "<GetThingResponse><GetThingResult><p:Name xmlns:p=\"urn:p\">v</p:Name></GetThingResult></GetThingResponse>",
         D{{"response", D{{"p:Name", "v"}}}}},
        {"entities, character references and CDATA resolved; leaf whitespace kept",
         "<GetThingResponse><GetThingResult> a &amp; b &#x41;&#66; <![CDATA[<c>]]> "
         "</GetThingResult></GetThingResponse>",
         D{{"response", " a & b AB <c> "}}},
        {"a later element of the response name is ignored",
         "<GetThingResponse><GetThingResult>1</GetThingResult></GetThingResponse>"
         "<GetThingResponse><GetThingResult>2</GetThingResult></GetThingResponse>",
         D{{"response", "1"}}},
        {"numbers and booleans stay text",
         "<GetThingResponse><GetThingResult><N>42</N><B>true</B></GetThingResult></GetThingResponse>",
         D{{"response", D{{"N", "42"}, {"B", "true"}}}}},
    };
    for (const auto& c : cases) {
        // The rows fail at the same source lines, so the trace is what names the row.
        SCOPED_TRACE(c.name);
        const auto reply = SoapXMLAccumulator::replyDictionaryFromXML(wrap(c.body), "GetThing");
        // Must come before the dereference below, which is undefined on an empty optional. It ends
        // the whole test, so later rows do not run after such a failure.
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, c.expected) << SoapValue(*reply).description() << " vs "
                                      << SoapValue(c.expected).description();
    }
}

// Failure here means no value, which is distinct from the empty dictionary that an empty response
// gives.
TEST(SoapReplyTest, RepliesWithoutAUsableResponseGiveNothing) {
    struct Case {
        const char* name;
        std::string xml;
    };
    // The fault and the other method's response are well formed but hold no GetThingResponse. In
    // the broken-off case "abc" has been read when the text ends, and such partial content must
    // not come back as a reply.
    const std::vector<Case> cases = {
        {"soap fault with a success status",
         wrap("<soap:Fault><faultcode>soap:Server</faultcode><faultstring>boom</faultstring></soap:Fault>")},
        {"other method's response", wrap("<OtherResponse><OtherResult>x</OtherResult></OtherResponse>")},
        {"not XML", "this is not xml"},
        {"empty", ""},
        {"parse error before the response", "<a><b></a>" + wrap("<GetThingResponse/>")},
        {"broken off inside the response", "<soap:Envelope><soap:Body><GetThingResponse><GetThingResult>abc"},
        {"parse error inside the response",
         wrap("<GetThingResponse><GetThingResult><A>1</B></GetThingResult></GetThingResponse>")},
        {"document type declarations are refused",
         "<!DOCTYPE r [<!ENTITY e \"boom\">]>" +
             wrap("<GetThingResponse><GetThingResult>&e;</GetThingResult></GetThingResponse>")},
        {"external entities are refused",
         "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" +
             wrap("<GetThingResponse><GetThingResult>&e;</GetThingResult></GetThingResponse>")},
        {"undeclared entity", wrap("<GetThingResponse><GetThingResult>&nope;</GetThingResult></GetThingResponse>")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(SoapXMLAccumulator::replyDictionaryFromXML(c.xml, "GetThing").has_value());
    }
}

TEST(SoapReplyTest, ParseErrorIsLoggedAndAfterTheResponseKeepsTheReply) {
    LogCapture log;
    // The response is complete; only what follows the envelope is broken.
    const auto reply = SoapXMLAccumulator::replyDictionaryFromXML(
        wrap("<GetThingResponse><GetThingResult>ok</GetThingResult></GetThingResponse>") + "<trailing>", "GetThing");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, (D{{"response", "ok"}}));
    const auto lines = log.lines();
    // Guards the index below: on an empty vector lines.size() - 1 would wrap around to a huge
    // number. It also asks for at least one line ahead of the closing message, whose wording is
    // left open.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 1], "XML parsing error occurred");
}

// Turns the parser's calls into plain strings in order of arrival, so a test can compare a whole
// parse with one list. Attributes follow the start line of their element, indented and marked with
// @.
class RecordingHandler : public brv::xml::SaxHandler {
public:
    void startElement(const std::string& name, const Attributes& attributes) override {
        events.push_back("start " + name);
        for (const auto& [key, value] : attributes) events.push_back("  @" + key + "=" + value);
    }
    // Text is joined apart from the events, so no test depends on how many pieces a run is
    // delivered in. In return, the place of the text among the elements is not recorded.
    void characters(std::string_view text) override { text_ += text; }
    void endElement(const std::string& name) override { events.push_back("end " + name); }
    // Counted rather than flagged, so that a second report of the same failure would show.
    void parseError(const brv::Error& error) override { ++errors; }

    std::vector<std::string> events;
    std::string text_;
    int errors = 0;
};

TEST(SaxParserTest, ReportsNamesAsWrittenWithoutNamespaceProcessing) {
    RecordingHandler handler;
    // The parser is given the handler itself, so the handler is declared first and thus destroyed
    // last.
    brv::xml::SaxParser parser(handler);
    // "q" is never declared: without namespace processing that is no error.
    ASSERT_TRUE(parser.parse("<p:a xmlns:p=\"urn:p\" x=\"1 &lt; 2\"><q:b/>t&#233;xt</p:a>"));
    // The namespace declaration arrives as an ordinary attribute, and &lt; in a value is already
    // resolved. The self-closing q:b gives a start and an end like other elements.
    const std::vector<std::string> expected = {"start p:a", "  @xmlns:p=urn:p", "  @x=1 < 2",
                                               "start q:b", "end q:b",          "end p:a"};
    EXPECT_EQ(handler.events, expected);
    // Character reference 233 is U+00E9, which in UTF-8 is the two bytes C3 A9.
    EXPECT_EQ(handler.text_, "t\xc3\xa9xt");
    EXPECT_EQ(handler.errors, 0);
}

TEST(SaxParserTest, TextFedInPiecesArrivesInOrder) {
    RecordingHandler handler;
    brv::xml::SaxParser parser(handler);
    const std::string document = "<r>" + std::string(100000, 'x') + "&amp;y</r>";
    // The document has 100013 bytes, so it goes in as 128 pieces of 777 and a last one of 557,
    // where substr stops at the end.
    for (std::size_t i = 0; i < document.size(); i += 777) ASSERT_TRUE(parser.feed(document.substr(i, 777)));
    // Feeding alone cannot tell whether more text will come, so finish is what declares the
    // document complete.
    ASSERT_TRUE(parser.finish());
    EXPECT_EQ(handler.text_, std::string(100000, 'x') + "&y");
}

TEST(SaxParserTest, FirstErrorStopsTheParse) {
    RecordingHandler handler;
    brv::xml::SaxParser parser(handler);
    // The error is </a> while b is still open, and c stands behind it.
    EXPECT_FALSE(parser.parse("<a><b></a><c/>"));
    EXPECT_EQ(handler.errors, 1);
    ASSERT_TRUE(parser.error().has_value());
    EXPECT_EQ(parser.error()->domain(), brv::xml::SaxParser::kErrorDomain);
    // What came before the error may have been reported, so only the absence of c is required.
    for (const auto& event : handler.events) EXPECT_NE(event, "start c");
}

TEST(SaxParserTest, EntityExpansionBombIsRefusedQuickly) {
    std::string bomb = "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">";
    // Each entity refers ten times to the one before it. With a at 10 characters, b stands for
    // 100, c for 1000 and j for 10 to the power of 10.
    for (char c = 'b'; c <= 'j'; ++c) {
        std::string content;
        // c - 1 is an int, so it is cast back to char before it joins the string.
        for (int i = 0; i < 10; ++i) content += std::string("&") + char(c - 1) + ";";
        bomb += std::string("<!ENTITY ") + c + " \"" + content + "\">";
    }
    bomb += "]><r>&j;</r>";
    RecordingHandler handler;
    brv::xml::SaxParser parser(handler);
    EXPECT_FALSE(parser.parse(bomb));
    // A little text may get through before the refusal, but the bound is far below the full
    // expansion.
    EXPECT_TRUE(handler.text_.size() < 1000);
}

}  // namespace
