/*
 * Checks escapeXMLText() against a table of expected strings in both quote modes, then by a round
 * trip in which the parser has to give back the original text.
 */
#include "xml/XMLEscape.h"

#include <gtest/gtest.h>

#include "xml/XMLDocument.h"

using brv::xml::EscapedQuotes;
using brv::xml::escapeXMLText;

namespace {

TEST(XMLEscape, ReplacesMarkupCharactersAndTheChosenQuotes) {
    struct Case {
        const char* name;
        std::string text;
        std::string both;
        std::string doubleOnly;
    };
    // The default mode replaces both kinds of quotes, DoubleOnly leaves the apostrophe. Escaping
    // is not idempotent: &amp; becomes &amp;amp;. The > is replaced too, because ]]> may not stand
    // in element content.
    const Case cases[] = {
        {"empty", "", "", ""},
        {"plain text", "plain text", "plain text", "plain text"},
        {"markup", "a<b>&c", "a&lt;b&gt;&amp;c", "a&lt;b&gt;&amp;c"},
        {"an entity is escaped again", "&amp;", "&amp;amp;", "&amp;amp;"},
        {"quotes", "say \"it's\"", "say &quot;it&apos;s&quot;", "say &quot;it's&quot;"},
        {"UTF-8 and white space stay", "gr\xC3\xBC\xC3\x9F\n\t\r", "gr\xC3\xBC\xC3\x9F\n\t\r",
         "gr\xC3\xBC\xC3\x9F\n\t\r"},
        {"CDATA end", "]]>", "]]&gt;", "]]&gt;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeXMLText(c.text), c.both) << c.name;
        EXPECT_EQ(escapeXMLText(c.text, EscapedQuotes::DoubleOnly), c.doubleOnly) << c.name;
    }
}

TEST(XMLEscape, AParserReadsBackTheTextFromContentAndAttributes) {
    const std::string text = "<a href=\"x?y=1&z='2'\"> & </a>";
    for (const auto quotes : {EscapedQuotes::Both, EscapedQuotes::DoubleOnly}) {
        const std::string escaped = escapeXMLText(text, quotes);
        // The attribute is delimited by double quotes, so either mode fits here.
        auto doc = brv::xml::XMLDocument::parse("<r d=\"" + escaped + "\">" + escaped + "</r>");
        ASSERT_TRUE(doc);
        EXPECT_EQ(doc->rootElement().stringValue(), text);
        EXPECT_EQ(doc->rootElement().attribute("d"), text);
    }
    // Needs the default mode: with DoubleOnly the apostrophes in the text would end the value
    // early.
    auto singleQuoted = brv::xml::XMLDocument::parse("<r s='" + escapeXMLText(text) + "'/>");
    ASSERT_TRUE(singleQuoted);
    EXPECT_EQ(singleQuoted->rootElement().attribute("s"), text);
}

}  // namespace
