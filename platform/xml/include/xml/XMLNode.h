#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"

struct _xmlDoc;   // NOLINT(bugprone-reserved-identifier): libxml2's own name
struct _xmlNode;  // NOLINT(bugprone-reserved-identifier): libxml2's own name

namespace brv::xml {

class XMLElement;

// The error domain of parse, XPath and writer failures; the code is libxml2's
// error number where libxml2 gave one.
inline constexpr const char* kXMLErrorDomain = "brv.xml";

// A handle on one node of a libxml2 tree. Handles share ownership of their
// document, so a node stays valid as long as any handle on its tree lives;
// copying a handle does not copy the node. A tree is used from one thread at a
// time, like any DOM.
class XMLNode {
public:
    enum class Kind { Element, Attribute, Text, Comment, ProcessingInstruction, Document, Other };

    Kind kind() const;
    // The qualified name ("s:Envelope") of an element or attribute; the empty
    // text for other kinds.
    std::string name() const;
    std::string localName() const;
    std::optional<std::string> namespaceURI() const;

    // The XPath string value: the concatenated text of all descendant text
    // nodes for an element or document, the value for an attribute.
    std::string stringValue() const;

    // The node's XML text (an element with its subtree, no declaration). An
    // element's text declares every namespace it uses, so it stands alone.
    std::string xmlString() const;

    std::optional<XMLElement> asElement() const;

    // Evaluates an XPath expression with this node as the context node and
    // each prefix of `namespaces` bound to its URI. Nothing, with the error,
    // when the expression does not compile or evaluate, or when its result is
    // not a node set (count(), string() ...).
    std::optional<std::vector<XMLNode>> nodesForXPath(const std::string& xpath,
                                                      const std::map<std::string, std::string>& namespaces,
                                                      Error* error = nullptr) const;

    bool operator==(const XMLNode& other) const { return node_ == other.node_; }

protected:
    XMLNode(std::shared_ptr<_xmlDoc> doc, _xmlNode* node) : doc_(std::move(doc)), node_(node) {}

    std::shared_ptr<_xmlDoc> doc_;
    _xmlNode* node_ = nullptr;

    friend class XMLElement;
    friend class XMLDocument;
    friend class XMLWriter;
};

}  // namespace brv::xml
