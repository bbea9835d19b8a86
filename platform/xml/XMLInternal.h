#pragma once

// Shared by the DOM and writer sources of this folder; not a public header.

#include <libxml/tree.h>

#include <memory>

namespace brv::xml::internal {

// libxml2 wants one call to xmlInitParser() before threads use it.
void ensureLibxmlInitialized();

// Shared ownership of a libxml2 document; the last handle frees it.
std::shared_ptr<xmlDoc> adoptDocument(xmlDoc* doc);

}  // namespace brv::xml::internal
