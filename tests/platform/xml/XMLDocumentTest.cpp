/*
 * Parses literal XML and checks the resulting tree, the serialised text and the XPath queries on
 * it. parse() gives an empty result on failure and fills the Error, whose domain and "reason"
 * detail the rejection tests read. Elements and query results are handles into the parsed tree and
 * keep it alive. A table of bad inputs and a listening loopback socket together check that custom
 * entities are refused and that nothing is fetched over the network.
 */
#include "xml/XMLDocument.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

using brv::Error;
using brv::xml::XMLDocument;
using brv::xml::XMLElement;
using brv::xml::XMLNode;

namespace {

// The text of LogOnResult joins an escaped ampersand and a CDATA section. LogOnResponse declares a
// default namespace, so it and its children belong to that namespace without a prefix.
const char* kSoapReply =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<soap:Body><LogOnResponse xmlns=\"http://tempuri.org/\">"
    "<LogOnResult id=\"r1\">Tok&amp;en<![CDATA[<1>]]></LogOnResult>"
    "<Item>a</Item><Item>b</Item>"
    "</LogOnResponse></soap:Body></soap:Envelope>";

// Prefixes for the queries only, matched by URI. The reply has no ns prefix, but XPath 1.0 treats
// an unprefixed name as one without a namespace, so elements in a default namespace need a prefix
// here.
const std::map<std::string, std::string> kNs{{"ns", "http://tempuri.org/"},
                                             {"soap", "http://schemas.xmlsoap.org/soap/envelope/"}};

TEST(XMLDocumentParse, ReadsNamesNamespacesAttributesAndText) {
    Error error;
    auto doc = XMLDocument::parse(kSoapReply, &error);
    ASSERT_TRUE(doc) << error.message();
    XMLElement root = doc->rootElement();
    EXPECT_EQ(root.name(), "soap:Envelope");
    EXPECT_EQ(root.localName(), "Envelope");
    EXPECT_EQ(root.namespaceURI(), "http://schemas.xmlsoap.org/soap/envelope/");

    // Takes the name as written in the document, prefix included.
    auto body = root.elementsForName("soap:Body");
    ASSERT_EQ(body.size(), 1u);
    auto response = body[0].children();
    ASSERT_EQ(response.size(), 1u);
    EXPECT_EQ(response[0].name(), "LogOnResponse");
    EXPECT_EQ(response[0].namespaceURI(), "http://tempuri.org/");
    auto result = response[0].elementsForName("LogOnResult");
    ASSERT_EQ(result.size(), 1u);
    // Tok&amp;en is decoded and the CDATA content <1> is taken literally, then both are joined.
    EXPECT_EQ(result[0].stringValue(), "Tok&en<1>");
    EXPECT_EQ(result[0].attribute("id"), "r1");
    // A missing attribute is nullopt, which keeps it apart from one with an empty value.
    EXPECT_EQ(result[0].attribute("missing"), std::nullopt);
    EXPECT_EQ(response[0].elementsForName("Item").size(), 2u);
    // Joins all text below the root in document order: Tok&en<1>, then a, then b.
    EXPECT_EQ(root.stringValue(), "Tok&en<1>ab");
}

TEST(XMLDocumentParse, HandlesOutliveTheDocumentValue) {
    std::optional<XMLElement> kept;
    {
        auto doc = XMLDocument::parse("<a><b>text</b></a>");
        ASSERT_TRUE(doc);
        // doc is destroyed at the closing brace, so from then on the element alone keeps the tree
        // alive.
        kept = doc->rootElement().children().at(0);
    }
    EXPECT_EQ(kept->stringValue(), "text");
}

struct RejectedCase {
    const char* label;
    std::string bytes;
};
// Found by the test framework through argument lookup; failures then show the label instead of raw
// bytes, which may not be valid UTF-8.
void PrintTo(const RejectedCase& c, std::ostream* os) { *os << c.label; }

class XMLDocumentRejects : public testing::TestWithParam<RejectedCase> {};

TEST_P(XMLDocumentRejects, WithAnErrorAndNoDocument) {
    Error error;
    auto doc = XMLDocument::parse(GetParam().bytes, &error);
    EXPECT_FALSE(doc);
    EXPECT_EQ(error.domain(), brv::xml::kXMLErrorDomain);
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(error.detail("reason"), nullptr);
    EXPECT_FALSE(error.detail("reason")->empty());
}

// The label becomes part of the test name, so it must be unique and use only letters, digits and
// underscores. The entity bomb grows from 10 to 80 to 640 characters, so it is not its size that
// gets it refused. In parameter_entity the entity is declared but never used, and that is enough.
// In bad_utf8 the byte C3 announces a two-byte character, but 28 is no continuation byte.
INSTANTIATE_TEST_SUITE_P(
    Inputs, XMLDocumentRejects,
    testing::Values(
        RejectedCase{"empty", ""}, RejectedCase{"unclosed", "<a><b></a>"}, RejectedCase{"text_only", "just text"},
        RejectedCase{"two_roots", "<a/><b/>"}, RejectedCase{"undeclared_entity", "<a>&nope;</a>"},
        RejectedCase{"external_entity", "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>"},
        RejectedCase{"internal_entity_bomb",
                     "<!DOCTYPE a [<!ENTITY x \"xxxxxxxxxx\"><!ENTITY y \"&x;&x;&x;&x;&x;&x;&x;&x;\">"
                     "<!ENTITY z \"&y;&y;&y;&y;&y;&y;&y;&y;\">]><a>&z;</a>"},
        RejectedCase{"parameter_entity", "<!DOCTYPE a [<!ENTITY % p SYSTEM \"http://127.0.0.1:9/p.dtd\">]><a/>"},
        RejectedCase{"bad_utf8", std::string("<a>\xC3\x28</a>")}),
    [](const auto& info) { return std::string(info.param.label); });

// A listening socket on loopback that tells whether anyone connected: the
// kernel completes a connection into the backlog without accept(), so a
// non-blocking accept() after the parse sees any attempt, with no waiting.
class LoopbackListener {
public:
    // The port is left at 0, so the kernel picks a free one and getsockname() reads it back. If a
    // step fails, port_ stays 0, which the test checks before it goes on.
    LoopbackListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }
    // Takes the connection out of the queue, so a second call would report only a further one.
    // With a non-blocking socket, an empty queue gives a negative result at once.
    bool wasConnected() const {
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return false;
        ::close(client);
        return true;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(XMLDocumentParse, ExternalDtdIsNeitherFetchedNorRequired) {
    LoopbackListener listener;
    ASSERT_NE(listener.port(), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(listener.port());
    // An external DTD that is merely named does not stop the parse; it is skipped. The second
    // document uses %p;, which could be resolved only by loading it, and is refused.
    auto doc = XMLDocument::parse("<!DOCTYPE a SYSTEM \"" + base + "/a.dtd\"><a x=\"1\">t</a>");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->rootElement().stringValue(), "t");
    EXPECT_FALSE(XMLDocument::parse("<!DOCTYPE a [<!ENTITY % p SYSTEM \"" + base + "/p.dtd\"> %p;]><a/>"));
    // One check covers both parses, as neither may have tried to connect.
    EXPECT_FALSE(listener.wasConnected());
}

TEST(XMLDocumentParse, RefusesInputLargerThanTheCap) {
    Error error;
    // The document has 3 + 10 + 4 = 17 bytes: too large for a cap of 10, accepted with a cap of
    // exactly 17, so the limit itself is still allowed.
    EXPECT_FALSE(XMLDocument::parse("<a>0123456789</a>", &error, 10));
    EXPECT_EQ(*error.detail("reason"), "document too large");
    EXPECT_TRUE(XMLDocument::parse("<a>0123456789</a>", &error, 17));
}

TEST(XMLDocumentParse, SerialisesWithDeclaration) {
    auto doc = XMLDocument::parse("<a k=\"v\"><b>x &amp; y</b></a>");
    ASSERT_TRUE(doc);
    // The declaration is added although the input had none, the ampersand is escaped again, and a
    // line feed ends the output.
    EXPECT_EQ(doc->xmlData(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a k=\"v\"><b>x &amp; y</b></a>\n");
}

TEST(XPath, MatchesWithBoundPrefixesFromTheContextNode) {
    auto doc = XMLDocument::parse(kSoapReply);
    ASSERT_TRUE(doc);
    XMLElement root = doc->rootElement();

    // A leading // searches from the top of the document, whichever element the query is called
    // on.
    auto all = root.nodesForXPath("//ns:Item", kNs);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[1].stringValue(), "b");

    // Relative to an inner element, not the document.
    auto response = root.nodesForXPath("soap:Body/ns:LogOnResponse", kNs);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->size(), 1u);
    // Query results are general nodes; asElement() gives a value only for elements, hence nothing
    // for the attribute node further down.
    auto element = (*response)[0].asElement();
    ASSERT_TRUE(element);
    auto inner = element->nodesForXPath("ns:LogOnResult/@id", kNs);
    ASSERT_TRUE(inner);
    ASSERT_EQ(inner->size(), 1u);
    EXPECT_EQ((*inner)[0].kind(), XMLNode::Kind::Attribute);
    EXPECT_EQ((*inner)[0].stringValue(), "r1");
    EXPECT_FALSE((*inner)[0].asElement());

    auto none = root.nodesForXPath("//ns:Nothing", kNs);
    // No match is a success with an empty list; an empty optional is kept for errors.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(XPath, ReportsErrorsInsteadOfResults) {
    auto doc = XMLDocument::parse(kSoapReply);
    ASSERT_TRUE(doc);
    XMLElement root = doc->rootElement();
    // An unclosed predicate, a prefix missing from kNs, a query that yields a number instead of
    // nodes, and one that selects namespace nodes, which are refused as results.
    for (const char* expression : {"//ns:Item[", "//other:Item", "count(//ns:Item)", "//namespace::*"}) {
        Error error;
        EXPECT_FALSE(root.nodesForXPath(expression, kNs, &error)) << expression;
        EXPECT_EQ(error.domain(), brv::xml::kXMLErrorDomain) << expression;
    }
}

}  // namespace
