#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "xml/XMLElement.h"

namespace groundwork {

// Text entries in the order they were added; the order decides the order of
// the elements written from them.
using BRVOrderedDictionary = std::vector<std::pair<std::string, std::string>>;

// <elementName><key1>value1</key1><key2>value2</key2>...</elementName>, one
// child per entry in order. Nothing when the name or a key is not an XML name
// or a value holds a character XML cannot carry.
std::optional<brv::xml::XMLElement> xmlNodeWithElementName(const BRVOrderedDictionary& dictionary,
                                                           const std::string& elementName);

}  // namespace groundwork
