/*
 * Creates, reads and edits elements of a libxml2 tree through handles that pair a node pointer
 * with the shared document. Names and text are validated before libxml2 sees them, and a refused
 * value leaves the tree as it was. Elements are added by copying, while replaced content is
 * detached rather than freed, so handles already given out keep pointing at live nodes.
 */
#include "xml/XMLElement.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>

#include "base/Utf8.h"
#include "platform/xml/XMLInternal.h"

namespace brv::xml {

namespace {

using internal::takeXmlChar;
using internal::xc;

// The characters XML 1.0 allows. Other control characters such as 0x1, the surrogates and 0xFFFE
// are refused; escaping could not make them legal either.
bool isXMLCharacter(uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

}  // namespace

// Empty text is valid. A zero byte is refused, which matters because the text is later passed as a
// C string and would be cut there.
bool isValidXMLText(const std::string& text) {
    // libxml2 measures texts in int.
    if (text.size() > static_cast<size_t>(INT32_MAX)) return false;
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto c = brv::decodeUtf8Character(rest);
        if (!c || !isXMLCharacter(c->codePoint)) return false;
        // Advances by whole characters: a two-byte one moves on by 2. Malformed UTF-8 has already
        // returned false.
        rest.remove_prefix(c->length);
    }
    return true;
}

bool isValidXMLName(const std::string& name) {
    // The 0 forbids surrounding blanks. One prefix is allowed, so a:b passes, while 1a does not.
    return !name.empty() && isValidXMLText(name) && xmlValidateQName(xc(name), 0) == 0;
}

std::optional<XMLElement> XMLElement::create(const std::string& name) {
    if (!isValidXMLName(name)) return std::nullopt;
    internal::ensureLibxmlInitialized();
    // A new element gets a document of its own, because a handle needs one to keep its node alive.
    // addChild() later copies it into another tree.
    xmlDoc* doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    if (!doc) return std::nullopt;
    auto shared = internal::adoptDocument(doc);
    xmlNode* node = xmlNewDocNode(doc, nullptr, xc(name), nullptr);
    if (!node) return std::nullopt;
    xmlDocSetRootElement(doc, node);
    return XMLElement(shared, node);
}

std::vector<XMLElement> XMLElement::children() const {
    std::vector<XMLElement> result;
    for (xmlNode* child = node_->children; child; child = child->next)
        if (child->type == XML_ELEMENT_NODE) result.push_back(XMLElement(doc_, child));
    return result;
}

std::vector<XMLElement> XMLElement::elementsForName(const std::string& name) const {
    std::vector<XMLElement> result;
    // Compares the name with its prefix, as written in the document, not the namespace it stands
    // for.
    for (const XMLElement& child : children())
        if (child.name() == name) result.push_back(child);
    return result;
}

std::optional<std::string> XMLElement::attribute(const std::string& name) const {
    for (xmlAttr* attr = node_->properties; attr; attr = attr->next) {
        // libxml2's attribute and node structures share their leading fields, so the cast lets
        // name() add the prefix. An attribute with an empty value gives an empty string, not
        // nullopt.
        XMLNode handle(doc_, reinterpret_cast<xmlNode*>(attr));
        if (handle.name() == name) return takeXmlChar(xmlNodeGetContent(reinterpret_cast<xmlNode*>(attr)));
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> XMLElement::attributes() const {
    std::vector<std::pair<std::string, std::string>> result;
    for (xmlAttr* attr = node_->properties; attr; attr = attr->next) {
        XMLNode handle(doc_, reinterpret_cast<xmlNode*>(attr));
        result.emplace_back(handle.name(), takeXmlChar(xmlNodeGetContent(reinterpret_cast<xmlNode*>(attr))));
    }
    return result;
}

bool XMLElement::setAttribute(const std::string& name, const std::string& value) {
    if (!isValidXMLName(name) || !isValidXMLText(value)) return false;
    // xmlSetProp stores the value as plain text; "&amp;" stays five characters.
    return xmlSetProp(node_, xc(name), xc(value)) != nullptr;
}

bool XMLElement::setStringValue(const std::string& text) {
    // Checked before anything is detached, so refused text leaves the old content in place.
    if (!isValidXMLText(text)) return false;
    // Not xmlNodeSetContent(node, text): that one reads entity references in
    // the text, and it frees the old children under any handles still held on
    // them. Detaching and adding keeps the text literal and the handles valid.
    while (node_->children) internal::detachNode(doc_, node_->children);
    if (!text.empty()) xmlNodeAddContentLen(node_, xc(text), static_cast<int>(text.size()));
    return true;
}

std::optional<XMLElement> XMLElement::addChild(const XMLElement& child) {
    // The copy is made before linking, so even adding an element to itself forms no cycle. Later
    // edits must go through the returned handle, as the argument still refers to the original.
    xmlNode* copy = xmlDocCopyNode(child.node_, doc_.get(), 1);
    if (!copy) return std::nullopt;
    if (!xmlAddChild(node_, copy)) {
        // A copy that was not linked belongs to no tree, so it must be freed here.
        xmlFreeNode(copy);
        return std::nullopt;
    }
    return XMLElement(doc_, copy);
}

std::optional<XMLElement> XMLElement::addChild(const std::string& name, const std::optional<std::string>& text) {
    if (!isValidXMLName(name) || (text && !isValidXMLText(*text))) return std::nullopt;
    xmlNode* node = xmlNewDocNode(doc_.get(), nullptr, xc(name), nullptr);
    if (!node) return std::nullopt;
    // Absent and empty text both give an element without children. The length fits an int because
    // isValidXMLText() has bounded it.
    if (text && !text->empty()) xmlNodeAddContentLen(node, xc(*text), static_cast<int>(text->size()));
    if (!xmlAddChild(node_, node)) {
        xmlFreeNode(node);
        return std::nullopt;
    }
    return XMLElement(doc_, node);
}

}  // namespace brv::xml
