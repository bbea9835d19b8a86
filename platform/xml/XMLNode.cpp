/*
 * Reads libxml2 nodes (kind, names, text, markup and XPath results) and holds the lifetime helpers
 * that the DOM and writer code relies on. A handle is a raw node pointer plus the shared document,
 * so the pointer stays valid while the document lives. Nodes taken out of the tree are parked in
 * the document's deleter and freed along with it. Failed XPath queries are told through the
 * caller's Error, and results become new handles on the same document.
 */
#include "xml/XMLNode.h"

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <mutex>
#include <vector>

#include "platform/xml/XMLInternal.h"
#include "xml/XMLElement.h"

namespace brv::xml {

namespace internal {

void ensureLibxmlInitialized() {
    static std::once_flag once;
    // Callers arriving during the first call wait until it is done, so none goes on with a
    // half-initialised library.
    std::call_once(once, [] { xmlInitParser(); });
}

namespace {

// Frees the nodes taken out of the tree first: their names may live in the
// document's dictionary.
struct DocumentDeleter {
    // Lives in the control block of the shared pointer, so every handle on the document adds to
    // the same list. Each entry stands for its whole subtree.
    std::vector<xmlNode*> detached;

    void operator()(xmlDoc* doc) const {
        // xmlFreeNode() frees children too. A child detached later from a parked node is unlinked
        // from it first, so it is freed once, through its own entry.
        for (xmlNode* node : detached) xmlFreeNode(node);
        xmlFreeDoc(doc);
    }
};

}  // namespace

// A null document gives a pointer that tests false. Its deleter still runs in the end, and
// xmlFreeDoc() ignores null.
std::shared_ptr<xmlDoc> adoptDocument(xmlDoc* doc) { return std::shared_ptr<xmlDoc>(doc, DocumentDeleter{}); }

void detachNode(const std::shared_ptr<xmlDoc>& doc, xmlNode* node) {
    xmlUnlinkNode(node);
    // get_deleter() gives null for a shared pointer made with another deleter, so a document from
    // elsewhere would crash here.
    std::get_deleter<DocumentDeleter>(doc)->detached.push_back(node);
}

}  // namespace internal

namespace {

std::string fromXmlChar(const xmlChar* text) {
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

using internal::takeXmlChar;

// Collects the XPath context's messages instead of letting libxml2 print
// them on stderr.
void collectXPathError(void* userData, xmlError* error) {
    auto* message = static_cast<std::string*>(userData);
    // Keeps the first message only, and copies it because libxml2's error does not outlast the
    // callback.
    if (error && error->message && message->empty()) {
        *message = error->message;
        while (!message->empty() && message->back() == '\n') message->pop_back();
    }
}

}  // namespace

XMLNode::Kind XMLNode::kind() const {
    switch (node_->type) {
    case XML_ELEMENT_NODE: return Kind::Element;
    case XML_ATTRIBUTE_NODE: return Kind::Attribute;
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE: return Kind::Text;
    case XML_COMMENT_NODE: return Kind::Comment;
    case XML_PI_NODE: return Kind::ProcessingInstruction;
    case XML_DOCUMENT_NODE: return Kind::Document;
    // Covers entity references and DTD nodes, among others.
    default: return Kind::Other;
    }
}

std::string XMLNode::name() const {
    // The type is tested before ns is read, because a document node has other data in that place.
    // Text nodes would also return libxml2's own label, "text".
    if (node_->type != XML_ELEMENT_NODE && node_->type != XML_ATTRIBUTE_NODE) return {};
    std::string local = fromXmlChar(node_->name);
    // Prefix p and local name a give "p:a". An element in a default namespace has no prefix, so
    // only its local name is returned.
    if (node_->ns && node_->ns->prefix) return fromXmlChar(node_->ns->prefix) + ":" + local;
    return local;
}

std::string XMLNode::localName() const {
    if (node_->type != XML_ELEMENT_NODE && node_->type != XML_ATTRIBUTE_NODE) return {};
    return fromXmlChar(node_->name);
}

std::optional<std::string> XMLNode::namespaceURI() const {
    if ((node_->type == XML_ELEMENT_NODE || node_->type == XML_ATTRIBUTE_NODE) && node_->ns && node_->ns->href)
        return fromXmlChar(node_->ns->href);
    return std::nullopt;
}

// For an element this joins the text of all its descendants: <a>x<b>y</b></a> gives "xy".
std::string XMLNode::stringValue() const { return takeXmlChar(xmlXPathCastNodeToString(node_)); }

std::string XMLNode::xmlString() const {
    xmlDoc* doc = doc_.get();
    xmlNode* node = node_;
    // An inner (or detached) element may use namespaces declared on its
    // ancestors, which a plain dump leaves out. A copy in a document of its
    // own declares them.
    std::shared_ptr<xmlDoc> scratch;
    // The root has no ancestors whose declarations could be missing, so it is dumped directly,
    // without the cost of a copy.
    if (node_->type == XML_ELEMENT_NODE && node_ != xmlDocGetRootElement(doc_.get())) {
        scratch = internal::adoptDocument(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
        if (!scratch) return {};
        node = xmlDocCopyNode(node_, scratch.get(), 1);
        if (!node) return {};
        // Gives the copy to the scratch document, which frees it on return. scratch must therefore
        // outlive the dump below.
        xmlDocSetRootElement(scratch.get(), node);
        doc = scratch.get();
    }
    xmlBuffer* buffer = xmlBufferCreate();
    if (!buffer) return {};
    // The last two arguments are indent level and formatting; with both 0 no whitespace is added
    // to the content.
    xmlNodeDump(buffer, doc, node, 0, 0);
    std::string text(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                     static_cast<size_t>(xmlBufferLength(buffer)));
    xmlBufferFree(buffer);
    return text;
}

std::optional<XMLElement> XMLNode::asElement() const {
    if (node_->type != XML_ELEMENT_NODE) return std::nullopt;
    return XMLElement(doc_, node_);
}

std::optional<std::vector<XMLNode>> XMLNode::nodesForXPath(const std::string& xpath,
                                                           const std::map<std::string, std::string>& namespaces,
                                                           Error* error) const {
    internal::ensureLibxmlInitialized();
    std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> context(xmlXPathNewContext(doc_.get()),
                                                                             &xmlXPathFreeContext);
    if (!context) {
        assignError(error, Error(kXMLErrorDomain, XML_ERR_NO_MEMORY, {{"reason", "no XPath context"}}));
        return std::nullopt;
    }
    std::string message;
    context->error = collectXPathError;
    context->userData = &message;
    // Relative paths start at this node: on <a>, the path b finds its child b. A path starting
    // with / still begins at the document.
    context->node = node_;
    // Prefixes declared in the document are not taken over, so the query can use only those given
    // here. Elements in a default namespace need one too, since an unprefixed name in XPath 1.0
    // matches no namespace.
    for (const auto& [prefix, uri] : namespaces) {
        if (xmlXPathRegisterNs(context.get(), reinterpret_cast<const xmlChar*>(prefix.c_str()),
                               reinterpret_cast<const xmlChar*>(uri.c_str())) != 0) {
            assignError(error, Error(kXMLErrorDomain, XML_XPATH_EXPR_ERROR,
                                     {{"reason", "cannot bind the namespace prefix"}, {"prefix", prefix}}));
            return std::nullopt;
        }
    }

    std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> result(
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath.c_str()), context.get()), &xmlXPathFreeObject);
    if (!result) {
        // Read while the context is still alive, as lastError belongs to it.
        int code = context->lastError.code ? context->lastError.code : XML_XPATH_EXPR_ERROR;
        assignError(error,
                    Error(kXMLErrorDomain, code,
                          {{"reason", message.empty() ? "XPath evaluation failed" : message}, {"xpath", xpath}}));
        return std::nullopt;
    }
    // A valid expression can also give a number, string or boolean, as count(a) does; these cannot
    // be returned as nodes.
    if (result->type != XPATH_NODESET) {
        assignError(error, Error(kXMLErrorDomain, XML_XPATH_INVALID_TYPE,
                                 {{"reason", "the XPath result is not a node set"}, {"xpath", xpath}}));
        return std::nullopt;
    }

    std::vector<XMLNode> nodes;
    // libxml2 may leave the set null when nothing matched. That gives an empty vector, which
    // callers can tell from the nullopt of a failure.
    if (xmlNodeSet* set = result->nodesetval) {
        for (int i = 0; i < set->nodeNr; ++i) {
            xmlNode* node = set->nodeTab[i];
            // Namespace nodes in a result are copies that die with the result
            // object; a handle on one would dangle.
            if (node->type == XML_NAMESPACE_DECL) {
                assignError(error, Error(kXMLErrorDomain, XML_XPATH_INVALID_TYPE,
                                         {{"reason", "namespace nodes are not supported"}, {"xpath", xpath}}));
                return std::nullopt;
            }
            nodes.push_back(XMLNode(doc_, node));
        }
    }
    return nodes;
}

}  // namespace brv::xml
