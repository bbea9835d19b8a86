/*
 * Turns bytes into a libxml2 tree under shared ownership, builds new documents around a copied
 * element and serialises them as UTF-8. parse() checks the size, parses, hands the tree to
 * adoptDocument() and only then refuses entity declarations or a missing root; each refusal fills
 * the caller's error and returns nullopt. Elements handed out carry the shared document with them.
 */
#include "xml/XMLDocument.h"

#include <libxml/hash.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "platform/xml/XMLInternal.h"

namespace brv::xml {

namespace {

// Counts general and parameter entities. A DOCTYPE that declares neither passes, so a document
// starting with a bare DOCTYPE is still accepted.
bool declaresEntities(const xmlDtd* dtd) {
    if (!dtd) return false;
    auto count = [](void* table) { return table ? xmlHashSize(static_cast<xmlHashTable*>(table)) : 0; };
    return count(dtd->entities) > 0 || count(dtd->pentities) > 0;
}

}  // namespace

std::optional<XMLDocument> XMLDocument::parse(std::string_view bytes, Error* error, size_t maxBytes) {
    // The second bound holds whatever maxBytes the caller gives, because the size is cast to int
    // below. A document of exactly maxBytes is accepted.
    if (bytes.size() > maxBytes || bytes.size() > static_cast<size_t>(INT32_MAX)) {
        assignError(error, Error(kXMLErrorDomain, XML_ERR_INTERNAL_ERROR,
                                 {{"reason", "document too large"}, {"size", std::to_string(bytes.size())}}));
        return std::nullopt;
    }
    internal::ensureLibxmlInitialized();
    std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> context(xmlNewParserCtxt(), &xmlFreeParserCtxt);
    if (!context) {
        assignError(error, Error(kXMLErrorDomain, XML_ERR_NO_MEMORY, {{"reason", "no parser context"}}));
        return std::nullopt;
    }
    // NONET: no fetching; without DTDLOAD and NOENT no DTD is read and no
    // entity is substituted. NOERROR/NOWARNING keep libxml2 off stderr: the
    // error goes back to the caller instead.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    xmlDoc* doc =
        xmlCtxtReadMemory(context.get(), bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, options);
    // The context does not free the tree and nothing else owns it yet, so a tree that comes back
    // for malformed input is freed by hand.
    if (!doc || !context->wellFormed) {
        if (doc) xmlFreeDoc(doc);
        const xmlError* e = xmlCtxtGetLastError(context.get());
        // Copied here because the message belongs to the context, which is freed on return.
        std::string reason = e && e->message ? e->message : "not well-formed";
        while (!reason.empty() && reason.back() == '\n') reason.pop_back();
        Error::Details details{{"reason", reason}};
        if (e && e->line > 0) details["line"] = std::to_string(e->line);
        assignError(error, Error(kXMLErrorDomain, e && e->code ? e->code : XML_ERR_DOCUMENT_EMPTY, details));
        return std::nullopt;
    }
    // From here on the shared pointer frees the tree on every early return, so no branch below may
    // call xmlFreeDoc().
    auto shared = internal::adoptDocument(doc);
    // Entity declarations are the door to expansion bombs and to entity
    // references that reach outside the document; no peer of ours needs them.
    if (declaresEntities(doc->intSubset) || declaresEntities(doc->extSubset)) {
        assignError(error, Error(kXMLErrorDomain, XML_ERR_ENTITY_BOUNDARY,
                                 {{"reason", "documents that declare entities are not accepted"}}));
        return std::nullopt;
    }
    if (!xmlDocGetRootElement(doc)) {
        assignError(error, Error(kXMLErrorDomain, XML_ERR_DOCUMENT_EMPTY, {{"reason", "no root element"}}));
        return std::nullopt;
    }
    return XMLDocument(shared);
}

XMLDocument XMLDocument::withRootElement(const XMLElement& root) {
    internal::ensureLibxmlInitialized();
    xmlDoc* doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    auto shared = internal::adoptDocument(doc);
    // The 1 asks for a deep copy with attributes and children. The caller's element stays in its
    // own document, and later changes to either do not show in the other.
    xmlNode* copy = xmlDocCopyNode(root.node_, doc, 1);
    xmlDocSetRootElement(doc, copy);
    return XMLDocument(shared);
}

XMLElement XMLDocument::rootElement() const { return XMLElement(doc_, xmlDocGetRootElement(doc_.get())); }

std::string XMLDocument::xmlData() const {
    xmlChar* text = nullptr;
    int size = 0;
    // libxml2 allocates the text and sets its length. A failed dump leaves it null, which gives an
    // empty string, and xmlFree() accepts null.
    xmlDocDumpMemoryEnc(doc_.get(), &text, &size, "UTF-8");
    std::string result = text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size)) : "";
    xmlFree(text);
    return result;
}

}  // namespace brv::xml
