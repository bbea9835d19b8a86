/*
 * Holds the store's schema as data and builds the SQL from it. storeTables() ties each entity's
 * attribute list to its owner, createTableStatement() turns one such description into a CREATE
 * TABLE statement, and execStatement() runs a statement and reports a failure through
 * storeError().
 */
#include "recorder/Library/StoreSchema.h"

#include <QSqlError>
#include <QSqlQuery>

#include "recorder/Library/Event.h"
#include "recorder/Library/FileUpload.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/Segment.h"
#include "recorder/Library/Stream.h"

namespace recorder {

// The descriptions keep pointers to the entities' attribute lists, not copies, so those lists must
// live as long as this table. An entity added here must come after its owner.
const std::vector<TableDescription>& storeTables() {
    static const std::vector<TableDescription> tables{
        {Recording::kEntityName, &Recording::attributes(), nullptr, nullptr},
        {Stream::kEntityName, &Stream::attributes(), "Recording", Recording::kEntityName},
        {FileUpload::kEntityName, &FileUpload::attributes(), "stream", Stream::kEntityName},
        {Segment::kEntityName, &Segment::attributes(), "Recording", Recording::kEntityName},
        {Event::kEntityName, &Event::attributes(), "stream", Stream::kEntityName},
    };
    return tables;
}

// The name is compared by its text. An unknown name ends the process, so pass only the kEntityName
// of a listed entity.
const TableDescription& tableForEntity(const std::string& entityName) {
    for (auto& table : storeTables()) {
        if (entityName == table.entityName) return table;
    }
    std::abort();
}

namespace {
// Integers, booleans and dates share INTEGER, so the column type alone cannot tell them apart; the
// attribute's kind must.
const char* columnType(AttributeKind kind) {
    switch (kind) {
    case AttributeKind::String: return "TEXT";
    case AttributeKind::Double: return "REAL";
    case AttributeKind::Binary: return "BLOB";
    case AttributeKind::Integer32:
    case AttributeKind::Boolean:
    case AttributeKind::Date: return "INTEGER";
    }
    return "BLOB";
}
}  // namespace

// For Stream this gives "id" first, then columns such as "Guid" TEXT and "StartTime" INTEGER, and
// last the "Recording" owner column. Recordings have no owner column, so theirs ends with the
// attributes.
QString createTableStatement(const TableDescription& table) {
    QString sql = QStringLiteral("CREATE TABLE \"%1\" (id INTEGER PRIMARY KEY").arg(table.entityName);
    for (auto& attribute : *table.attributes) {
        sql += QStringLiteral(", \"%1\" %2").arg(attribute.name, columnType(attribute.kind));
    }
    if (table.ownerColumn) {
        sql += QStringLiteral(", \"%1\" INTEGER REFERENCES \"%2\"(id) ON DELETE CASCADE")
                   .arg(table.ownerColumn, table.ownerEntity);
    }
    sql += QStringLiteral(")");
    return sql;
}

brv::Error storeError(RecordingStoreErrorCode code, const std::string& what, const QString& detail) {
    return brv::Error(kRecordingStoreErrorDomain, code, what + ": " + detail.toStdString(), std::nullopt);
}

bool execStatement(QSqlDatabase& db, const QString& statement, brv::Error* error) {
    QSqlQuery query(db);
    if (query.exec(statement)) return true;
    brv::assignError(error, storeError(kStoreSQLFailed, statement.toStdString(), query.lastError().text()));
    return false;
}

}  // namespace recorder
