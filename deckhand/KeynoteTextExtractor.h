#pragma once

// Builds the extracted text file of one open presentation document: the
// words of its slides (titles, bodies, notes, text items, tables) as an XML
// document in UTF-16 with a byte order mark. It reads the document through
// the scripting interface and writes nothing itself; its two writers put the
// bytes on disk.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "scripting/Scripting.h"

namespace keynote {

class KeynoteTextExtractor {
public:
    // `bridge` makes the extractor's own application object, through which
    // only the program's version is read (its failures are only logged).
    KeynoteTextExtractor(brv::scripting::ScriptingBridge& bridge,
                         std::shared_ptr<brv::scripting::Document> keynoteDocument);

    // Replaces the document; the next xmlData() asks the program again.
    void setKeynoteDocument(std::shared_ptr<brv::scripting::Document> keynoteDocument);
    const std::shared_ptr<brv::scripting::Document>& keynoteDocument() const { return keynoteDocument_; }

    // The file's bytes, built on the first request and kept.
    const std::string& xmlData();
    // The bytes decoded, as UTF-8.
    std::string xmlString();

    static std::string xmlDataForDocument(brv::scripting::ScriptingBridge& bridge,
                                          std::shared_ptr<brv::scripting::Document> keynoteDocument);
    // A new scripting object for the program, on every call.
    static std::shared_ptr<brv::scripting::Application> keynoteApplication(brv::scripting::ScriptingBridge& bridge);

    // Every vertical tab, then every tab, becomes one blank; nothing else changes.
    static std::string sanitizedString(std::string_view text);

private:
    std::string extractXMLData();
    brv::scripting::Application& ownKeynoteApplication();

    brv::scripting::ScriptingBridge& bridge_;
    std::shared_ptr<brv::scripting::Document> keynoteDocument_;
    std::shared_ptr<brv::scripting::Application> keynoteApplication_;
    std::optional<std::string> xmlData_;
};

// UTF-8 text as UTF-16 little-endian bytes after a byte order mark.
std::string utf16WithByteOrderMark(std::string_view utf8);

}  // namespace keynote
