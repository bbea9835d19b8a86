#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Error.h"

namespace brv::xml {

// Receives the events of one parse, in document order.
class SaxHandler {
public:
    using Attributes = std::vector<std::pair<std::string, std::string>>;

    virtual ~SaxHandler() = default;
    // Names exactly as written, prefix included ("soap:Body"); attribute values
    // with their references resolved.
    virtual void startElement(const std::string& name, const Attributes& attributes) {}
    // Text, entities and character references resolved, possibly in several
    // pieces that belong together; CDATA sections arrive here too.
    virtual void characters(std::string_view text) {}
    virtual void endElement(const std::string& name) {}
    // The first error ends the parse; no event follows it.
    virtual void parseError(const Error& error) {}
};

// An event-driven XML parser over libxml2 without namespace processing. It
// never loads a DTD, an external entity or anything from the network: a
// document type declaration is itself an error, so only the five predefined
// entities and character references exist.
class SaxParser {
public:
    static constexpr const char* kErrorDomain = "BRVXMLParserErrorDomain";

    explicit SaxParser(SaxHandler& handler);
    ~SaxParser();
    SaxParser(const SaxParser&) = delete;
    SaxParser& operator=(const SaxParser&) = delete;

    // Feeds bytes; may be called several times. Returns false once an error occurred.
    bool feed(std::string_view bytes);
    // Ends the document. Returns true when it was well formed.
    bool finish();
    // feed() and finish() in one go.
    bool parse(std::string_view document);

    // The error that stopped the parse (libxml2's code, message, line and column in details).
    const std::optional<Error>& error() const { return error_; }

private:
    struct Context;
    friend struct Context;
    void fail(Error error);

    SaxHandler& handler_;
    std::unique_ptr<Context> context_;
    std::optional<Error> error_;
    bool finished_ = false;
};

}  // namespace brv::xml
