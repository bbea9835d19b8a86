/*
 * Checks the XML that an extractor writes for a deck, with a fake presentation program standing in
 * for a running one. Each test fills a FakeDeck with slides, opens it through ExtractorFixture,
 * and hands the resulting document to a KeynoteTextExtractor together with the same programs
 * object. The result is then read as UTF-8 text from xmlString() or as UTF-16 bytes from
 * xmlData(). The extractor keeps the bytes it has built, so a change in the program shows up only
 * after setKeynoteDocument().
 */
#include "deckhand/KeynoteTextExtractor.h"

#include <gtest/gtest.h>

#include "deckhand/KeynoteCaptureConstants.h"
#include "tests/support/FakePresentationPrograms.h"
#include "tests/support/TestBytes.h"
#include "xml/XMLDocument.h"

namespace keynote {
namespace {

using brv::scripting::FakeDeck;
using brv::scripting::FakePresentationPrograms;
using brv::scripting::FakeSlideContent;
using brv::scripting::TableContent;

struct ExtractorFixture {
    // Declared before copy, whose initializer calls launch() on it; in the other order launch()
    // would run on an object not yet constructed.
    FakePresentationPrograms programs;
    std::string copy = programs.launch(keynoteBundleIdentifier, "13.1");

    // Opens the deck in the launched copy and reaches its document by way of the process
    // identifier. The path is fixed and differs from the deck names used here, so the Filename a
    // test expects can only come from the name.
    std::shared_ptr<brv::scripting::Document> open(FakeDeck deck) {
        std::string id = programs.openDeck(copy, std::move(deck), "/decks/x.key");
        return programs.applicationWithProcessIdentifier(programs.processIdentifier(copy))->documentWithId(id);
    }
};

// The element layout written out by hand: declaration, root with its three
// attributes, then Filename, KeynoteVersion and Slides with seven children
// per slide in their fixed order, empty ones as start and end tag.
TEST(KeynoteTextExtractorTest, WritesTheElementLayoutAsUtf16WithByteOrderMark) {
    ExtractorFixture f;
    FakeDeck deck{"Quarterly.key", {}, ""};
    FakeSlideContent first;
    first.title = "Results & <plans>";
    // The tab and the vertical tab each come out as one space; the tab in the first text item does
    // too.
    first.body = "Line\tone\vtwo";
    first.notes = "Say hello";
    // The nullopt cell must still give an empty Cell element, or the 3 would move into the second
    // column.
    first.tables.push_back(TableContent{"Sales", {{"Q1", "Q2", "Q3"}, {"1", std::nullopt, "3"}}});
    first.textItems = {"Item\ta", "Caf\xC3\xA9"};
    FakeSlideContent second;  // a layout without title and body
    // A skipped slide is still written and still counted: it is Number 2 with IsSkipped 1, and the
    // slide after it is Number 3.
    second.skipped = true;
    deck.slides = {first, second, FakeSlideContent{}};
    deck.slides[2].title = "End";

    KeynoteTextExtractor extractor(f.programs, f.open(deck));
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>"
        "<KeynoteInfo version=\"1\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
        "<Filename>Quarterly.key</Filename><KeynoteVersion>13.1</KeynoteVersion><Slides>"
        "<Slide><Body>Line one two</Body><IsSkipped>0</IsSkipped><Notes>Say hello</Notes><Number>1</Number>"
        "<Tables><Table><TableRows><Row><Cell>Q1</Cell><Cell>Q2</Cell><Cell>Q3</Cell></Row>"
        "<Row><Cell>1</Cell><Cell></Cell><Cell>3</Cell></Row></TableRows><TableTitle>Sales</TableTitle></Table></"
        "Tables>"
        "<TextItems><TextItem>Item a</TextItem><TextItem>Caf\xC3\xA9</TextItem></TextItems>"
        "<Title>Results &amp; &lt;plans&gt;</Title></Slide>"
        "<Slide><Body></Body><IsSkipped>1</IsSkipped><Notes></Notes><Number>2</Number><Tables></Tables>"
        "<TextItems></TextItems><Title></Title></Slide>"
        "<Slide><Body></Body><IsSkipped>0</IsSkipped><Notes></Notes><Number>3</Number><Tables></Tables>"
        "<TextItems></TextItems><Title>End</Title></Slide>"
        "</Slides></KeynoteInfo>";
    EXPECT_EQ(extractor.xmlString(), expected);

    const std::string& bytes = extractor.xmlData();
    // Byte order mark, then "<?" as UTF-16 little-endian.
    EXPECT_EQ(bytes.substr(0, 6), brv::test::bytes({0xFF, 0xFE, 0x3C, 0x00, 0x3F, 0x00}));
    EXPECT_EQ(bytes.size(), 2 + 2 * (expected.size() - 1)) << "the one two-byte UTF-8 character is one unit";
    // The neighbours f and < are part of the search, so a stray E9 00 elsewhere cannot satisfy it.
    size_t cafe = bytes.find(brv::test::bytes({'f', 0, 0xE9, 0x00, '<', 0}));
    EXPECT_NE(cafe, std::string::npos) << "U+00E9 is the unit E9 00";
}

TEST(KeynoteTextExtractorTest, TextReadsBackUnchangedAndDisallowedCharactersAreDropped) {
    ExtractorFixture f;
    FakeDeck deck{"Odd.key", {}, ""};
    // The notes literal is cut after each hexadecimal escape because an escape takes in every hex
    // digit that follows it: \x1Bb would be read as one number.
    FakeSlideContent slide;
    // An escape character and a form feed cannot stand in XML 1.0; a carriage
    // return, an astral character and markup characters must survive.
    slide.notes = std::string(
        "a\x1B"
        "b\x0C"
        "c\rd <&> \xF0\x9F\x98\x80");
    deck.slides = {slide};

    KeynoteTextExtractor extractor(f.programs, f.open(deck));
    const std::string& bytes = extractor.xmlData();
    // 0x1F600 minus 0x10000 is 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten,
    // 0x200, give DE00, each stored low byte first.
    EXPECT_NE(bytes.find(brv::test::bytes({0x3D, 0xD8, 0x00, 0xDE})), std::string::npos)
        << "U+1F600 is the surrogate pair D83D DE00";

    auto document = brv::xml::XMLDocument::parse(bytes);
    ASSERT_TRUE(document);
    auto slides = document->rootElement().elementsForName(allSlidesKey);
    ASSERT_EQ(slides.size(), 1U);
    auto notes = slides[0].children().at(0).elementsForName(presenterNotesKey);
    ASSERT_EQ(notes.size(), 1U);
    // XML parsers turn a literal carriage return into a line feed, so \r comes back only if it was
    // written as a character reference.
    EXPECT_EQ(notes[0].stringValue(), "abc\rd <&> \xF0\x9F\x98\x80");
}

TEST(KeynoteTextExtractorTest, BytesAreBuiltOnceUntilTheDocumentIsReplaced) {
    ExtractorFixture f;
    FakeDeck deck{"A.key", {FakeSlideContent{}}, ""};
    deck.slides[0].title = "First";
    auto document = f.open(deck);
    KeynoteTextExtractor extractor(f.programs, document);
    // A copy and not a reference, which could follow the extractor's own string and make the
    // comparisons below compare it with itself.
    std::string first = extractor.xmlData();

    // The program's answer changes; the kept bytes do not ask again.
    f.programs.setCallFailure(f.copy, brv::Error("test", 1));
    EXPECT_EQ(extractor.xmlData(), first);

    // Setting the very same document again is enough to drop the kept bytes.
    extractor.setKeynoteDocument(document);
    EXPECT_NE(extractor.xmlData(), first);
    EXPECT_NE(extractor.xmlString().find("<Slides></Slides>"), std::string::npos)
        << "a failing program gives empty elements, never a broken file";
}

TEST(KeynoteTextExtractorTest, EmptyDeckHasEmptySlides) {
    ExtractorFixture f;
    // The extractor is a temporary that is gone after this statement, so the text goes into a
    // string of its own.
    std::string text = KeynoteTextExtractor(f.programs, f.open(FakeDeck{"E.key", {}, ""})).xmlString();
    EXPECT_NE(text.find("<Filename>E.key</Filename><KeynoteVersion>13.1</KeynoteVersion><Slides></Slides>"
                        "</KeynoteInfo>"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace keynote
