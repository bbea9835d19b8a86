/*
 * Drives the streaming XMLWriter and compares its finished bytes or parses them back. Calls come
 * in document order: start an element, give its attributes, then its content, then end it;
 * finish() closes what is still open and returns the bytes. A refused step makes all later ones
 * fail, finish() included, so some tests leave steps unchecked and look at finish() alone.
 */
#include "xml/XMLWriter.h"

#include <gtest/gtest.h>

#include "xml/XMLDocument.h"

using brv::xml::XMLElement;
using brv::xml::XMLWriter;

namespace {

TEST(XMLWriter, WritesEscapedDocument) {
    XMLWriter w;
    ASSERT_TRUE(w.startDocument());
    // Takes prefix, local name and URI in that order and writes the xmlns:s declaration by itself.
    ASSERT_TRUE(
        w.startElementNS(std::string("s"), "Envelope", std::string("http://schemas.xmlsoap.org/soap/envelope/")));
    ASSERT_TRUE(w.startElement("Client"));
    // Has to come before the content of Client, while its start tag is still open.
    ASSERT_TRUE(w.writeAttribute("name", "R&D \"lab\" <1>"));
    ASSERT_TRUE(w.writeElement("Text", "a<b & c>d \xC3\xA9"));
    ASSERT_TRUE(w.endElement());
    auto bytes = w.finish();  // closes the envelope
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
              "<Client name=\"R&amp;D &quot;lab&quot; &lt;1&gt;\">"
              "<Text>a&lt;b &amp; c&gt;d \xC3\xA9</Text></Client></s:Envelope>\n");
}

TEST(XMLWriter, IndentsWhenAsked) {
    XMLWriter w;
    // Set before the first output, so that it holds for the whole document.
    ASSERT_TRUE(w.setIndent(true, "  "));
    // The argument adds standalone="yes" to the declaration.
    w.startDocument(true);
    w.startElement("a");
    w.writeElement("b", "1");
    auto bytes = w.finish();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<a>\n  <b>1</b>\n</a>\n");
}

TEST(XMLWriter, EmbedsABuiltElement) {
    auto client = XMLElement::create("client");
    ASSERT_TRUE(client);
    client->addChild("os", std::string("Linux & co"));
    XMLWriter w;
    // Without startDocument() the output has no XML declaration, but it still ends with a line
    // feed.
    w.startElement("manifest");
    ASSERT_TRUE(w.writeNode(*client));
    auto bytes = w.finish();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "<manifest><client><os>Linux &amp; co</os></client></manifest>\n");
    EXPECT_TRUE(brv::xml::XMLDocument::parse(*bytes));
}

TEST(XMLWriter, EmbeddedElementKeepsItsInheritedNamespaces) {
    auto doc = brv::xml::XMLDocument::parse("<a xmlns=\"urn:d\" xmlns:p=\"urn:p\"><p:b><c>x</c></p:b></a>");
    ASSERT_TRUE(doc);
    XMLWriter w;
    w.startElement("out");
    // The element is taken out of a, which declares both of its namespaces, so the writer has to
    // bring the declarations along.
    ASSERT_TRUE(w.writeNode(doc->rootElement().children().at(0)));
    auto bytes = w.finish();
    ASSERT_TRUE(bytes);
    auto reread = brv::xml::XMLDocument::parse(*bytes);
    ASSERT_TRUE(reread) << *bytes;
    auto b = reread->rootElement().children().at(0);
    EXPECT_EQ(b.namespaceURI(), "urn:p");
    EXPECT_EQ(b.children().at(0).namespaceURI(), "urn:d");
}

TEST(XMLWriter, AFailedStepFailsTheWholeDocument) {
    struct Step {
        const char* label;
        // A plain function pointer is enough, since the lambdas capture nothing.
        bool (*run)(XMLWriter&);
    };
    // The bad attribute name would slip in a second attribute if it were written as given. A
    // prefix belongs in the first argument of startElementNS(), not in the local name. In the last
    // step the first endElement() closes root and succeeds; the second finds nothing open.
    const Step steps[] = {
        {"control character", [](XMLWriter& w) { return w.writeString("a\x01"); }},
        {"broken utf-8", [](XMLWriter& w) { return w.writeString("\xE2\x82"); }},
        {"bad element name", [](XMLWriter& w) { return w.startElement("a b"); }},
        {"bad attribute name", [](XMLWriter& w) { return w.writeAttribute("x=\"1\" y", "1"); }},
        {"bad attribute value", [](XMLWriter& w) { return w.writeAttribute("x", "\x1b"); }},
        {"prefixed local name", [](XMLWriter& w) { return w.startElementNS(std::nullopt, "p:x", std::nullopt); }},
        {"end without start", [](XMLWriter& w) { return w.endElement() && w.endElement(); }},
    };
    for (const Step& step : steps) {
        // A fresh writer for each step, since a failed one cannot be used again. The open root
        // puts the content and attribute steps in a legal place, so only their values can be the
        // reason for refusal.
        XMLWriter w;
        w.startElement("root");
        EXPECT_FALSE(step.run(w)) << step.label;
        EXPECT_TRUE(w.failed()) << step.label;
        EXPECT_FALSE(w.writeString("later text")) << step.label;
        EXPECT_FALSE(w.finish()) << step.label;
    }
}

}  // namespace
