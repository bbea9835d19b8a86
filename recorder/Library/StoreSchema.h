#pragma once

#include <QSqlDatabase>
#include <QString>

#include <string>
#include <vector>

#include "base/Error.h"
#include "recorder/Library/Entity.h"

namespace recorder {

// The tables of the current schema: one per entity, named after it, an
// "id" row key, one column per attribute, and the owner's row id in the
// column named after the relationship to the owner (deleting the owner
// deletes the row).
struct TableDescription {
    const char* entityName;
    const std::vector<AttributeDescription>* attributes;
    const char* ownerColumn;  // nullptr for recordings
    const char* ownerEntity;
};

// In the order owners come before what they own.
const std::vector<TableDescription>& storeTables();
const TableDescription& tableForEntity(const std::string& entityName);
QString createTableStatement(const TableDescription& table);

// The error domain of store failures; codes below.
constexpr const char* kRecordingStoreErrorDomain = "RecordingStore";
enum RecordingStoreErrorCode { kStoreOpenFailed = 1, kStoreTooNew = 2, kStoreSQLFailed = 3, kStoreMigrationFailed = 4 };

// Runs one statement; on failure fills *error with the statement's error.
bool execStatement(QSqlDatabase& db, const QString& statement, brv::Error* error);
brv::Error storeError(RecordingStoreErrorCode code, const std::string& what, const QString& detail);

}  // namespace recorder
