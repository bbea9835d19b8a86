#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "xml/XMLNode.h"

namespace brv::xml {

// An element of a libxml2 tree: name, attributes, child elements and text.
// Texts given to the setters are plain text (never parsed for entities); they
// must be UTF-8 made of characters that XML 1.0 allows, or the setter refuses.
class XMLElement : public XMLNode {
public:
    // A new element, the root of a tree of its own. Nothing when `name` is
    // not an XML name.
    static std::optional<XMLElement> create(const std::string& name);

    // Child elements in document order (text and comments left out).
    std::vector<XMLElement> children() const;
    std::vector<XMLElement> elementsForName(const std::string& name) const;

    std::optional<std::string> attribute(const std::string& name) const;
    std::vector<std::pair<std::string, std::string>> attributes() const;
    bool setAttribute(const std::string& name, const std::string& value);

    // Replaces every child by one text node. Handles on the old children
    // stay valid (their nodes are kept, out of the tree, until the document
    // goes), so a document whose texts are replaced many times grows.
    bool setStringValue(const std::string& text);

    // Appends a deep copy of `child` (which may belong to another tree) and
    // returns the handle on the copy.
    std::optional<XMLElement> addChild(const XMLElement& child);
    // Appends a new element, with `text` as its content when given.
    std::optional<XMLElement> addChild(const std::string& name, const std::optional<std::string>& text = std::nullopt);

private:
    using XMLNode::XMLNode;
    friend class XMLNode;
    friend class XMLDocument;
};

// True when `text` is UTF-8 made only of characters XML 1.0 can carry
// (tab, line feed, carriage return, U+0020...U+D7FF, U+E000...U+FFFD,
// U+10000...U+10FFFF).
bool isValidXMLText(const std::string& text);
// True when `name` is an XML name, optionally with one prefix ("s:Body").
bool isValidXMLName(const std::string& name);

}  // namespace brv::xml
