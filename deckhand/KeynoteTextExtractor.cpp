/*
 * Reads a document's slides through the scripting interface, builds the XML as UTF-8 and converts
 * the whole to UTF-16 at the end. Slide text passes two filters in a fixed order:
 * sanitizedString() turns tabs into blanks, then KeynoteInfoText drops what XML forbids and
 * escapes the rest. The finished bytes are kept until the document is replaced, and xmlString()
 * decodes those same bytes instead of asking the program again.
 */
#include "deckhand/KeynoteTextExtractor.h"

#include <cinttypes>

#include "Groundwork/BRVLog.h"
#include "base/Utf8.h"
#include "deckhand/KeynoteCaptureConstants.h"

namespace keynote {

namespace {

// Characters XML 1.0 allows in a document.
bool isXmlCharacter(uint32_t c) {
    // The gaps leave out the surrogates 0xD800 to 0xDFFF, the values 0xFFFE and 0xFFFF, and the
    // control characters other than tab, line feed and carriage return.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// The document as UTF-8 text, put together element by element. Text values
// lose the characters XML cannot carry (and any broken UTF-8), so that the
// file always parses; carriage returns are written as references, which a
// parser's line-end handling leaves alone.
class KeynoteInfoText {
public:
    // Names are written unescaped, so they must be valid element names already.
    void open(const char* name) { out_ += std::string("<") + name + ">"; }
    void close(const char* name) { out_ += std::string("</") + name + ">"; }
    // A missing value and an empty one look alike in the file: both give an empty element.
    void element(const char* name, const std::optional<std::string>& value) {
        open(name);
        if (value) text(*value);
        close(name);
    }
    // Nothing is filtered or escaped here, so it is for fixed markup only.
    void raw(std::string_view text) { out_ += text; }
    const std::string& str() const { return out_; }

private:
    void text(std::string_view value) {
        while (!value.empty()) {
            auto character = brv::decodeUtf8Character(value);
            if (!character) {
                // One broken byte is skipped and decoding tries again at the next, so the text
                // after it survives.
                value.remove_prefix(1);
                continue;
            }
            std::string_view bytes = value.substr(0, character->length);
            value.remove_prefix(character->length);
            if (!isXmlCharacter(character->codePoint)) continue;
            switch (character->codePoint) {
            case '&': out_ += "&amp;"; break;
            case '<': out_ += "&lt;"; break;
            case '>': out_ += "&gt;"; break;
            case '\r': out_ += "&#13;"; break;
            default: out_ += bytes;
            }
        }
    }

    std::string out_;
};

std::optional<std::string> cleaned(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return KeynoteTextExtractor::sanitizedString(*text);
}

}  // namespace

std::string utf16WithByteOrderMark(std::string_view utf8) {
    // FF FE announces the low byte first, the order in which put() writes each unit.
    std::string out("\xFF\xFE", 2);
    auto put = [&out](uint32_t unit) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>((unit >> 8) & 0xFF);
    };
    while (!utf8.empty()) {
        auto character = brv::decodeUtf8Character(utf8);
        if (!character) {
            utf8.remove_prefix(1);
            continue;
        }
        utf8.remove_prefix(character->length);
        uint32_t c = character->codePoint;
        // Characters beyond 16 bits become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
        // upper bits give 0xD83D and lower ten bits 0xDE00, written as 3D D8 00 DE.
        if (c >= 0x10000) {
            c -= 0x10000;
            put(0xD800 + (c >> 10));
            put(0xDC00 + (c & 0x3FF));
        } else {
            put(c);
        }
    }
    return out;
}

KeynoteTextExtractor::KeynoteTextExtractor(brv::scripting::ScriptingBridge& bridge,
                                           std::shared_ptr<brv::scripting::Document> keynoteDocument)
    : bridge_(bridge), keynoteDocument_(std::move(keynoteDocument)) {}

// The kept bytes belong to the old document and go with it; the application object is kept.
void KeynoteTextExtractor::setKeynoteDocument(std::shared_ptr<brv::scripting::Document> keynoteDocument) {
    keynoteDocument_ = std::move(keynoteDocument);
    xmlData_.reset();
}

// Changes made in the document after the first request do not show. The reference holds only until
// the document is replaced or the extractor goes.
const std::string& KeynoteTextExtractor::xmlData() {
    if (!xmlData_) xmlData_ = extractXMLData();
    return *xmlData_;
}

std::string KeynoteTextExtractor::xmlString() {
    const std::string& data = xmlData();
    std::string text;
    // Starts after the two bytes of the mark and takes one 16-bit unit per turn.
    for (size_t i = 2; i + 1 < data.size(); i += 2) {
        uint32_t unit = static_cast<unsigned char>(data[i]) | (static_cast<unsigned char>(data[i + 1]) << 8);
        // Joins a pair again: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. It
        // counts on a low surrogate following the high one, as utf16WithByteOrderMark() writes
        // them. The extra step skips that second unit.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < data.size()) {
            uint32_t low = static_cast<unsigned char>(data[i + 2]) | (static_cast<unsigned char>(data[i + 3]) << 8);
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        // The UTF-8 length follows from the value: 0xE9 takes the two-byte form and becomes C3 A9.
        if (unit < 0x80) {
            text += static_cast<char>(unit);
        } else if (unit < 0x800) {
            text += static_cast<char>(0xC0 | (unit >> 6));
            text += static_cast<char>(0x80 | (unit & 0x3F));
        } else if (unit < 0x10000) {
            text += static_cast<char>(0xE0 | (unit >> 12));
            text += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (unit & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | (unit >> 18));
            text += static_cast<char>(0x80 | ((unit >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (unit & 0x3F));
        }
    }
    return text;
}

std::string KeynoteTextExtractor::xmlDataForDocument(brv::scripting::ScriptingBridge& bridge,
                                                     std::shared_ptr<brv::scripting::Document> keynoteDocument) {
    KeynoteTextExtractor extractor(bridge, std::move(keynoteDocument));
    // Returned as a copy, since the extractor and its kept bytes end here.
    return extractor.xmlData();
}

std::shared_ptr<brv::scripting::Application> KeynoteTextExtractor::keynoteApplication(
    brv::scripting::ScriptingBridge& bridge) {
    return bridge.applicationWithBundleIdentifier(keynoteBundleIdentifier);
}

brv::scripting::Application& KeynoteTextExtractor::ownKeynoteApplication() {
    // Made on first use and then kept, so the failure handler is set once, before the first
    // question.
    if (!keynoteApplication_) {
        keynoteApplication_ = keynoteApplication(bridge_);
        keynoteApplication_->setFailureHandler([](const brv::Error& error) {
            std::string details;
            for (const auto& [key, value] : error.details()) details += key + "=" + value + ";";
            groundwork::BRVLog("%s error:%s userInfo:%s", "eventDidFail:withError:", error.message().c_str(),
                               details.c_str());
        });
    }
    return *keynoteApplication_;
}

// Working byte by byte is right for UTF-8, where these two values never occur inside a longer
// character. It must come before the XML filter, which would drop a vertical tab and join the
// words: "a\vb" is to become "a b", not "ab".
std::string KeynoteTextExtractor::sanitizedString(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\v') c = ' ';
    for (char& c : out)
        if (c == '\t') c = ' ';
    return out;
}

std::string KeynoteTextExtractor::extractXMLData() {
    KeynoteInfoText xml;
    // Without a document the file is still complete, with an empty name and no slides.
    std::optional<std::string> name = keynoteDocument_ ? keynoteDocument_->name() : std::nullopt;
    std::optional<std::string> version = ownKeynoteApplication().version();

    // Names the encoding of the finished bytes, not of the text while it is being built; it
    // becomes true with the conversion in the last step.
    xml.raw("<?xml version=\"1.0\" encoding=\"UTF-16\"?>");
    xml.raw(
        "<KeynoteInfo version=\"1\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">");
    xml.element(filenameKey, name);
    xml.element(keynoteVersionKey, version);

    auto slides = keynoteDocument_ ? keynoteDocument_->slides() : std::nullopt;
    groundwork::BRVLog("%s: extracting text from %zd slides", name.value_or("").c_str(),
                       static_cast<ssize_t>(slides ? slides->size() : 0));
    xml.open(allSlidesKey);
    // An unanswered request for the slides is treated like a deck with none.
    for (const auto& slide : slides.value_or(std::vector<std::shared_ptr<brv::scripting::Slide>>{})) {
        xml.open(slideKey);
        xml.element(bodyTextKey, cleaned(slide->bodyText()));
        auto skipped = slide->skipped();
        // Three outcomes: "1" for skipped, "0" for shown, and an empty element when there was no
        // answer.
        xml.element(slideIsSkippedKey, skipped ? std::optional<std::string>(*skipped ? "1" : "0") : std::nullopt);
        xml.element(presenterNotesKey, cleaned(slide->presenterNotes()));
        auto number = slide->slideNumber();
        xml.element(slideNumberKey, number ? std::optional<std::string>(std::to_string(*number)) : std::nullopt);

        // The list elements for tables and text items are written even when empty, so each slide
        // has the same outline.
        xml.open(tablesKey);
        for (const auto& table : slide->tables().value_or(std::vector<brv::scripting::TableContent>{})) {
            xml.open(tableKey);
            xml.open(tableRowsKey);
            for (const auto& row : table.rows) {
                xml.open(tableRowKey);
                for (const auto& cell : row) xml.element(tableCellKey, cleaned(cell));
                xml.close(tableRowKey);
            }
            xml.close(tableRowsKey);
            xml.element(tableTitleKey, cleaned(table.name));
            xml.close(tableKey);
        }
        xml.close(tablesKey);

        xml.open(textItemsKey);
        for (const auto& text : slide->textItemTexts().value_or(std::vector<std::string>{}))
            xml.element(textItemKey, sanitizedString(text));
        xml.close(textItemsKey);

        xml.element(titleTextKey, cleaned(slide->titleText()));
        xml.close(slideKey);
    }
    xml.close(allSlidesKey);
    xml.raw("</KeynoteInfo>");
    return utf16WithByteOrderMark(xml.str());
}

}  // namespace keynote
