/*
 * Stores upload jobs and their files in one SQLite database and merges the changes of several
 * holders of the same job. fetch() builds job objects and notes in each the values and file rows
 * it read; the caller edits the object, and saving writes only what differs from that note, in one
 * transaction, then reads the job back. Public methods that reach the database hold its mutex,
 * which fetch() and saveLocked() rely on without taking it. BRVJobDatabase::open has to succeed
 * first, since it sets up the connection and the tables.
 */
#include "recorder/Liftwell/Server/BRVUploadJobStore.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace liftwell {

namespace {

constexpr int kSchemaVersion = 1;

// Run at each opening, so each statement skips what already exists. Deleting a job removes its
// files through ON DELETE CASCADE, which needs the foreign keys that open() turns on.
const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS upload_job (
  id INTEGER PRIMARY KEY,
  job_id TEXT NOT NULL UNIQUE,
  server_url TEXT NOT NULL,
  session_id TEXT NOT NULL,
  state INTEGER NOT NULL DEFAULT -1,
  error_state INTEGER NOT NULL DEFAULT -1,
  error TEXT,
  restarting INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS upload_file (
  id INTEGER PRIMARY KEY,
  job INTEGER NOT NULL REFERENCES upload_job(id) ON DELETE CASCADE,
  local_path TEXT NOT NULL,
  remote_path TEXT NOT NULL,
  total_bytes INTEGER NOT NULL DEFAULT 0,
  bytes_uploaded INTEGER NOT NULL DEFAULT 0,
  closed INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS upload_file_job ON upload_file(job);
)";

// Reads the connection's latest error, so it has to be called before another statement runs on the
// same connection.
brv::Error sqlError(sqlite3* db, const std::string& what) {
    return brv::Error(kStoreErrorDomain, sqlite3_extended_errcode(db), "The job store failed",
                      what + ": " + sqlite3_errmsg(db));
}

// One prepared statement, finalized when it goes.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        // A statement that fails to compile stays null: ok() is false and step() gives
        // SQLITE_ERROR, so a caller may skip ok() and check step() alone.
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return statement_ != nullptr; }

    // Indexes start at 1. SQLITE_TRANSIENT makes SQLite copy the text, so a temporary passed here
    // may be gone by the time step() runs.
    Statement& bind(int index, const std::optional<std::string>& text) {
        if (text)
            sqlite3_bind_text(statement_, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(statement_, index);
        return *this;
    }
    Statement& bind(int index, std::int64_t number) {
        sqlite3_bind_int64(statement_, index, number);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return statement_ ? sqlite3_step(statement_) : SQLITE_ERROR; }
    std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    std::optional<std::string> text(int column) const {
        // The type is asked first, because reading a null as text gives a null pointer, which
        // std::string cannot take.
        if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
        return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
    }

private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

bool execute(sqlite3* db, const char* sql, brv::Error* error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    brv::assignError(error, brv::Error(kStoreErrorDomain, sqlite3_extended_errcode(db), "The job store failed",
                                       message ? message : "unknown error"));
    sqlite3_free(message);
    return false;
}

// Rolls back unless committed.
class Transaction {
public:
    // IMMEDIATE takes the write lock at the start, so no other connection can change a row between
    // the state read in updateJobRow and the writes that follow. The error is kept for begun(), as
    // a constructor cannot return it.
    explicit Transaction(sqlite3* db) : db_(db) { begun_ = execute(db_, "BEGIN IMMEDIATE", &error_); }
    ~Transaction() {
        if (begun_ && !committed_) execute(db_, "ROLLBACK", nullptr);
    }
    bool begun(brv::Error* error) const {
        if (!begun_) brv::assignError(error, error_);
        return begun_;
    }
    bool commit(brv::Error* error) {
        // A failed COMMIT leaves committed_ false, so the destructor rolls back.
        committed_ = execute(db_, "COMMIT", error);
        return committed_;
    }

private:
    sqlite3* db_;
    bool begun_ = false;
    bool committed_ = false;
    brv::Error error_;
};

}  // namespace

std::unique_ptr<BRVJobDatabase> BRVJobDatabase::open(const std::string& path, brv::Error* error) {
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
    // With this mask a newly created file gets no rights for group or others. The mask belongs to
    // the whole process, so the old one is put back right after the call.
    const mode_t previous = ::umask(077);
    const int opened = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    ::umask(previous);
    if (opened != SQLITE_OK) {
        brv::assignError(error, db ? sqlError(db, "open " + path)
                                   : brv::Error(kStoreErrorDomain, opened, "The job store failed", path));
        sqlite3_close(db);
        return nullptr;
    }
    std::unique_ptr<BRVJobDatabase> database(new BRVJobDatabase(db));
    sqlite3_busy_timeout(db, 5000);
    // foreign_keys is a setting of the connection, not of the file, so it is needed at each
    // opening. With WAL, readers go on while another connection writes.
    if (!execute(db, "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", error))
        return nullptr;
    // Declared after `database`, so on an early return it is finalized first; sqlite3_close
    // refuses to close a connection that still has statements.
    Statement version(db, "PRAGMA user_version");
    const std::int64_t stored = version.step() == SQLITE_ROW ? version.integer(0) : -1;
    // A new file reports 0 and passes. With kSchemaVersion 1, a stored 2 is refused before the
    // schema statements run, so tables of an unknown layout are left alone.
    if (stored > kSchemaVersion) {
        brv::assignError(error, brv::Error(kStoreErrorDomain, SQLITE_MISMATCH, "The job store failed",
                                           "the store was written by a newer version"));
        return nullptr;
    }
    if (!execute(db, kSchema, error)) return nullptr;
    if (!execute(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str(), error)) return nullptr;
    return database;
}

BRVJobDatabase::~BRVJobDatabase() { sqlite3_close(db_); }

const std::vector<BRVUploadJobState>& BRVUploadJobStore::statePriority() {
    static const std::vector<BRVUploadJobState> priority = {kJobStateErrored, kJobStateCompleted, kJobStatePaused,
                                                            kJobStateRunning, kJobStateRestart,   kJobStateRetry,
                                                            kJobStateUnknown};
    return priority;
}

// The first listed state that either side has wins: completed against running gives completed,
// whichever side holds which. If neither is listed, ours stays.
BRVUploadJobState BRVUploadJobStore::resolveConflict(BRVUploadJobState theirs, BRVUploadJobState ours) {
    for (BRVUploadJobState state : statePriority())
        if (state == theirs || state == ours) return state;
    return ours;
}

// `where` is spliced into the SQL, so values have to come through ?1, bound from either `text` or
// `number`. A failure returns nothing, while a query that matches no job returns an empty vector.
std::optional<std::vector<BRVManagedUploadJob>> BRVUploadJobStore::fetch(const std::string& where,
                                                                         const std::string& text,
                                                                         std::optional<std::int64_t> number,
                                                                         brv::Error* error) {
    sqlite3* db = db_.db_;
    Statement jobs(db,
                   "SELECT id, job_id, server_url, session_id, state, error_state, error, restarting "
                   "FROM upload_job " +
                       where + " ORDER BY id");
    if (!jobs.ok()) {
        brv::assignError(error, sqlError(db, "fetch jobs"));
        return std::nullopt;
    }
    // An empty text stays unbound; ?1 is then null, which equals no stored id, so an empty job id
    // finds nothing.
    if (!text.empty()) jobs.bind(1, text);
    if (number) jobs.bind(1, *number);
    std::vector<BRVManagedUploadJob> result;
    int status = SQLITE_ROW;
    while ((status = jobs.step()) == SQLITE_ROW) {
        BRVManagedUploadJob job;
        job.rowId = jobs.integer(0);
        job.setJobID(jobs.text(1));
        job.setServerURL(jobs.text(2));
        job.setSessionID(jobs.text(3));
        job.setState(static_cast<BRVUploadJobState>(jobs.integer(4)));
        job.setErrorState(static_cast<BRVUploadJobErrorState>(jobs.integer(5)));
        job.setError(jobs.text(6));
        job.setRestarting(jobs.integer(7) != 0);
        // Taken after the setters, this is what updateJobRow later compares with. A stored field
        // filled in after it would look like a change by the holder.
        job.base = job.values();
        job.baseFileRows.clear();
        Statement files(db,
                        "SELECT id, local_path, remote_path, total_bytes, bytes_uploaded, closed "
                        "FROM upload_file WHERE job = ?1 ORDER BY id");
        files.bind(1, job.rowId);
        int fileStatus = SQLITE_ROW;
        while ((fileStatus = files.step()) == SQLITE_ROW) {
            BRVManagedUploadFile file(files.text(1).value_or(""), files.text(2).value_or(""));
            file.rowId = files.integer(0);
            file.setTotalBytes(static_cast<std::uint64_t>(files.integer(3)));
            file.setBytesUploaded(static_cast<std::uint64_t>(files.integer(4)));
            file.setClosed(files.integer(5) != 0);
            file.base = file.values();
            // The row is noted apart from the list, so that a file taken off the list later can
            // still be deleted by its row.
            job.baseFileRows.push_back(file.rowId);
            job.fileList().push_back(std::move(file));
        }
        // Leaving the loop with anything but SQLITE_DONE means a failed read, so the whole fetch
        // fails rather than give a job with some files missing.
        if (fileStatus != SQLITE_DONE) {
            brv::assignError(error, sqlError(db, "fetch files"));
            return std::nullopt;
        }
        result.push_back(std::move(job));
    }
    if (status != SQLITE_DONE) {
        brv::assignError(error, sqlError(db, "fetch jobs"));
        return std::nullopt;
    }
    return result;
}

std::optional<std::vector<BRVManagedUploadJob>> BRVUploadJobStore::allJobs(brv::Error* error) {
    std::lock_guard lock(db_.mutex_);
    return fetch("", "", std::nullopt, error);
}

std::optional<std::vector<BRVManagedUploadJob>> BRVUploadJobStore::allJobsForState(BRVUploadJobState state,
                                                                                   brv::Error* error) {
    std::lock_guard lock(db_.mutex_);
    return fetch("WHERE state = ?1", "", std::int64_t{state}, error);
}

std::optional<BRVManagedUploadJob> BRVUploadJobStore::jobWithID(const std::string& jobID, brv::Error* error) {
    std::lock_guard lock(db_.mutex_);
    auto jobs = fetch("WHERE job_id = ?1", jobID, std::nullopt, error);
    // An unknown id gives nothing and leaves `error` as it was, so callers can tell it from a
    // failed read.
    if (!jobs || jobs->size() != 1) return std::nullopt;
    return std::move(jobs->front());
}

std::optional<BRVManagedUploadJob> BRVUploadJobStore::addJob(QJsonObject dictionary, brv::Error* error) {
    if (auto invalid = validateJobDictionary(&dictionary, true, db_.validationPolicy())) {
        brv::assignError(error, *invalid);
        return std::nullopt;
    }
    BRVManagedUploadJob job = BRVManagedUploadJob::newInstanceWithDictionary(dictionary);
    if (!saveJob(job, error)) return std::nullopt;
    return job;
}

bool BRVUploadJobStore::applyUpdate(BRVManagedUploadJob& job, QJsonObject dictionary, brv::Error* error) {
    if (auto invalid = validateJobDictionary(&dictionary, false, db_.validationPolicy())) {
        brv::assignError(error, *invalid);
        return false;
    }
    // This changes the object in memory alone; saveJob has to follow to store it.
    job.updateWithDictionary(dictionary);
    return true;
}

bool BRVUploadJobStore::deleteJobWithID(const std::string& jobID, brv::Error* error) {
    std::lock_guard lock(db_.mutex_);
    sqlite3* db = db_.db_;
    Statement remove(db, "DELETE FROM upload_job WHERE job_id = ?1");
    remove.bind(1, jobID);
    if (remove.step() != SQLITE_DONE) {
        brv::assignError(error, sqlError(db, "delete job"));
        return false;
    }
    // Counts the rows the statement itself deleted, not the files removed by the cascade. An
    // unknown id gives false with `error` untouched.
    return sqlite3_changes(db) == 1;
}

bool BRVUploadJobStore::saveJob(BRVManagedUploadJob& job, brv::Error* error) {
    std::lock_guard lock(db_.mutex_);
    return saveLocked(job, error);
}

namespace {

bool stepDone(Statement& statement, sqlite3* db, const char* what, brv::Error* error) {
    if (statement.step() == SQLITE_DONE) return true;
    brv::assignError(error, sqlError(db, what));
    return false;
}

bool insertJobRow(sqlite3* db, BRVManagedUploadJob& job, brv::Error* error) {
    Statement insert(db,
                     "INSERT INTO upload_job (job_id, server_url, session_id, state, error_state, error, "
                     "restarting) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    insert.bind(1, job.jobID()).bind(2, job.serverURL()).bind(3, job.sessionID());
    insert.bind(4, std::int64_t{job.state()}).bind(5, std::int64_t{job.errorState()}).bind(6, job.error());
    insert.bind(7, std::int64_t{job.restarting()});
    if (insert.step() != SQLITE_DONE) {
        brv::Error failure = sqlError(db, "insert job");
        // job_id is the table's UNIQUE column, so this code means a duplicate id and is reported
        // as a validation error instead of a store failure.
        if (sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_UNIQUE)
            failure = brv::Error(kValidationErrorDomain, kValidationInvalidValue, "The job failed validation",
                                 "a job with this id exists");
        brv::assignError(error, failure);
        return false;
    }
    job.rowId = sqlite3_last_insert_rowid(db);
    return true;
}

// One column of a row that a save may write: whether this holder changed it,
// and how its value is bound.
struct ChangedColumn {
    const char* assignment;  // "name = :name"
    bool changed;
    std::function<void(Statement&, int)> bind;
};

// Writes the changed columns of one row; nothing when none changed.
bool updateChangedColumns(sqlite3* db, const char* table, std::int64_t row, const std::vector<ChangedColumn>& columns,
                          const char* what, brv::Error* error) {
    // A changed session and state give "session_id = :session_id, state = :state".
    std::string sets;
    for (const ChangedColumn& column : columns)
        if (column.changed) sets += std::string(sets.empty() ? "" : ", ") + column.assignment;
    if (sets.empty()) return true;
    Statement update(db, std::string("UPDATE ") + table + " SET " + sets + " WHERE id = :id");
    // SQLite numbers named parameters in order of appearance, so binding in the order of the loop
    // above fits: with two changed columns they are 1 and 2, and :id is 3.
    int index = 1;
    for (const ChangedColumn& column : columns)
        if (column.changed) column.bind(update, index++);
    update.bind(index, row);
    return stepDone(update, db, what, error);
}

bool updateJobRow(sqlite3* db, BRVManagedUploadJob& job, brv::Error* error) {
    // Runs inside the caller's transaction, so the state read here is still the stored one when
    // the update is made.
    Statement current(db, "SELECT state FROM upload_job WHERE id = ?1");
    current.bind(1, job.rowId);
    // Without a row to update, the save fails; it does not insert the job again.
    if (current.step() != SQLITE_ROW) {
        brv::assignError(
            error, brv::Error(kStoreErrorDomain, SQLITE_NOTFOUND, "The job store failed", "the job has been deleted"));
        return false;
    }
    const auto theirs = static_cast<BRVUploadJobState>(current.integer(0));
    // Copies, because setState below may change the job while the comparisons still need the
    // values as they were.
    const BRVManagedUploadJob::Values base = job.base;
    const BRVManagedUploadJob::Values ours = job.values();
    // Only what this holder changed is written; the rest keeps what another
    // writer may have stored meanwhile.
    if (ours.state != base.state)
        job.setState(theirs == base.state ? ours.state : BRVUploadJobStore::resolveConflict(theirs, ours.state));
    // Whether a column is written depends on `ours` against `base`, but the value bound is read
    // from `job`, which may hold the merged state. Base running, ours paused and theirs completed:
    // the state counts as changed, and completed is written.
    const std::vector<ChangedColumn> columns = {
        {"server_url = :server_url", ours.serverURL != base.serverURL,
         [&](Statement& s, int i) { s.bind(i, job.serverURL()); }},
        {"session_id = :session_id", ours.sessionID != base.sessionID,
         [&](Statement& s, int i) { s.bind(i, job.sessionID()); }},
        {"state = :state", ours.state != base.state,
         [&](Statement& s, int i) { s.bind(i, std::int64_t{job.state()}); }},
        {"error_state = :error_state", ours.errorState != base.errorState,
         [&](Statement& s, int i) { s.bind(i, std::int64_t{job.errorState()}); }},
        {"error = :error", ours.error != base.error, [&](Statement& s, int i) { s.bind(i, job.error()); }},
        {"restarting = :restarting", ours.restarting != base.restarting,
         [&](Statement& s, int i) { s.bind(i, std::int64_t{job.restarting()}); }},
    };
    return updateChangedColumns(db, "upload_job", job.rowId, columns, "update job", error);
}

// Rows this holder read and no longer lists leave the job.
bool deleteDroppedFileRows(sqlite3* db, const BRVManagedUploadJob& job, brv::Error* error) {
    std::set<std::int64_t> listed;
    for (const BRVManagedUploadFile& file : job.fileList())
        if (file.rowId) listed.insert(file.rowId);
    // Goes by the rows read, not the rows stored, so a file added by another holder survives: with
    // 4 and 5 read, 5 still listed and 6 added elsewhere, only 4 is deleted.
    for (const std::int64_t row : job.baseFileRows) {
        if (listed.count(row)) continue;
        Statement remove(db, "DELETE FROM upload_file WHERE id = ?1");
        remove.bind(1, row);
        if (!stepDone(remove, db, "delete file", error)) return false;
    }
    return true;
}

bool insertFileRow(sqlite3* db, std::int64_t jobRow, const BRVManagedUploadFile& file, brv::Error* error) {
    Statement insert(db,
                     "INSERT INTO upload_file (job, local_path, remote_path, total_bytes, bytes_uploaded, "
                     "closed) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    insert.bind(1, jobRow).bind(2, file.localPath()).bind(3, file.remotePath());
    insert.bind(4, static_cast<std::int64_t>(file.totalBytes()));
    insert.bind(5, static_cast<std::int64_t>(file.bytesUploaded())).bind(6, std::int64_t{file.closed()});
    return stepDone(insert, db, "insert file", error);
}

bool updateFileRow(sqlite3* db, const BRVManagedUploadFile& file, brv::Error* error) {
    const BRVManagedUploadFile::Values& base = file.base;
    const BRVManagedUploadFile::Values& ours = file.values();
    if (ours == base) return true;
    // The local path is written at insertion and not here. If another holder deleted the row, the
    // UPDATE matches nothing and still succeeds, so the file is not brought back.
    const std::vector<ChangedColumn> columns = {
        {"remote_path = :remote", ours.remotePath != base.remotePath,
         [&](Statement& s, int i) { s.bind(i, file.remotePath()); }},
        {"total_bytes = :total", ours.totalBytes != base.totalBytes,
         [&](Statement& s, int i) { s.bind(i, static_cast<std::int64_t>(file.totalBytes())); }},
        {"bytes_uploaded = :uploaded", ours.bytesUploaded != base.bytesUploaded,
         [&](Statement& s, int i) { s.bind(i, static_cast<std::int64_t>(file.bytesUploaded())); }},
        {"closed = :closed", ours.closed != base.closed,
         [&](Statement& s, int i) { s.bind(i, std::int64_t{file.closed()}); }},
    };
    return updateChangedColumns(db, "upload_file", file.rowId, columns, "update file", error);
}

// Files: new ones are added; the changed values of the others are written.
bool saveFileRows(sqlite3* db, const BRVManagedUploadJob& job, brv::Error* error) {
    if (!deleteDroppedFileRows(db, job, error)) return false;
    for (const BRVManagedUploadFile& file : job.fileList()) {
        const bool saved = file.rowId == 0 ? insertFileRow(db, job.rowId, file, error) : updateFileRow(db, file, error);
        if (!saved) return false;
    }
    return true;
}

}  // namespace

bool BRVUploadJobStore::saveLocked(BRVManagedUploadJob& job, brv::Error* error) {
    sqlite3* db = db_.db_;
    // Tested before the transaction begins, so an incomplete job is refused with a validation
    // error rather than a NOT NULL failure.
    if (!job.jobID() || !job.serverURL() || !job.sessionID()) {
        brv::assignError(error, brv::Error(kValidationErrorDomain, kValidationMissingMandatoryProperty,
                                           "The job failed validation", "id, server_url and session_id are required"));
        return false;
    }
    Transaction transaction(db);
    if (!transaction.begun(error)) return false;
    const bool rowSaved = job.rowId == 0 ? insertJobRow(db, job, error) : updateJobRow(db, job, error);
    // A return here leaves the transaction uncommitted, and its destructor rolls back the job row
    // and the file rows together.
    if (!rowSaved || !saveFileRows(db, job, error) || !transaction.commit(error)) return false;

    // Read back: this holder's changes over what is stored now.
    const QJsonValue credentials = job.credentials();
    auto stored = fetch("WHERE id = ?1", "", job.rowId, error);
    if (!stored || stored->size() != 1) return false;
    // The fresh copy has a new base and the row ids of inserted files, so the next save compares
    // with what was just read and does not insert them twice.
    job = std::move(stored->front());
    // Credentials have no column in the store, so they are carried over from the object that was
    // saved.
    job.setCredentials(credentials);
    return true;
}

}  // namespace liftwell
