#pragma once

// Shared by the DOM and writer sources of this folder; not a public header.

#include <libxml/tree.h>

#include <memory>
#include <string>

namespace brv::xml::internal {

// libxml2 wants one call to xmlInitParser() before threads use it.
void ensureLibxmlInitialized();

// Shared ownership of a libxml2 document; the last handle frees it.
std::shared_ptr<xmlDoc> adoptDocument(xmlDoc* doc);

// Takes a node (with its subtree) out of its tree but keeps it allocated
// until the document goes: handles on it, or inside it, may still be held.
// `doc` must come from adoptDocument().
void detachNode(const std::shared_ptr<xmlDoc>& doc, xmlNode* node);

inline const xmlChar* xc(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

// Takes ownership of a libxml2-allocated string (null reads as empty).
inline std::string takeXmlChar(xmlChar* text) {
    std::string result = text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
    xmlFree(text);
    return result;
}

}  // namespace brv::xml::internal
