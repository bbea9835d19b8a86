#pragma once

// The views' texts come from the application's string table, keyed by their
// English text.

#include <QString>

#include "base/Bundle.h"

namespace brivaro {

inline QString localized(const char* english) {
    return QString::fromStdString(brv::Bundle::main().localizedString(english));
}

}  // namespace brivaro
