/*
 * Builds and edits element trees and compares their serialised text. Values are kept as plain
 * characters and escaped only on output, while names and texts that XML cannot carry are refused
 * and leave the tree unchanged. An XMLElement is a handle to a node in a tree: replacing children
 * detaches them but keeps them usable, and adding an element to another tree copies it.
 */
#include "xml/XMLElement.h"

#include <gtest/gtest.h>

#include "xml/XMLDocument.h"

using brv::xml::XMLDocument;
using brv::xml::XMLElement;

namespace {

TEST(XMLElementBuild, TextsAndAttributesAreStoredLiterallyAndEscapedOnOutput) {
    auto root = XMLElement::create("root");
    ASSERT_TRUE(root);
    // The value already looks escaped but is taken as plain characters, so its & is escaped once
    // more on output and &amp; becomes &amp;amp;.
    ASSERT_TRUE(root->setAttribute("k", "a&amp;b\"c<"));
    auto child = root->addChild("a", std::string("&amp; <tag> \xC3\xA9"));
    ASSERT_TRUE(child);
    ASSERT_TRUE(root->addChild("empty"));
    EXPECT_EQ(child->stringValue(), "&amp; <tag> \xC3\xA9");
    EXPECT_EQ(root->attribute("k"), "a&amp;b\"c<");
    EXPECT_EQ(root->xmlString(),
              "<root k=\"a&amp;amp;b&quot;c&lt;\"><a>&amp;amp; &lt;tag&gt; \xC3\xA9</a><empty/></root>");
}

TEST(XMLElementBuild, SetStringValueReplacesChildren) {
    auto doc = XMLDocument::parse("<a>one<b>two</b>three</a>");
    ASSERT_TRUE(doc);
    XMLElement root = doc->rootElement();
    // Four plain characters, not a less-than sign, so the output is &amp;lt;. The two texts and
    // the element b are all replaced.
    ASSERT_TRUE(root.setStringValue("&lt;"));
    // children() lists elements only, so the new text does not count.
    EXPECT_TRUE(root.children().empty());
    EXPECT_EQ(root.xmlString(), "<a>&amp;lt;</a>");
    ASSERT_TRUE(root.setStringValue(""));
    EXPECT_EQ(root.xmlString(), "<a/>");
}

// Handles promise that their node lives as long as its tree: replacing the
// children must not free the nodes under handles still held (an XPath result,
// a children() list).
TEST(XMLElementBuild, HandlesOnReplacedChildrenStayUsable) {
    auto doc = XMLDocument::parse("<a xmlns:p=\"urn:p\">one<b k=\"v\"><p:c>two</p:c></b>three</a>");
    ASSERT_TRUE(doc);
    XMLElement root = doc->rootElement();
    XMLElement b = root.children().at(0);
    auto text = root.nodesForXPath("text()", {});
    auto attribute = root.nodesForXPath("b/@k", {});
    ASSERT_TRUE(text && attribute);
    // Only text directly under a is selected: one and three. The text two lies deeper, inside p:c.
    ASSERT_EQ(text->size(), 2u);
    ASSERT_EQ(attribute->size(), 1u);
    // Several replacements give freed memory a chance to be reused, which would make a dangling
    // handle visible.
    for (int round = 0; round < 3; ++round) ASSERT_TRUE(root.setStringValue("new " + std::to_string(round)));

    EXPECT_EQ(root.xmlString(), "<a xmlns:p=\"urn:p\">new 2</a>");
    EXPECT_EQ(b.name(), "b");
    // The prefix p was declared on a, which b no longer belongs to, so the declaration is written
    // on p:c, where it is needed.
    EXPECT_EQ(b.xmlString(), "<b k=\"v\"><p:c xmlns:p=\"urn:p\">two</p:c></b>");
    EXPECT_EQ((*text)[0].stringValue(), "one");
    EXPECT_EQ((*attribute)[0].stringValue(), "v");
    // The detached element is no longer part of the document.
    EXPECT_TRUE(root.nodesForXPath("/a/*", {})->empty());
}

TEST(XMLElementBuild, AddChildCopiesAcrossTrees) {
    auto parent = XMLElement::create("parent");
    auto other = XMLElement::create("child");
    ASSERT_TRUE(parent && other);
    other->addChild("x", std::string("1"));
    // Returns a handle to the copy, not to other. The later change to other therefore reaches
    // neither parent nor copy, which keeps its one child x.
    auto copy = parent->addChild(*other);
    ASSERT_TRUE(copy);
    other->setStringValue("changed later");
    EXPECT_EQ(parent->xmlString(), "<parent><child><x>1</x></child></parent>");
    EXPECT_EQ(copy->children().size(), 1u);
    EXPECT_EQ(XMLDocument::withRootElement(*parent).xmlData(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<parent><child><x>1</x></child></parent>\n");
}

TEST(XMLElementText, InnerElementDeclaresTheNamespacesItInherits) {
    auto doc = XMLDocument::parse("<a xmlns=\"urn:d\" xmlns:p=\"urn:p\"><p:b k=\"1\"><c>x</c></p:b></a>");
    ASSERT_TRUE(doc);
    XMLElement b = doc->rootElement().children().at(0);
    // Parsing the fragment by itself works only if it carries the declarations made on a: p for b
    // itself, and the default namespace for c inside it.
    auto alone = XMLDocument::parse(b.xmlString());
    ASSERT_TRUE(alone) << b.xmlString();
    EXPECT_EQ(alone->rootElement().namespaceURI(), "urn:p");
    EXPECT_EQ(alone->rootElement().children().at(0).namespaceURI(), "urn:d");
    EXPECT_EQ(alone->rootElement().attribute("k"), "1");
}

TEST(XMLElementBuild, KeepsAttributeOrder) {
    auto root = XMLElement::create("r");
    ASSERT_TRUE(root);
    root->setAttribute("b", "2");
    root->setAttribute("a", "1");
    // Setting an existing attribute changes its value in place, so b stays ahead of a.
    root->setAttribute("b", "3");
    std::vector<std::pair<std::string, std::string>> expected{{"b", "3"}, {"a", "1"}};
    EXPECT_EQ(root->attributes(), expected);
}

TEST(XMLElementBuild, RefusesNamesAndTextsThatXmlCannotCarry) {
    // Empty, a leading digit, a space, a markup character, two colons and a leading hyphen; one
    // colon between prefix and local name is allowed.
    for (const char* name : {"", "1abc", "a b", "a<b", "a:b:c", "-x"}) EXPECT_FALSE(XMLElement::create(name)) << name;
    EXPECT_TRUE(XMLElement::create("s:Body"));
    EXPECT_TRUE(XMLElement::create("_x.y-z"));

    auto root = XMLElement::create("r");
    ASSERT_TRUE(root);
    // Two control characters that XML 1.0 forbids, the second a NUL kept in the string by its
    // explicit length of 5. Then a lead byte without its continuation, an encoded surrogate, the
    // noncharacter U+FFFE, and an overlong encoding.
    for (std::string text : {std::string("bell\x07"), std::string("nul\0x", 5), std::string("\xC3\x28"),
                             std::string("\xED\xA0\x80"), std::string("\xEF\xBF\xBE"), std::string("\xC0\xAF")}) {
        EXPECT_FALSE(root->setStringValue(text));
        EXPECT_FALSE(root->setAttribute("k", text));
        EXPECT_FALSE(root->addChild("c", text));
    }
    // No refused call may leave a trace, such as an attribute without a value or an empty child c.
    EXPECT_EQ(root->xmlString(), "<r/>");
    // Tab, line feed and carriage return are the control characters below space that XML 1.0
    // allows; the four bytes at the end form a valid character beyond U+FFFF.
    EXPECT_TRUE(root->setStringValue("tab\tlf\ncr\r \xF0\x9F\x98\x80"));
}

}  // namespace
