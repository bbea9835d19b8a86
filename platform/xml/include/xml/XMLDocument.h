#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "xml/XMLElement.h"

namespace brv::xml {

// A parsed or built XML document. Parsing is for text that comes from outside:
// no network access, no DTD loading, no external entities, no entity
// substitution, and documents that declare entities are refused outright.
class XMLDocument {
public:
    static constexpr size_t kDefaultMaxBytes = 32 * 1024 * 1024;

    static std::optional<XMLDocument> parse(std::string_view bytes, Error* error = nullptr,
                                            size_t maxBytes = kDefaultMaxBytes);
    // A new document whose root is a deep copy of `root`.
    static XMLDocument withRootElement(const XMLElement& root);

    XMLElement rootElement() const;
    // The document's text with an XML declaration, UTF-8.
    std::string xmlData() const;

private:
    explicit XMLDocument(std::shared_ptr<_xmlDoc> doc) : doc_(std::move(doc)) {}
    std::shared_ptr<_xmlDoc> doc_;
};

}  // namespace brv::xml
