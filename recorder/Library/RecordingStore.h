#pragma once

#include <QSqlDatabase>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "base/Error.h"
#include "recorder/Library/Entity.h"

namespace recorder {

class Event;
class FileUpload;
class Recording;
class RecordingLibraryEnvironment;
class Segment;
class Stream;

// What one save wrote, told to the store's change observers after the commit.
// The deleted records are gone by then; their count is told, and the Guid of
// each deleted recording.
struct StoreChanges {
    std::vector<Entity*> inserted;
    std::vector<Entity*> updated;
    size_t deletedCount = 0;
    std::vector<std::string> deletedRecordingGuids;
};

// The application's store of recordings: every record in memory, saved to the
// SQLite file "Brivaro Recorder.sqlite" through Qt SQL, one table per entity
// named after it with one column per attribute. The schema's version is the
// file's user_version; older versions are migrated when the store opens. The
// journal is a write-ahead log with full syncs, so a save that has returned
// survives the process being killed at any later moment.
//
// Main thread only: the store, its records and its observers.
class RecordingStore {
public:
    static constexpr int kSchemaVersion = 2;
    static constexpr const char* kStoreFileName = "Brivaro Recorder.sqlite";

    // The store file in the application's support folder; nothing when that
    // folder cannot be made.
    static std::optional<std::string> defaultStorePath();

    // Opens (creating or migrating) the store at `path` and loads every record.
    // The environment must outlive the store.
    static std::unique_ptr<RecordingStore> open(const std::string& path, RecordingLibraryEnvironment& environment,
                                                brv::Error* error = nullptr);
    // An empty store that lives in memory only: what the application works on
    // when its file cannot be read, so that the file stays as it was.
    static std::unique_ptr<RecordingStore> openInMemory(RecordingLibraryEnvironment& environment);
    ~RecordingStore();
    RecordingStore(const RecordingStore&) = delete;
    RecordingStore& operator=(const RecordingStore&) = delete;

    RecordingLibraryEnvironment& environment() const { return environment_; }
    // The store file; empty for a store in memory.
    const std::string& path() const { return path_; }

    // Every recording of the store, in the order they were made.
    std::vector<Recording*> recordings() const;

    // Removes the record, and everything it owns, at the next save.
    void deleteObject(Entity* object);

    bool hasChanges() const { return !changed_.empty() || !deleted_.empty(); }
    // Writes every change in one transaction. On failure nothing is written and
    // the changes stay pending.
    bool save(brv::Error* error = nullptr);
    // A save whose failure is logged ("saveManagedObjects" of the shell).
    void saveManagedObjects();
    // Told of every failed save, whoever asked for it, in a task of its own on
    // the main queue: the application lets the user choose what to do.
    void setSaveFailureHandler(std::function<void(const brv::Error&)> handler);

    int addChangeObserver(std::function<void(const StoreChanges&)> observer);
    void removeChangeObserver(int token);

private:
    friend class Entity;
    friend class Event;
    friend class FileUpload;
    friend class Recording;
    friend class Segment;
    friend class Stream;

    RecordingStore(std::string path, RecordingLibraryEnvironment& environment);

    template <typename T>
    T* adopt(std::unique_ptr<T> object) {
        T* raw = object.get();
        objects_.emplace(raw, std::move(object));
        if constexpr (std::is_same_v<T, Recording>) recordings_.push_back(raw);
        return raw;
    }
    void markChanged(Entity* object);
    bool openDatabase(brv::Error* error);
    bool checkVersion(int* version, brv::Error* error);
    bool createTables(brv::Error* error);
    bool commitSave(brv::Error* error);
    bool load(brv::Error* error);
    bool insertRow(Entity* object, brv::Error* error);
    bool updateRow(Entity* object, brv::Error* error);
    void detach(Entity* object);

    std::string path_;
    RecordingLibraryEnvironment& environment_;
    QString connectionName_;
    QSqlDatabase db_;
    std::map<Entity*, std::unique_ptr<Entity>> objects_;
    std::vector<Recording*> recordings_;
    std::vector<Entity*> changed_;
    std::vector<std::unique_ptr<Entity>> deleted_;
    std::map<int, std::function<void(const StoreChanges&)>> changeObservers_;
    std::function<void(const brv::Error&)> saveFailureHandler_;
    int nextToken_ = 1;
};

// Asserts that the caller runs on the main thread, where the store lives.
void assertOnMainThread(const char* what);

}  // namespace recorder
