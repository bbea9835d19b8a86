/*
 * Feeds XML bytes in pieces to libxml2's push parser and passes elements and text on to a
 * SaxHandler. The constructor fills the callback table and creates the parser; feed() pushes
 * bytes, which makes libxml2 call the static functions of Context, and these find the owning
 * object through _private. The first failure is kept in error_, which silences later element and
 * text events and makes feed() and finish() return false. finish() must follow the last bytes, as
 * only then is an incomplete document noticed.
 */
#include "xml/SaxParser.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace brv::xml {

struct SaxParser::Context {
    xmlSAXHandler sax{};
    xmlParserCtxtPtr parser = nullptr;

    // libxml2 hands its own parser context to every callback (we pass no user
    // data), and _private leads back to us.
    static SaxParser& ownerOf(void* context) {
        return *static_cast<SaxParser*>(static_cast<xmlParserCtxtPtr>(context)->_private);
    }
    // Checked before events are passed on, so that the handler gets no element or text after
    // parseError(), even if libxml2 still delivers some from the current chunk.
    static bool stopped(SaxParser& owner) { return owner.error_.has_value(); }

    static void startElement(void* context, const xmlChar* name, const xmlChar** attributes) {
        SaxParser& owner = ownerOf(context);
        if (stopped(owner)) return;
        SaxHandler::Attributes list;
        // The array is flat, name then value, and ends at a null name: x="1" y="2" arrives as x,
        // 1, y, 2, null and takes two passes. It is null for an element without attributes.
        for (const xmlChar** a = attributes; a && a[0]; a += 2)
            list.emplace_back(reinterpret_cast<const char*>(a[0]), a[1] ? reinterpret_cast<const char*>(a[1]) : "");
        owner.handler_.startElement(reinterpret_cast<const char*>(name), list);
    }

    static void endElement(void* context, const xmlChar* name) {
        SaxParser& owner = ownerOf(context);
        if (stopped(owner)) return;
        owner.handler_.endElement(reinterpret_cast<const char*>(name));
    }

    // Serves both plain text and CDATA sections. The text is not null-terminated, so the length
    // must be used, and one run of text may arrive in several calls.
    static void characters(void* context, const xmlChar* text, int length) {
        SaxParser& owner = ownerOf(context);
        if (stopped(owner) || length <= 0) return;
        owner.handler_.characters(std::string_view(reinterpret_cast<const char*>(text), std::size_t(length)));
    }

    // Only the predefined entities exist: there is no DTD to declare others.
    static xmlEntityPtr getEntity(void*, const xmlChar* name) { return xmlGetPredefinedEntity(name); }

    static void internalSubset(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
        SaxParser& owner = ownerOf(context);
        // Failing as soon as the DOCTYPE is met stops the parse before its declarations can take
        // effect.
        owner.fail(Error(kErrorDomain, XML_ERR_DOCTYPE_NOT_FINISHED,
                         std::string("Document type declarations are not accepted"), std::nullopt, position(context)));
    }

    static void error(void* context, const char* format, ...) {
        char message[512];
        va_list arguments;
        va_start(arguments, format);
        // Messages are cut to 511 characters plus the terminator.
        std::vsnprintf(message, sizeof message, format, arguments);
        va_end(arguments);
        std::string text(message);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        const xmlError* last = xmlCtxtGetLastError(static_cast<xmlParserCtxtPtr>(context));
        ownerOf(context).fail(
            Error(kErrorDomain, last ? last->code : XML_ERR_INTERNAL_ERROR, text, std::nullopt, position(context)));
    }

    // Warnings (an unknown encoding label and the like) do not stop a parse.
    static void warning(void*, const char*, ...) {}

    static Error::Details position(void* context) {
        auto* parser = static_cast<xmlParserCtxtPtr>(context);
        return {{"line", std::to_string(xmlSAX2GetLineNumber(parser))},
                {"column", std::to_string(xmlSAX2GetColumnNumber(parser))}};
    }
};

SaxParser::SaxParser(SaxHandler& handler) : handler_(handler), context_(std::make_unique<Context>()) {
    xmlSAXHandler& sax = context_->sax;
    // Callbacks not set below stay null and libxml2 skips them, so comments and processing
    // instructions never reach the handler.
    std::memset(&sax, 0, sizeof sax);
    // Not XML_SAX2_MAGIC: the SAX1 element events carry names as written,
    // with no namespace processing.
    sax.initialized = 1;
    sax.startElement = Context::startElement;
    sax.endElement = Context::endElement;
    sax.characters = Context::characters;
    sax.cdataBlock = Context::characters;
    sax.getEntity = Context::getEntity;
    sax.internalSubset = Context::internalSubset;
    sax.warning = Context::warning;
    sax.error = Context::error;
    sax.fatalError = Context::error;

    context_->parser = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr);
    if (!context_->parser) {
        // Set directly rather than through fail(), so the handler is not called from the
        // constructor. With error_ set, feed() and finish() return false without touching the null
        // parser.
        error_ = Error(kErrorDomain, XML_ERR_NO_MEMORY, std::string("Cannot create the XML parser"), std::nullopt);
        return;
    }
    context_->parser->_private = this;
    // XML_PARSE_NONET and nothing that loads or substitutes external content.
    xmlCtxtUseOptions(context_->parser, XML_PARSE_NONET);
}

SaxParser::~SaxParser() {
    if (context_->parser) xmlFreeParserCtxt(context_->parser);
}

// Only the first error is kept and reported. error_ is set before the parser is stopped and the
// handler called, so anything they trigger already sees the failed state.
void SaxParser::fail(Error error) {
    if (error_) return;
    error_ = std::move(error);
    if (context_->parser) xmlStopParser(context_->parser);
    handler_.parseError(*error_);
}

bool SaxParser::feed(std::string_view bytes) {
    if (error_ || finished_) return !error_;
    // libxml2 takes int sizes; large inputs go in slices.
    constexpr std::size_t kSlice = 1 << 20;
    // 2.5 MiB goes in as 1, 1 and 0.5 MiB. The result of each call is not needed, as errors arrive
    // through the error callback, and error_ ends the loop.
    while (!bytes.empty() && !error_) {
        const std::size_t n = std::min(bytes.size(), kSlice);
        xmlParseChunk(context_->parser, bytes.data(), static_cast<int>(n), 0);
        bytes.remove_prefix(n);
    }
    return !error_;
}

bool SaxParser::finish() {
    if (!finished_ && !error_) {
        // Set first, so that a second finish() only repeats the outcome and feed() takes no more
        // bytes.
        finished_ = true;
        // The last argument marks the end of input, which lets libxml2 detect elements left open.
        // The check after it covers a failure for which no error callback ran.
        const int code = xmlParseChunk(context_->parser, nullptr, 0, 1);
        if (!error_ && (code != 0 || !context_->parser->wellFormed))
            fail(Error(kErrorDomain, code ? code : XML_ERR_DOCUMENT_END, std::string("The document is not well formed"),
                       std::nullopt));
    }
    return !error_;
}

bool SaxParser::parse(std::string_view document) {
    // The result can be ignored, since finish() returns false for an error already stored.
    // finished_ is never reset, so one object parses one document.
    feed(document);
    return finish();
}

}  // namespace brv::xml
