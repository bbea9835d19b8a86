#pragma once

// Prints the upload daemon's status dictionary as a tree: each recording,
// under it each file, under each file each part. Pure, so that the exact
// bytes can be checked.

#include <ostream>

#include <QVariantMap>

namespace brivarod_status {

class StatusPrinter {
public:
    // A missing leaf prints "none" ("false" for "hasDataTask"). A missing or
    // malformed "recordings" prints nothing; a missing or malformed "files"
    // or "parts" ends the output there, since what follows cannot be placed
    // in the tree with confidence.
    static void print(const QVariantMap& reply, std::ostream& out);
};

}  // namespace brivarod_status
