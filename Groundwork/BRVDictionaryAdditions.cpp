/*
 * Builds an element from ordered text pairs, all or nothing: the first refused entry ends the loop
 * and discards the children added before it.
 */
#include "Groundwork/BRVDictionaryAdditions.h"

namespace groundwork {

std::optional<brv::xml::XMLElement> xmlNodeWithElementName(const BRVOrderedDictionary& dictionary,
                                                           const std::string& elementName) {
    auto element = brv::xml::XMLElement::create(elementName);
    if (!element) return std::nullopt;
    for (const auto& [key, value] : dictionary)
        if (!element->addChild(key, value)) return std::nullopt;
    return element;
}

}  // namespace groundwork
