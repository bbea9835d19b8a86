#pragma once

#include <optional>
#include <string>

#include "xml/XMLElement.h"

namespace groundwork {

// Evaluates `xpath` on the element with the prefix "ns" bound to
// `namespaceURI`: the string value of the node when exactly one node matches;
// nothing when none or several match or the evaluation fails.
std::optional<std::string> grabTextFromXPATH(const brv::xml::XMLElement& element, const std::string& xpath,
                                             const std::string& namespaceURI);

}  // namespace groundwork
