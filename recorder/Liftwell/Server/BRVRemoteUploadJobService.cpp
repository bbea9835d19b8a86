/*
 * Turns stored upload jobs into running operations and writes what those operations report back to
 * the job store. A job enters through uploadJobWithID, is saved, waits in waiting_ and moves to
 * running_ once a slot is free. Its notices gather in unsaved_, and saveProgress puts them onto a
 * freshly read job. The end of an operation frees its slot for the next one waiting. Jobs stored
 * as running are queued again at construction and some time after a connectivity error. The shared
 * containers have no lock: they belong to the main queue, where notices and timers also arrive.
 */
#include "recorder/Liftwell/Server/BRVRemoteUploadJobService.h"

#include <algorithm>

#include "Groundwork/BRVLog.h"
#include "dispatch/Dispatch.h"
#include "recorder/Liftwell/Server/BRVErrorAdditions.h"

using namespace groundwork;

namespace liftwell {

// What the operations reported of a job and the store has not taken yet. A
// save that fails (a full disk) loses none of it: it is saved with the next
// report, or again after a while, whichever comes first.
struct BRVRemoteUploadJobService::UnsavedProgress {
    // Each value is the file's total so far, not an increment, so a newer report replaces the
    // older. If the save at 1000 bytes fails and 2000 is reported next, one save of 2000 covers
    // both.
    std::map<std::string, std::uint64_t> uploadedBytes;  // by local path
    std::set<std::string> closedFiles;
    bool running = false;  // progress turns a restarted job running
    bool restarting = false;
    // The kind of failure and the text for the client. Once set, it keeps applyProgress from
    // completing the job, whatever files have closed.
    std::optional<std::pair<BRVUploadJobErrorState, std::string>> failure;
    // Set after a failed save. The timer lives in the entry it saves, so erasing the entry also
    // drops a pending retry.
    std::unique_ptr<brv::Timer> saveAgain;
};

namespace {

// The one queue on which the service's containers are read and changed; the public entry points
// that change them check for it.
brv::dispatch::Queue& owner() { return brv::dispatch::mainQueue(); }

// Puts what was reported onto the job as stored now; true when that
// completes it.
bool applyProgress(const auto& progress, BRVManagedUploadJob& job) {
    // Only a restarted job is turned running. A job in another state, such as one its client
    // changed while a notice was on its way, keeps that state.
    if (progress.running && job.state() == kJobStateRestart) job.setState(kJobStateRunning);
    // Paths the job no longer has are skipped, since an update may have taken files out of the job
    // after the operation was built.
    for (const auto& [path, bytes] : progress.uploadedBytes)
        if (BRVManagedUploadFile* file = job.fileWithLocalPath(path)) file->setBytesUploaded(bytes);
    for (const std::string& path : progress.closedFiles)
        if (BRVManagedUploadFile* file = job.fileWithLocalPath(path)) file->setClosed(true);
    if (progress.restarting) job.setRestarting(true);
    // A failure wins over completion: bytes and closed files are still recorded above, but the job
    // ends as errored even if its last file closed in the same batch.
    if (progress.failure) {
        job.setError(progress.failure->second);
        job.setState(kJobStateErrored);
        job.setErrorState(progress.failure->first);
        return false;
    }
    // Looks at the stored flags together with those just set. With file A closed in an earlier
    // save and B in this report, both are closed and the job completes, though closedFiles holds
    // only B.
    const bool allClosed = std::all_of(job.fileList().begin(), job.fileList().end(),
                                       [](const BRVManagedUploadFile& f) { return f.closed(); });
    // Without a newly closed file nothing here can complete the job, so a report of bytes alone
    // leaves the state as it is even when the stored files are all closed.
    if (progress.closedFiles.empty() || !allClosed) return false;
    job.setError(std::nullopt);
    job.setErrorState(kErrorStateNone);
    job.setState(kJobStateCompleted);
    return true;
}

}  // namespace

BRVRemoteUploadJobService::BRVRemoteUploadJobService(BRVJobDatabase& database, brv::Clock& clock, Options options)
    : database_(database),
      options_(std::move(options)),
      clock_(clock),
      retryController_(std::make_shared<BRVRetryController>(true, true)) {
    BRV_CHECK_OWNER(owner());
    // A notice that waits on its queue while the service goes is not delivered
    // to it: the operation's delegate would be gone.
    noticeQueue_ = [alive = std::weak_ptr<int>(alive_)](std::function<void()> notice) {
        // The token is tested when the notice runs, not when it is queued. Notices run on the
        // owner queue, where the destructor's work is done too, so the service can't go between
        // the test and the notice.
        owner().async([alive, notice = std::move(notice)] {
            if (alive.lock()) notice();
        });
    };
    if (!options_.serviceFactory) {
        // The options are copied and the clock is held by reference, so the factory, itself stored
        // in options_, doesn't point back into the service. The clock must outlive it.
        const BRVUploadServiceOptions serviceOptions = options_.serviceOptions;
        options_.serviceFactory = [serviceOptions,
                                   &clock = clock_](const std::string& endpoint) -> std::unique_ptr<BRVUploadService> {
            return std::make_unique<BRVUploadServiceWithVerify>(endpoint, clock, serviceOptions);
        };
    }
    pool_ = std::make_unique<brv::dispatch::WorkerPool>("liftwell.uploads", kMaxConcurrentOperations);
    // Comes last because it may start operations at once, and these need the notice queue, the
    // service factory and the pool set above.
    requeueRunningJobs();
}

BRVRemoteUploadJobService::~BRVRemoteUploadJobService() {
    // Timers go first, as their tasks use this object; clearing unsaved_ drops the save-again
    // timers along with progress that could not be saved.
    requeueTimers_.clear();
    unsaved_.clear();
    cancelAll();
    // A cancelled call returns at once; the pool is gone only when every
    // call handed to it has.
    pool_.reset();
    alive_.reset();
}

void BRVRemoteUploadJobService::cancelAll() {
    BRV_CHECK_OWNER(owner());
    // Emptied before the running operations are cancelled, so that the slots they give up start
    // nothing new. The cancelled ones stay in running_ until their completion notice comes.
    waiting_.clear();
    for (const auto& operation : running_) operation->cancel();
    operations_.clear();
}

// Counts waiting and running operations alike. A cancelled one leaves the count at once, even
// while it still holds its slot in running_.
std::size_t BRVRemoteUploadJobService::registeredOperations() const { return operations_.size(); }

// Each report is saved as soon as it is noted and its entry erased on success, so an entry that
// remains stands for a save that failed.
std::size_t BRVRemoteUploadJobService::jobsWithUnsavedProgress() const { return unsaved_.size(); }

bool BRVRemoteUploadJobService::uploadJobWithID(const std::string& jobID, brv::Error* error) {
    BRV_CHECK_OWNER(owner());
    // Progress held back by a failed save goes first, so that the upload
    // goes on from where it really is.
    if (unsaved_.count(jobID)) saveProgress(jobID);
    // Read only after the held-back progress was saved, or the job would carry the old byte counts
    // into the new operation.
    BRVUploadJobStore store(database_);
    std::optional<BRVManagedUploadJob> job = store.jobWithID(jobID, error);
    if (!job) return false;
    if (job->fileList().empty()) {
        // Every file of a job without files is on the server: it is complete
        // now, as it would be when its last file closed; an operation would
        // end without a notice that could complete it.
        BRVLog("Job %s has no files, completing it", jobID.c_str());
        job->setError(std::nullopt);
        job->setErrorState(kErrorStateNone);
        job->setState(kJobStateCompleted);
        return store.saveJob(*job, error);
    }
    // One operation per job: a second request succeeds without adding another. Repeated requeue
    // sweeps rely on this to pass over jobs already in hand.
    if (operations_.count(jobID)) {
        BRVLogError("There is already an operation for job %s. No need to add another.", jobID.c_str());
        return true;
    }
    auto operation = enqueueOperationForJob(*job, error, store);
    if (!operation) return false;
    operations_[jobID] = operation;
    startWaitingOperations();
    return true;
}

// Clears the last error, refreshes the file sizes and saves before it builds the operation, so a
// job that can't be saved is not queued. The state is left alone here; a restarted job turns
// running with its first reported bytes.
std::shared_ptr<BRVFileUploadOperation> BRVRemoteUploadJobService::enqueueOperationForJob(BRVManagedUploadJob& job,
                                                                                          brv::Error* error,
                                                                                          BRVUploadJobStore& store) {
    job.setError(std::nullopt);
    job.setErrorState(kErrorStateNone);
    for (BRVManagedUploadFile& file : job.fileList()) file.updateFromLocalPath(nullptr);
    if (!store.saveJob(job, error)) return nullptr;
    std::vector<BRVFileRecord> records;
    // The stored byte count goes into the record as the place to go on from: a file saved at 4096
    // bytes is handed over with 4096, not 0.
    for (const BRVManagedUploadFile& file : job.fileList())
        records.push_back({file.localPath(), file.remotePath(), file.bytesUploaded(), false});
    const BRVFileUploadOperation::Limits limits{options_.maxUploadRetries, options_.maxCloseRetries,
                                                options_.pollingInterval};
    auto operation = std::make_shared<BRVFileUploadOperation>(
        job.sessionID().value_or(""), job.jobID().value_or(""), std::move(records), limits,
        options_.serviceFactory(job.serverURL().value_or("")), retryController_,
        BRVFileUploadOperation::Context{clock_, owner(), *pool_});
    operation->setDelegate(this);
    operation->setNoticeQueue(noticeQueue_);
    waiting_.push_back(operation);
    return operation;
}

// At most kMaxConcurrentOperations run at once; the others start in the
// order they came as running ones end.
void BRVRemoteUploadJobService::startWaitingOperations() {
    while (running_.size() < kMaxConcurrentOperations && !waiting_.empty()) {
        std::shared_ptr<BRVFileUploadOperation> operation = std::move(waiting_.front());
        waiting_.pop_front();
        // Entered before the start, so that the slot counts as taken and the completion notice
        // finds the operation to remove.
        running_.insert(operation);
        operation->start();
    }
}

void BRVRemoteUploadJobService::cancelJobWithJobID(const std::string& jobID) {
    BRV_CHECK_OWNER(owner());
    const auto matches = [&](const std::shared_ptr<BRVFileUploadOperation>& operation) {
        return operation->recordingId() == jobID && !operation->isCancelled();
    };
    // A waiting operation was not started, so it is simply dropped. A running one is cancelled
    // below and keeps its slot until it reports its end.
    std::erase_if(waiting_, [&](const auto& operation) {
        if (!matches(operation)) return false;
        BRVLog("Canceled job with ID: %s", jobID.c_str());
        return true;
    });
    for (const auto& operation : running_) {
        if (!matches(operation)) continue;
        operation->cancel();
        BRVLog("Canceled job with ID: %s", jobID.c_str());
    }
    // Frees the job's ID at once, so a successor can be registered while the cancelled operation
    // is still ending.
    operations_.erase(jobID);
}

bool BRVRemoteUploadJobService::restartUploadForJobWithJobID(const std::string& jobID, brv::Error* error) {
    BRV_CHECK_OWNER(owner());
    BRVUploadJobStore store(database_);
    std::optional<BRVManagedUploadJob> job = store.jobWithID(jobID, error);
    if (!job) return false;
    // Must come before uploadJobWithID, which would otherwise find the old operation registered
    // and return true without starting over. The job is looked up first, so an unknown ID cancels
    // nothing.
    cancelJobWithJobID(jobID);
    // Left in place, this entry would be saved by uploadJobWithID and put the old counts back: a
    // file just reset to 0 could return to 5000.
    unsaved_.erase(jobID);  // the progress a restart throws away
    for (BRVManagedUploadFile& file : job->fileList()) {
        file.setBytesUploaded(0);
        file.setClosed(false);
    }
    if (!store.saveJob(*job, error)) return false;
    return uploadJobWithID(jobID, error);
}

// Takes up each job stored as running, which covers uploads cut off when the daemon last ended. A
// job that can't be queued is logged and the rest still get their turn.
void BRVRemoteUploadJobService::requeueRunningJobs() {
    BRV_CHECK_OWNER(owner());
    BRVUploadJobStore store(database_);
    brv::Error error;
    const auto jobs = store.allJobsForState(kJobStateRunning, &error);
    if (!jobs) {
        BRVLog("%s Unable to fetch previosly-running jobs: %s", __func__, error.message().c_str());
        return;
    }
    for (const BRVManagedUploadJob& job : *jobs) {
        const std::string id = job.jobID().value_or("");
        BRVLog("Re-enqueing job %s for uploading", id.c_str());
        brv::Error failure;
        if (!uploadJobWithID(id, &failure))
            BRVLogError("Unable to re-enqueue job with ID (%s): %s", id.c_str(), failure.message().c_str());
    }
}

// The timer sweeps the running jobs in the store rather than one job, so several failures may lead
// to several sweeps. Jobs with a registered operation are passed over.
void BRVRemoteUploadJobService::requeueLater(double delay) {
    requeueTimers_.push_back(brv::dispatch::scheduleOnce(clock_, brv::Clock::Seconds(delay), owner(), [this] {
        // This timer's task is held apart from the timer, which can go now.
        std::erase_if(requeueTimers_, [](const auto& timer) { return !timer->isActive(); });
        requeueRunningJobs();
    }));
}

std::string BRVRemoteUploadJobService::textForError(const brv::Error& error) {
    // Cocoa's code 260 means that the file to read does not exist. Both codes give the client the
    // same fixed text instead of the system's wording.
    if ((error.domain() == "NSCocoaErrorDomain" && error.code() == 260) ||
        (error.domain() == kBrivaroErrorDomain && error.code() == 78))
        return kMissingUploadFileText;
    return error.localizedFailureReason().value_or(error.localizedDescription());
}

void BRVRemoteUploadJobService::handleFailureForRecording(BRVFileUploadOperation* operation, const std::string& jobID,
                                                          BRVUploadJobErrorState kind, const brv::Error& error) {
    // A failure of an operation that was cancelled (the job paused, deleted
    // or restarted) says nothing about the job: whatever its last call ran
    // into, the job keeps the state its client gave it.
    if ((operation && operation->isCancelled()) || isCancelledOperationError(error) ||
        isNetworkConnectivityError(error)) {
        const double delay = retryController_->maxDelay();
        BRVLog(
            "We got a network connectivity error uploading job for recording %s. Waiting %s seconds before "
            "requeueing this job. %s",
            jobID.c_str(), BRVRetryController::formatDelay(delay).c_str(), error.message().c_str());
        // Nothing is written to the job, so one stored as running is found by the later sweep,
        // while one paused or deleted meanwhile is not.
        requeueLater(delay);
        return;
    }
    unsavedProgressOf(jobID).failure = std::make_pair(kind, textForError(error));
    saveProgress(jobID);
}

// Creates an empty entry on first use. Callers add their report and then call saveProgress, so
// reports that follow a failed save join those already held.
BRVRemoteUploadJobService::UnsavedProgress& BRVRemoteUploadJobService::unsavedProgressOf(const std::string& jobID) {
    return unsaved_[jobID];
}

void BRVRemoteUploadJobService::saveProgress(const std::string& jobID) {
    const auto unsaved = unsaved_.find(jobID);
    if (unsaved == unsaved_.end()) return;
    BRVUploadJobStore store(database_);
    brv::Error error;
    std::optional<BRVManagedUploadJob> job = store.jobWithID(jobID, &error);
    if (!job) {
        // Deleted meanwhile: what it made no longer matters.
        BRVLog("Unable to fetch job with ID: %s, %s", jobID.c_str(), error.message().c_str());
        unsaved_.erase(unsaved);
        return;
    }
    // Applied to the job as just read, not to a copy kept since the upload began, so that changes
    // a client saved in between are kept.
    const bool completes = applyProgress(unsaved->second, *job);
    if (!store.saveJob(*job, &error)) {
        BRVLogError("Unable to save job %s, %s; its progress is kept and saved again", jobID.c_str(),
                    error.message().c_str());
        // At most one retry is pending per job. A further report doesn't wait for it but tries to
        // save at once, and success drops the timer with the entry.
        if (!unsaved->second.saveAgain || !unsaved->second.saveAgain->isActive())
            unsaved->second.saveAgain = brv::dispatch::scheduleOnce(clock_, brv::Clock::Seconds(kSaveAgainSeconds),
                                                                    owner(), [this, jobID] { saveProgress(jobID); });
        return;
    }
    if (completes) BRVLog("Completed upload operation. recordingID: %s", jobID.c_str());
    // This may be the save-again timer's own task, which is held apart from
    // the timer.
    unsaved_.erase(unsaved);
}

void BRVRemoteUploadJobService::operationUploadedBytes(BRVFileUploadOperation* operation, std::uint64_t uploadedBytes,
                                                       const std::string& file, const std::string& recording) {
    BRVLog("%s: delegate from %p: uploadBytes: %llul ofFile: %s ofRecording: %s", __func__,
           static_cast<void*>(operation), static_cast<unsigned long long>(uploadedBytes), file.c_str(),
           recording.c_str());
    // After a restart has set a file to 0, a late count from the cancelled operation would bring
    // the old offset back and the new upload would seem further along than it is.
    if (operation->isCancelled()) return;  // a late notice of a stopped upload
    UnsavedProgress& progress = unsavedProgressOf(recording);
    progress.running = true;
    progress.uploadedBytes[file] = uploadedBytes;
    saveProgress(recording);
}

void BRVRemoteUploadJobService::operationClosedFile(BRVFileUploadOperation* operation, const std::string& file,
                                                    const std::string& recording) {
    BRVLog("%s: delegate from %p: closedFile: %s ofRecording: %s", __func__, static_cast<void*>(operation),
           file.c_str(), recording.c_str());
    // Saved at once, since the close of the last open file is what lets applyProgress complete the
    // job.
    unsavedProgressOf(recording).closedFiles.insert(file);
    saveProgress(recording);
}

void BRVRemoteUploadJobService::operationFailedToInitializeUploadOfFile(BRVFileUploadOperation* operation,
                                                                        const std::optional<std::string>& file,
                                                                        const std::string& recording,
                                                                        const brv::Error& error) {
    BRVLogError("Failed to initialize upload. operation: %p fileId: %s recordingID: %s error: %s",
                static_cast<void*>(operation), file.value_or("(null)").c_str(), recording.c_str(),
                error.message().c_str());
    handleFailureForRecording(operation, recording, kErrorStateInit, error);
}

void BRVRemoteUploadJobService::operationFailedToUploadBytesAtOffset(BRVFileUploadOperation* operation,
                                                                     std::uint64_t offset, const std::string&,
                                                                     const std::string& recording,
                                                                     const brv::Error& error) {
    BRVLogError("Failed to upload. operation: %p bytes: %llul recordingID: %s error: %s", static_cast<void*>(operation),
                static_cast<unsigned long long>(offset), recording.c_str(), error.message().c_str());
    handleFailureForRecording(operation, recording, kErrorStateUpload, error);
}

void BRVRemoteUploadJobService::operationFailedToCloseFile(BRVFileUploadOperation* operation, const std::string& file,
                                                           const std::string& recording, const brv::Error& error) {
    BRVLogError("Failed to close file. operation: %p fileId: %s recordingID: %s error: %s",
                static_cast<void*>(operation), file.c_str(), recording.c_str(), error.message().c_str());
    handleFailureForRecording(operation, recording, kErrorStateClose, error);
}

void BRVRemoteUploadJobService::operationFailedToVerifyFile(BRVFileUploadOperation* operation, const std::string& file,
                                                            const std::string& recording, const brv::Error& error) {
    BRVLogError("Failed to verify file. operation: %p file: %s recordingId: %s error: %s",
                static_cast<void*>(operation), file.c_str(), recording.c_str(), error.message().c_str());
    handleFailureForRecording(operation, recording, kErrorStateVerify, error);
}

void BRVRemoteUploadJobService::operationRestartedUploadOfFile(BRVFileUploadOperation* operation,
                                                               const std::string& file, const std::string& recording,
                                                               const brv::Error& error) {
    BRVLog("operation: %p restarted file: %s recordingId: %s error: %s", static_cast<void*>(operation), file.c_str(),
           recording.c_str(), error.message().c_str());
    // Sets only the flag on the stored job. The file's byte count stays as it was until the
    // operation reports new bytes.
    unsavedProgressOf(recording).restarting = true;
    saveProgress(recording);
}

void BRVRemoteUploadJobService::fileUploadOperationCompleted(BRVFileUploadOperation* operation,
                                                             const std::string& recording) {
    // This may release the last reference the service holds, so from here on the pointer is only
    // compared, not followed.
    std::erase_if(running_, [operation](const auto& running) { return running.get() == operation; });
    // A cancelled operation that ends after its successor was registered
    // leaves the successor's entry alone.
    const auto entry = operations_.find(recording);
    if (entry != operations_.end() && entry->second.get() == operation) operations_.erase(entry);
    // Called after the slot is free; this is what keeps the waiting list moving when no new job
    // comes in.
    startWaitingOperations();
}

}  // namespace liftwell
