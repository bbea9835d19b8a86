#pragma once

// The daemon's job store: upload jobs and their files in one SQLite file, so
// that jobs survive restarts. One `BRVJobDatabase` (the connection) serves
// the process; store objects are cheap views on it, made per request or per
// step of the job service, on any thread.
//
// Two writers may save the same job at once (an HTTP request and the upload's
// progress). A save writes only the values its holder changed since it read
// the job; when both changed the state, the state that matters more wins:
// errored, completed, paused, running, restart, retry, unknown.

#include <QJsonObject>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"
#include "recorder/Liftwell/Server/BRVJobValidation.h"
#include "recorder/Liftwell/Server/BRVManagedUploadJob.h"

struct sqlite3;

namespace liftwell {

inline constexpr const char* kStoreErrorDomain = "BRVJobStoreErrorDomain";

class BRVJobDatabase {
public:
    // Opens (creating when missing) the store file, mode 0600.
    static std::unique_ptr<BRVJobDatabase> open(const std::string& path, brv::Error* error);
    ~BRVJobDatabase();
    BRVJobDatabase(const BRVJobDatabase&) = delete;
    BRVJobDatabase& operator=(const BRVJobDatabase&) = delete;

    const BRVJobValidationPolicy& validationPolicy() const { return policy_; }
    void setValidationPolicy(BRVJobValidationPolicy policy) { policy_ = policy; }

private:
    friend class BRVUploadJobStore;
    explicit BRVJobDatabase(sqlite3* db) : db_(db) {}
    sqlite3* db_;
    std::mutex mutex_;  // one transaction at a time
    BRVJobValidationPolicy policy_;
};

class BRVUploadJobStore {
public:
    explicit BRVUploadJobStore(BRVJobDatabase& database) : db_(database) {}

    std::optional<std::vector<BRVManagedUploadJob>> allJobs(brv::Error* error);
    std::optional<std::vector<BRVManagedUploadJob>> allJobsForState(BRVUploadJobState state, brv::Error* error);
    // Validates the job object and stores a new job from it (its id from the
    // body). A validation failure is an error that isValidationError() knows.
    std::optional<BRVManagedUploadJob> addJob(QJsonObject dictionary, brv::Error* error);
    // Validates an update and applies it to the job (not saved yet).
    bool applyUpdate(BRVManagedUploadJob& job, QJsonObject dictionary, brv::Error* error);
    // False without an error when no job has the id.
    bool deleteJobWithID(const std::string& jobID, brv::Error* error);
    // Saves what the holder changed and reloads the job as stored.
    bool saveJob(BRVManagedUploadJob& job, brv::Error* error);
    // Nothing, without an error, when no job has the id.
    std::optional<BRVManagedUploadJob> jobWithID(const std::string& jobID, brv::Error* error);

    static const std::vector<BRVUploadJobState>& statePriority();
    // The state two writers' states resolve to.
    static BRVUploadJobState resolveConflict(BRVUploadJobState theirs, BRVUploadJobState ours);

private:
    std::optional<std::vector<BRVManagedUploadJob>> fetch(const std::string& where, const std::string& text,
                                                          std::optional<std::int64_t> number, brv::Error* error);
    bool saveLocked(BRVManagedUploadJob& job, brv::Error* error);

    BRVJobDatabase& db_;
};

}  // namespace liftwell
