#pragma once

#include <QSqlDatabase>

#include "base/Error.h"

namespace recorder {

// Brings a store of an older schema version up to the current one, step by
// step, each step in one transaction with its new user_version. False (and
// nothing changed by the failing step) when a step fails or the version is
// one no step starts from.
bool migrateStore(QSqlDatabase& db, int fromVersion, brv::Error* error);

}  // namespace recorder
