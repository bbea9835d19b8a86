/*
 * Writes XML into a memory buffer through libxml2's text writer. Names and text are validated
 * first, and results pass through check(), which makes a failure permanent: later writes return
 * false and finish() gives nullopt instead of partial output. Calls follow document order, with
 * attributes before an element's content, and finish() comes last.
 */
#include "xml/XMLWriter.h"

#include <libxml/xmlwriter.h>

#include "platform/xml/XMLInternal.h"

namespace brv::xml {

namespace {
using internal::xc;
}  // namespace

XMLWriter::XMLWriter() {
    internal::ensureLibxmlInitialized();
    buffer_ = xmlBufferCreate();
    if (buffer_) writer_ = xmlNewTextWriterMemory(buffer_, 0);
    // Covers a failed buffer as well as a failed writer, and keeps the other methods from using a
    // null writer.
    failed_ = writer_ == nullptr;
}

XMLWriter::~XMLWriter() {
    // The writer goes first, because it still refers to the buffer.
    if (writer_) xmlFreeTextWriter(writer_);
    if (buffer_) xmlBufferFree(buffer_);
}

// libxml2's writer calls answer the byte count or -1.
bool XMLWriter::check(int libxmlResult) {
    if (libxmlResult < 0) failed_ = true;
    // Answers for the writer as a whole, so an earlier failure also makes a successful call return
    // false.
    return !failed_;
}

bool XMLWriter::setIndent(bool on, const std::string& indent) {
    // A bad indent string is only refused; unlike a bad name, it does not spoil the document.
    if (failed_ || finished_ || !isValidXMLText(indent)) return false;
    return check(xmlTextWriterSetIndent(writer_, on ? 1 : 0)) &&
           check(xmlTextWriterSetIndentString(writer_, xc(indent)));
}

bool XMLWriter::startDocument(const std::optional<bool>& standalone) {
    if (failed_ || finished_) return false;
    // Without a value the declaration has no standalone part.
    const char* standaloneText = standalone ? (*standalone ? "yes" : "no") : nullptr;
    return check(xmlTextWriterStartDocument(writer_, "1.0", "UTF-8", standaloneText));
}

bool XMLWriter::startElement(const std::string& name) {
    if (failed_ || finished_) return false;
    // Passing -1 marks the writer as failed, so a caller who ignores the result cannot end up with
    // a document that lacks this element.
    if (!isValidXMLName(name)) return check(-1);
    return check(xmlTextWriterStartElement(writer_, xc(name)));
}

bool XMLWriter::startElementNS(const std::optional<std::string>& prefix, const std::string& name,
                               const std::optional<std::string>& namespaceURI) {
    if (failed_ || finished_) return false;
    // The prefix is a separate argument, so p:a must come as p and a.
    if (!isValidXMLName(name) || name.find(':') != std::string::npos) return check(-1);
    if (prefix && (!isValidXMLName(*prefix) || prefix->find(':') != std::string::npos)) return check(-1);
    if (namespaceURI && !isValidXMLText(*namespaceURI)) return check(-1);
    return check(xmlTextWriterStartElementNS(writer_, prefix ? xc(*prefix) : nullptr, xc(name),
                                             namespaceURI ? xc(*namespaceURI) : nullptr));
}

bool XMLWriter::writeAttribute(const std::string& name, const std::string& value) {
    if (failed_ || finished_) return false;
    if (!isValidXMLName(name) || !isValidXMLText(value)) return check(-1);
    // libxml2 answers -1 once the start tag is closed by content, which fails the writer.
    return check(xmlTextWriterWriteAttribute(writer_, xc(name), xc(value)));
}

bool XMLWriter::writeString(const std::string& text) {
    if (failed_ || finished_) return false;
    if (!isValidXMLText(text)) return check(-1);
    return check(xmlTextWriterWriteString(writer_, xc(text)));
}

bool XMLWriter::writeElement(const std::string& name, const std::string& text) {
    // Stops at the first step that fails.
    return startElement(name) && writeString(text) && endElement();
}

bool XMLWriter::writeNode(const XMLElement& element) {
    if (failed_ || finished_) return false;
    // The element's text is already escaped XML with its namespaces declared.
    return check(xmlTextWriterWriteRaw(writer_, xc(element.xmlString())));
}

bool XMLWriter::endElement() {
    if (failed_ || finished_) return false;
    return check(xmlTextWriterEndElement(writer_));
}

std::optional<std::string> XMLWriter::finish() {
    if (!finished_ && !failed_) {
        // Also closes elements still open. The flush then moves the remaining output into the
        // buffer, which is read below.
        check(xmlTextWriterEndDocument(writer_));
        check(xmlTextWriterFlush(writer_));
    }
    // Set even after a failure. The buffer is not cleared, so calling again returns the same text.
    finished_ = true;
    if (failed_) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer_)),
                       static_cast<size_t>(xmlBufferLength(buffer_)));
}

}  // namespace brv::xml
