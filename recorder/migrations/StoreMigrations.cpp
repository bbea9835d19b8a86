/*
 * Brings a store up to the current schema by walking a table of steps, each of which takes the
 * store from one version to the next. migrateStore() wraps a step in a transaction together with
 * the new version number, while the step itself changes tables and reports its error. The step
 * from version 1 renames the old upload table, creates the new one, copies the rows through the
 * conversion class and drops the old table.
 */
#include "recorder/migrations/StoreMigrations.h"

#include <QSqlError>
#include <QSqlQuery>

#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/StoreSchema.h"
#include "recorder/migrations/FileUploadToBinaryByteCount.h"

namespace recorder {

namespace {

// Version 1 kept the uploaded byte count of a file upload as an integer
// column "bytesUploaded" (and an unused "totalSize"); version 2 keeps both
// counts as 8 bytes. The file uploads move to a new table, row by row through
// the conversion policy, keeping their row ids and their streams.
bool migrateFromVersion1(QSqlDatabase& db, brv::Error* error) {
    const TableDescription& table = tableForEntity("FileUpload");
    // The rename comes first because it frees the name for the table created next.
    if (!execStatement(db, QStringLiteral("ALTER TABLE \"FileUpload\" RENAME TO \"FileUploadVersion1\""), error) ||
        !execStatement(db, createTableStatement(table), error)) {
        return false;
    }
    QSqlQuery rows(db);
    // The rows are read once in order, so the query need not cache those already passed.
    rows.setForwardOnly(true);
    // The column order is a contract with the loop below: 0 is the id, 1 to 5 fill
    // FileUploadVersion1 in its field order, and 6 is the stream.
    if (!rows.exec(QStringLiteral("SELECT id, \"remotePath\", \"localPath\", \"isUploaded\", \"destination\", "
                                  "\"bytesUploaded\", \"stream\" FROM \"FileUploadVersion1\" ORDER BY id"))) {
        brv::assignError(error,
                         storeError(kStoreMigrationFailed, "Cannot read the file uploads", rows.lastError().text()));
        return false;
    }
    QSqlQuery insert(db);
    insert.prepare(
        QStringLiteral("INSERT INTO \"FileUpload\" (id, \"remotePath\", \"localPath\", \"isUploaded\", "
                       "\"destination\", \"bytesUploadedBin\", \"totalSizeBin\", \"stream\") "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
    while (rows.next()) {
        FileUploadVersion1 source{rows.value(1), rows.value(2), rows.value(3), rows.value(4), rows.value(5)};
        FileUploadVersion2 destination;
        FileUploadToBinaryByteCount::createDestinationInstancesForSourceInstance(source, &destination);
        FileUploadToBinaryByteCount::createRelationshipsForDestinationInstance(&destination);
        // Values bind by position, so these calls follow the column list of the INSERT. After
        // exec() the binding starts again at the first placeholder, which lets one prepared
        // statement serve all rows.
        insert.addBindValue(rows.value(0));
        insert.addBindValue(destination.remotePath);
        insert.addBindValue(destination.localPath);
        insert.addBindValue(destination.isUploaded);
        insert.addBindValue(destination.destination);
        insert.addBindValue(destination.bytesUploadedBin);
        insert.addBindValue(destination.totalSizeBin);
        insert.addBindValue(rows.value(6));
        if (!insert.exec()) {
            brv::assignError(
                error, storeError(kStoreMigrationFailed, "Cannot convert a file upload", insert.lastError().text()));
            return false;
        }
    }
    // Ends the open SELECT; SQLite refuses to drop a table that a statement is still reading.
    rows.finish();
    return execStatement(db, QStringLiteral("DROP TABLE \"FileUploadVersion1\""), error);
}

}  // namespace

bool migrateStore(QSqlDatabase& db, int fromVersion, brv::Error* error) {
    using Step = bool (*)(QSqlDatabase&, brv::Error*);
    struct Migration {
        int from;
        Step step;
    };
    // Kept in ascending order: the loop passes once, and a step is found only if it stands after
    // the one that leads to its version.
    static const Migration migrations[] = {{1, migrateFromVersion1}};
    int version = fromVersion;
    for (const auto& migration : migrations) {
        if (migration.from != version) continue;
        // The new table's owner column refers to streams; the rename must not
        // rewrite other tables' references, and the copy keeps the ids.
        execStatement(db, QStringLiteral("PRAGMA foreign_keys=OFF"), nullptr);
        bool ok = db.transaction() && migration.step(db, error) &&
                  execStatement(db, QStringLiteral("PRAGMA user_version=%1").arg(version + 1), error) && db.commit();
        if (!ok) db.rollback();
        execStatement(db, QStringLiteral("PRAGMA foreign_keys=ON"), nullptr);
        if (!ok) {
            // An error the step has already set says more than this general one and is kept. The
            // caller may also pass no error object.
            if (error && error->domain().empty()) {
                *error = storeError(kStoreMigrationFailed, "Cannot migrate the store", db.lastError().text());
            }
            return false;
        }
        ++version;
    }
    // A version that no step starts from passes through the loop unchanged and is accepted only if
    // it is already the current one.
    if (version != RecordingStore::kSchemaVersion) {
        brv::assignError(
            error, storeError(kStoreMigrationFailed, "No migration from store version", QString::number(version)));
        return false;
    }
    return true;
}

}  // namespace recorder
