/*
 * Reads one text value by XPath, accepting only an unambiguous match.
 */
#include "Groundwork/BRVXMLElementAdditions.h"

namespace groundwork {

std::optional<std::string> grabTextFromXPATH(const brv::xml::XMLElement& element, const std::string& xpath,
                                             const std::string& namespaceURI) {
    auto nodes = element.nodesForXPath(xpath, {{"ns", namespaceURI}});
    // The null test comes first: a failed evaluation has no list to count.
    if (!nodes || nodes->size() != 1) return std::nullopt;
    return nodes->front().stringValue();
}

}  // namespace groundwork
