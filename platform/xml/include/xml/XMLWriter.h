#pragma once

#include <optional>
#include <string>

#include "xml/XMLElement.h"

struct _xmlTextWriter;  // NOLINT(bugprone-reserved-identifier): libxml2's own name
struct _xmlBuffer;      // NOLINT(bugprone-reserved-identifier): libxml2's own name

namespace brv::xml {

// Writes an XML document into memory, start to end, escaping every text and
// attribute value. Names and texts are checked first (XML names; UTF-8 of XML
// characters): a bad one makes the call and the writer fail, so a document
// with a failed step is never mistaken for a good one (see finish()).
class XMLWriter {
public:
    XMLWriter();
    ~XMLWriter();
    XMLWriter(const XMLWriter&) = delete;
    XMLWriter& operator=(const XMLWriter&) = delete;

    // Indents nested elements, one `indent` per level. Call before writing.
    bool setIndent(bool on, const std::string& indent = "  ");

    bool startDocument(const std::optional<bool>& standalone = std::nullopt);
    bool startElement(const std::string& name);
    // An element in a namespace: writes `prefix:name` and, when namespaceURI is
    // given, its xmlns declaration.
    bool startElementNS(const std::optional<std::string>& prefix, const std::string& name,
                        const std::optional<std::string>& namespaceURI);
    bool writeAttribute(const std::string& name, const std::string& value);
    bool writeString(const std::string& text);
    bool writeElement(const std::string& name, const std::string& text);
    // The element with its subtree, as it serialises.
    bool writeNode(const XMLElement& element);
    bool endElement();

    // Closes every open element and the document and returns the bytes;
    // nothing when any step failed.
    std::optional<std::string> finish();
    bool failed() const { return failed_; }

private:
    bool check(int libxmlResult);

    _xmlBuffer* buffer_ = nullptr;
    _xmlTextWriter* writer_ = nullptr;
    bool failed_ = false;
    bool finished_ = false;
};

}  // namespace brv::xml
