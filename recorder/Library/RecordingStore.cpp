/*
 * Holds the records in memory and mirrors them to SQLite. Opening checks the schema version,
 * creates or migrates the tables, loads the rows and then wakes the recordings. From then on edits
 * collect in changed_ through markChanged and removals in deleted_ through deleteObject; save
 * writes both lists in one transaction and clears them only after the commit. An objectID_ of 0
 * means that a record has no row yet, which decides between insert and update. objects_ owns the
 * live records and deleted_ the removed ones; the other lists hold plain pointers into them.
 */
#include "recorder/Library/RecordingStore.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <algorithm>
#include <filesystem>
#include <unordered_map>

#include "Groundwork/BRVAssert.h"
#include "Groundwork/BRVBundleLogAdditions.h"
#include "Groundwork/BRVLog.h"
#include "dispatch/Dispatch.h"
#include "recorder/Library/Event.h"
#include "recorder/Library/FileUpload.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/Segment.h"
#include "recorder/Library/StoreSchema.h"
#include "recorder/Library/Stream.h"
#include "recorder/migrations/StoreMigrations.h"

namespace recorder {

using groundwork::BRVLog;

void assertOnMainThread(const char* what) { BRV_ASSERT(brv::dispatch::mainQueue().isCurrent(), what); }

std::optional<std::string> RecordingStore::defaultStorePath() {
    auto folder = groundwork::applicationSupportDirectory();
    if (!folder) return std::nullopt;
    return (std::filesystem::path(*folder) / kStoreFileName).string();
}

RecordingStore::RecordingStore(std::string path, RecordingLibraryEnvironment& environment)
    : path_(std::move(path)), environment_(environment) {
    // Qt registers connections by name for the whole process, and adding a name twice replaces the
    // earlier connection, so each store takes a number of its own. The counter has no lock; it
    // relies on open and openInMemory asserting the main thread before they construct a store.
    static int connections = 0;
    connectionName_ = QStringLiteral("RecordingStore-%1").arg(++connections);
}

RecordingStore::~RecordingStore() {
    // The recordings are told while their streams and segments still exist. After that objects_ is
    // destroyed in pointer order, which says nothing about who owns whom.
    for (Recording* recording : recordings_) recording->willTurnIntoFault();
    objects_.clear();
    deleted_.clear();
    if (db_.isOpen()) db_.close();
    // removeDatabase expects that no QSqlDatabase still refers to the connection, so the member is
    // reset first.
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(connectionName_);
}

std::unique_ptr<RecordingStore> RecordingStore::open(const std::string& path, RecordingLibraryEnvironment& environment,
                                                     brv::Error* error) {
    assertOnMainThread("RecordingStore::open must be called on the main thread");
    std::unique_ptr<RecordingStore> store(new RecordingStore(path, environment));
    // On failure the half-opened store is destroyed here, and its destructor closes the
    // connection. After a failed load it also calls willTurnIntoFault on recordings that were
    // never awakened.
    if (!store->openDatabase(error) || !store->load(error)) return nullptr;
    // Waits until load has linked every record, so that a recording wakes with its streams and
    // segments in place. The loop runs over the live list, so awake must not create or delete
    // recordings.
    for (Recording* recording : store->recordings_) recording->awake();
    return store;
}

std::unique_ptr<RecordingStore> RecordingStore::openInMemory(RecordingLibraryEnvironment& environment) {
    assertOnMainThread("RecordingStore::openInMemory must be called on the main thread");
    // The empty path is what makes openDatabase choose ":memory:". There are no rows to load, and
    // a failure to open is an assertion rather than an error for the caller.
    std::unique_ptr<RecordingStore> store(new RecordingStore(std::string(), environment));
    brv::Error error;
    BRV_ASSERT(store->openDatabase(&error), ("Cannot make a store in memory: " + error.message()).c_str());
    return store;
}

bool RecordingStore::openDatabase(brv::Error* error) {
    const bool inMemory = path_.empty();
    if (!inMemory) {
        std::error_code ec;
        // The error code is not looked at: if the folder cannot be made, opening the database
        // below fails and reports it.
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    }
    db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName_);
    db_.setDatabaseName(inMemory ? QStringLiteral(":memory:") : QString::fromStdString(path_));
    if (!db_.open()) {
        brv::assignError(error, storeError(kStoreOpenFailed, "Cannot open the store " + path_, db_.lastError().text()));
        return false;
    }
    // The version is read before anything is set, so that a file this store
    // cannot use (another program's, or a newer version's) stays as it was.
    int version = 0;
    if (!checkVersion(&version, error)) return false;
    // A save is durable once it returns: the write-ahead log is synced at every
    // commit, so neither a killed process nor a lost machine takes it back.
    if (!execStatement(db_, QStringLiteral("PRAGMA journal_mode=WAL"), error) ||
        !execStatement(db_, QStringLiteral("PRAGMA synchronous=FULL"), error) ||
        !execStatement(db_, QStringLiteral("PRAGMA foreign_keys=ON"), error)) {
        return false;
    }
    // With kSchemaVersion at 2, a file at 2 is used as it is, one at 0 gets its tables and one at
    // 1 is migrated. Version 0 means an empty database here, because checkVersion has refused a
    // version 0 that comes with tables.
    if (version == kSchemaVersion) return true;
    if (version == 0) return createTables(error);
    return migrateStore(db_, version, error);
}

// Only reads. SQLite reports user_version 0 both for a new file and for another program's file
// that never set it, so for 0 the number of tables tells the two apart.
bool RecordingStore::checkVersion(int* version, brv::Error* error) {
    QSqlQuery query(db_);
    if (!query.exec(QStringLiteral("PRAGMA user_version")) || !query.next()) {
        brv::assignError(error,
                         storeError(kStoreOpenFailed, "Cannot read the store's version", query.lastError().text()));
        return false;
    }
    *version = query.value(0).toInt();
    query.finish();
    if (*version > kSchemaVersion) {
        brv::assignError(error, storeError(kStoreTooNew, "The store " + path_ + " was made by a newer version",
                                           QString::number(*version)));
        return false;
    }
    if (*version != 0) return true;
    QSqlQuery tables(db_);
    if (!tables.exec(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type='table'")) || !tables.next()) {
        brv::assignError(error, storeError(kStoreOpenFailed, "Cannot read the store", tables.lastError().text()));
        return false;
    }
    if (tables.value(0).toInt() != 0) {
        brv::assignError(error, storeError(kStoreOpenFailed, "The file " + path_ + " is not a recording store",
                                           QStringLiteral("tables without a version")));
        return false;
    }
    return true;
}

// The version is set inside the transaction that makes the tables. An interrupted creation
// therefore leaves version 0 and no tables, which checkVersion accepts as a new store at the next
// opening.
bool RecordingStore::createTables(brv::Error* error) {
    if (!db_.transaction()) {
        brv::assignError(error, storeError(kStoreSQLFailed, "BEGIN", db_.lastError().text()));
        return false;
    }
    for (auto& table : storeTables()) {
        if (!execStatement(db_, createTableStatement(table), error)) {
            db_.rollback();
            return false;
        }
    }
    if (!execStatement(db_, QStringLiteral("PRAGMA user_version=%1").arg(kSchemaVersion), error) || !db_.commit()) {
        db_.rollback();
        return false;
    }
    return true;
}

// Makes one object per row and links it to its owner in the same pass. This needs storeTables to
// list owners before what they own, since an owner is looked up among the rows already read.
// Reading by id also gives recordings_ its order.
bool RecordingStore::load(brv::Error* error) {
    // Entity name, then row id, then object. The name is needed because ids are unique only within
    // one table: a recording and a stream may both have id 1.
    std::map<std::string, std::unordered_map<int64_t, Entity*>> byId;
    for (auto& table : storeTables()) {
        QSqlQuery query(db_);
        query.setForwardOnly(true);
        if (!query.exec(QStringLiteral("SELECT * FROM \"%1\" ORDER BY id").arg(table.entityName))) {
            brv::assignError(error, storeError(kStoreSQLFailed, "Cannot load the store", query.lastError().text()));
            return false;
        }
        std::string name = table.entityName;
        while (query.next()) {
            QSqlRecord row = query.record();
            Entity* object = nullptr;
            if (name == Recording::kEntityName) {
                object = adopt(std::unique_ptr<Recording>(new Recording(this)));
            } else if (name == Stream::kEntityName) {
                object = adopt(std::unique_ptr<Stream>(new Stream(this)));
            } else if (name == FileUpload::kEntityName) {
                object = adopt(std::unique_ptr<FileUpload>(new FileUpload(this)));
            } else if (name == Segment::kEntityName) {
                object = adopt(std::unique_ptr<Segment>(new Segment(this)));
            } else {
                // Any name not matched above becomes an Event, so a further entity in storeTables
                // needs a branch of its own here.
                object = adopt(std::unique_ptr<Event>(new Event(this)));
            }
            object->objectID_ = row.value(QStringLiteral("id")).toLongLong();
            for (auto& attribute : *table.attributes) {
                QVariant value = row.value(QString::fromUtf8(attribute.name));
                // A NULL column leaves the attribute out of values_, and columnValue turns the
                // missing value back into NULL when the row is written.
                if (!value.isNull()) object->values_[attribute.name] = value;
            }
            byId[name][object->objectID_] = object;
            if (!table.ownerColumn) continue;
            QVariant ownerId = row.value(QString::fromUtf8(table.ownerColumn));
            if (ownerId.isNull()) continue;
            auto& owners = byId[table.ownerEntity];
            auto owner = owners.find(ownerId.toLongLong());
            // A row whose owner is NULL or was not found stays in objects_ without a link, so no
            // recording or stream lists it.
            if (owner == owners.end()) continue;
            if (auto* stream = dynamic_cast<Stream*>(object)) {
                auto* recording = static_cast<Recording*>(owner->second);
                // Both directions of the link are set by hand, here and in the branches below.
                // None of this calls markChanged, so reading rows does not queue them for a save.
                stream->recording_ = recording;
                recording->streams_.push_back(stream);
            } else if (auto* segment = dynamic_cast<Segment*>(object)) {
                auto* recording = static_cast<Recording*>(owner->second);
                segment->recording_ = recording;
                recording->segments_.push_back(segment);
            } else if (auto* file = dynamic_cast<FileUpload*>(object)) {
                auto* stream = static_cast<Stream*>(owner->second);
                file->stream_ = stream;
                stream->files_.push_back(file);
            } else if (auto* event = dynamic_cast<Event*>(object)) {
                auto* stream = static_cast<Stream*>(owner->second);
                event->stream_ = stream;
                stream->events_.push_back(event);
            }
        }
    }
    return true;
}

std::vector<Recording*> RecordingStore::recordings() const { return recordings_; }

// pendingSave_ mirrors membership in changed_, so a record edited ten times is listed once and no
// search is needed. A deleted record is turned away, because changed_ would otherwise point to an
// object that the next save destroys.
void RecordingStore::markChanged(Entity* object) {
    if (object->pendingSave_ || object->deleted_) return;
    object->pendingSave_ = true;
    changed_.push_back(object);
}

// Deletes what the object owns, then takes the object out of its owner's list. The loops run over
// copies because each nested deleteObject comes back here and shortens the very list being walked.
// For a recording with one stream of two files, deleted_ receives the two files, the stream and
// then the recording, so the DELETE statements reach owned rows before their owners while foreign
// keys are enforced.
void RecordingStore::detach(Entity* object) {
    auto erase = [](auto& list, auto* item) { list.erase(std::remove(list.begin(), list.end(), item), list.end()); };
    if (auto* recording = dynamic_cast<Recording*>(object)) {
        for (Stream* stream : std::vector<Stream*>(recording->streams_)) deleteObject(stream);
        for (Segment* segment : std::vector<Segment*>(recording->segments_)) deleteObject(segment);
        erase(recordings_, recording);
    } else if (auto* stream = dynamic_cast<Stream*>(object)) {
        for (FileUpload* file : std::vector<FileUpload*>(stream->files_)) deleteObject(file);
        for (Event* event : std::vector<Event*>(stream->events_)) deleteObject(event);
        if (stream->recording_) erase(stream->recording_->streams_, stream);
        stream->recording_ = nullptr;
    } else if (auto* segment = dynamic_cast<Segment*>(object)) {
        if (segment->recording_) erase(segment->recording_->segments_, segment);
        segment->recording_ = nullptr;
    } else if (auto* file = dynamic_cast<FileUpload*>(object)) {
        if (file->stream_) erase(file->stream_->files_, file);
        file->stream_ = nullptr;
    } else if (auto* event = dynamic_cast<Event*>(object)) {
        if (event->stream_) erase(event->stream_->events_, event);
        event->stream_ = nullptr;
    }
}

void RecordingStore::deleteObject(Entity* object) {
    assertOnMainThread("RecordingStore::deleteObject must be called on the main thread");
    // Null and a second deletion are ignored; a record of another store is an assertion.
    if (!object || object->deleted_) return;
    // The iterator outlives detach: nested deletions erase other entries of objects_, and erasing
    // from a std::map leaves iterators to the remaining entries valid.
    auto it = objects_.find(object);
    BRV_ASSERT(it != objects_.end(), "The object belongs to another store");
    detach(object);
    if (auto* recording = dynamic_cast<Recording*>(object)) recording->willTurnIntoFault();
    object->deleted_ = true;
    // Leaving the record in changed_ would make the next save write a row for it again.
    changed_.erase(std::remove(changed_.begin(), changed_.end(), object), changed_.end());
    object->pendingSave_ = false;
    // Ownership moves to deleted_, so pointers to the record stay valid until a save succeeds. A
    // record that was never saved goes there too, with id 0.
    deleted_.push_back(std::move(it->second));
    objects_.erase(it);
}

namespace {
// A recording has no owner and gives null.
Entity* ownerOf(Entity* object) {
    if (auto* stream = dynamic_cast<Stream*>(object)) return stream->recording();
    if (auto* segment = dynamic_cast<Segment*>(object)) return segment->recording();
    if (auto* file = dynamic_cast<FileUpload*>(object)) return file->stream();
    if (auto* event = dynamic_cast<Event*>(object)) return event->stream();
    return nullptr;
}

// NULL when there is no owner or the owner has no row yet. During a save the owner's insert comes
// first: if a new recording gets id 7, its new stream binds 7.
QVariant ownerId(Entity* object) {
    Entity* owner = ownerOf(object);
    if (!owner || owner->objectID() == 0) return QVariant(QMetaType(QMetaType::LongLong));
    return QVariant(static_cast<qlonglong>(owner->objectID()));
}

// A missing value becomes a NULL that still carries the column's type. Kinds other than String,
// Double and Binary share the integer type.
QVariant columnValue(const Entity* object, const AttributeDescription& attribute) {
    QVariant value = object->value(attribute.name);
    if (value.isValid()) return value;
    switch (attribute.kind) {
    case AttributeKind::String: return QVariant(QMetaType(QMetaType::QString));
    case AttributeKind::Double: return QVariant(QMetaType(QMetaType::Double));
    case AttributeKind::Binary: return QVariant(QMetaType(QMetaType::QByteArray));
    default: return QVariant(QMetaType(QMetaType::LongLong));
    }
}
}  // namespace

// Placeholders are bound by position, so the values must follow the order of the column names,
// with the owner last. Three attributes and an owner column give four marks.
bool RecordingStore::insertRow(Entity* object, brv::Error* error) {
    const TableDescription& table = tableForEntity(object->entityName());
    QStringList columns;
    QStringList marks;
    for (auto& attribute : *table.attributes) {
        columns << QStringLiteral("\"%1\"").arg(attribute.name);
        marks << QStringLiteral("?");
    }
    if (table.ownerColumn) {
        columns << QStringLiteral("\"%1\"").arg(table.ownerColumn);
        marks << QStringLiteral("?");
    }
    QSqlQuery query(db_);
    query.prepare(QStringLiteral("INSERT INTO \"%1\" (%2) VALUES (%3)")
                      .arg(table.entityName, columns.join(QStringLiteral(", ")), marks.join(QStringLiteral(", "))));
    for (auto& attribute : *table.attributes) query.addBindValue(columnValue(object, attribute));
    if (table.ownerColumn) query.addBindValue(ownerId(object));
    if (!query.exec()) {
        brv::assignError(error, storeError(kStoreSQLFailed, "Cannot insert a record", query.lastError().text()));
        return false;
    }
    // From here on the record counts as stored and later saves update it, unless the transaction
    // is rolled back and the id returns to 0.
    object->objectID_ = query.lastInsertId().toLongLong();
    return true;
}

// Writes every attribute and the owner, not just what changed, since a record does not note which
// attribute was edited. The row id is bound last, for the WHERE clause.
bool RecordingStore::updateRow(Entity* object, brv::Error* error) {
    const TableDescription& table = tableForEntity(object->entityName());
    QStringList assignments;
    for (auto& attribute : *table.attributes) assignments << QStringLiteral("\"%1\" = ?").arg(attribute.name);
    if (table.ownerColumn) assignments << QStringLiteral("\"%1\" = ?").arg(table.ownerColumn);
    QSqlQuery query(db_);
    query.prepare(QStringLiteral("UPDATE \"%1\" SET %2 WHERE id = ?")
                      .arg(table.entityName, assignments.join(QStringLiteral(", "))));
    for (auto& attribute : *table.attributes) query.addBindValue(columnValue(object, attribute));
    if (table.ownerColumn) query.addBindValue(ownerId(object));
    query.addBindValue(static_cast<qlonglong>(object->objectID_));
    if (!query.exec()) {
        brv::assignError(error, storeError(kStoreSQLFailed, "Cannot update a record", query.lastError().text()));
        return false;
    }
    return true;
}

bool RecordingStore::save(brv::Error* error) {
    assertOnMainThread("RecordingStore::save must be called on the main thread");
    // Without changes the database is not touched and the observers are not told.
    if (!hasChanges()) return true;
    brv::Error failure;
    if (commitSave(&failure)) return true;
    if (saveFailureHandler_) {
        // The task holds copies of the handler and the error, so replacing the handler later does
        // not affect it, and the error can be moved to the caller below.
        brv::dispatch::mainQueue().async([handler = saveFailureHandler_, failure] { handler(failure); });
    }
    brv::assignError(error, std::move(failure));
    return false;
}

// Deletes, then inserts, then updates, then commits. changed_, deleted_ and the pendingSave_ flags
// stay untouched until the commit has succeeded, which is what lets a failed save be tried again.
bool RecordingStore::commitSave(brv::Error* error) {
    if (!db_.transaction()) {
        brv::assignError(error, storeError(kStoreSQLFailed, "Cannot begin a save", db_.lastError().text()));
        return false;
    }
    std::vector<Entity*> inserted;
    std::vector<Entity*> updated;
    auto rollBack = [&] {
        db_.rollback();
        // The rows this attempt inserted are gone again; the next save makes them anew.
        for (Entity* object : inserted) object->objectID_ = 0;
        return false;
    };
    for (auto& object : deleted_) {
        // Made and deleted between two saves, so there is no row to remove.
        if (object->objectID_ == 0) continue;
        QSqlQuery query(db_);
        query.prepare(QStringLiteral("DELETE FROM \"%1\" WHERE id = ?").arg(object->entityName()));
        query.addBindValue(static_cast<qlonglong>(object->objectID_));
        if (!query.exec()) {
            brv::assignError(error, storeError(kStoreSQLFailed, "Cannot delete a record", query.lastError().text()));
            return rollBack();
        }
    }
    // Owners are written before what they own, so every row names its owner's id.
    for (auto& table : storeTables()) {
        // Going through changed_ once per table imposes the order of storeTables whatever order
        // the edits came in: if a new stream was marked before its new recording, the recording is
        // still inserted first.
        for (Entity* object : changed_) {
            if (std::string(object->entityName()) != table.entityName) continue;
            if (object->objectID_ == 0) {
                if (!insertRow(object, error)) return rollBack();
                inserted.push_back(object);
            }
        }
    }
    for (Entity* object : changed_) {
        // A fresh insert already holds the current values. Its id is no longer 0 by now, so only
        // the inserted list can tell it from an older record.
        if (std::find(inserted.begin(), inserted.end(), object) != inserted.end()) continue;
        if (!updateRow(object, error)) return rollBack();
        updated.push_back(object);
    }
    if (!db_.commit()) {
        brv::assignError(error, storeError(kStoreSQLFailed, "Cannot commit a save", db_.lastError().text()));
        return rollBack();
    }
    // The count includes records that never had a row. The Guids are collected before deleted_ is
    // cleared, because clearing it destroys the recordings; a recording without a Guid adds an
    // empty string.
    StoreChanges changes{inserted, updated, deleted_.size(), {}};
    for (auto& object : deleted_) {
        if (auto* recording = dynamic_cast<Recording*>(object.get())) {
            changes.deletedRecordingGuids.push_back(recording->Guid().value_or(""));
        }
    }
    // The lists are emptied before the observers run, so an edit made by an observer is queued for
    // the next save and not wiped out here.
    for (Entity* object : changed_) object->pendingSave_ = false;
    changed_.clear();
    deleted_.clear();
    // Observers may add or remove observers while being told, hence the copy. The lookup by token
    // skips one that an earlier observer has just removed; one added meanwhile first hears of the
    // next save.
    auto observers = changeObservers_;
    for (auto& [token, observer] : observers) {
        if (changeObservers_.count(token)) observer(changes);
    }
    return true;
}

void RecordingStore::saveManagedObjects() {
    brv::Error error;
    // The save failure handler, if set, hears of the failure as well, since save queues it.
    if (!save(&error)) BRVLog("Failed to save the recordings: %s", error.message().c_str());
}

// An empty function switches the handler off.
void RecordingStore::setSaveFailureHandler(std::function<void(const brv::Error&)> handler) {
    saveFailureHandler_ = std::move(handler);
}

int RecordingStore::addChangeObserver(std::function<void(const StoreChanges&)> observer) {
    // Tokens count up from 1 and are not given out again after a removal, so an old token cannot
    // remove a later observer.
    int token = nextToken_++;
    changeObservers_.emplace(token, std::move(observer));
    return token;
}

void RecordingStore::removeChangeObserver(int token) { changeObservers_.erase(token); }

}  // namespace recorder
