#include "BRVRemoteUploadJobService.h"

#include <algorithm>

#include "BRVErrorAdditions.h"
#include "BRVLog.h"
#include "dispatch/Dispatch.h"

using namespace groundwork;

namespace liftwell {
namespace {

// The job an operation's notice is about; a job gone from the store (deleted
// meanwhile) is logged and the notice dropped.
std::optional<BRVManagedUploadJob> fetchJobOrLog(BRVUploadJobStore& store, const std::string& jobID) {
    brv::Error error;
    std::optional<BRVManagedUploadJob> job = store.jobWithID(jobID, &error);
    if (!job) BRVLog("Unable to fetch job with ID: %s, %s", jobID.c_str(), error.message().c_str());
    return job;
}

}  // namespace

BRVRemoteUploadJobService::BRVRemoteUploadJobService(BRVJobDatabase& database, Options options)
    : database_(database),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : brv::Clock::system()),
      retryController_(std::make_shared<BRVRetryController>(true, true, clock_)) {
    if (!options_.noticeQueue) options_.noticeQueue = mainCallbackQueue();
    // A notice that waits on its queue while the service goes is not delivered
    // to it: the operation's delegate would be gone.
    options_.noticeQueue = [queue = options_.noticeQueue,
                            alive = std::weak_ptr<int>(alive_)](std::function<void()> notice) {
        queue([alive, notice = std::move(notice)] {
            if (alive.lock()) notice();
        });
    };
    if (!options_.serviceOptions.clock) options_.serviceOptions.clock = &clock_;
    if (!options_.serviceFactory) {
        const BRVUploadServiceOptions serviceOptions = options_.serviceOptions;
        options_.serviceFactory = [serviceOptions](const std::string& endpoint) -> std::unique_ptr<BRVUploadService> {
            return std::make_unique<BRVUploadServiceWithVerify>(endpoint, serviceOptions);
        };
    }
    pool_ = std::make_unique<brv::dispatch::WorkerPool>("liftwell.uploads", kMaxConcurrentOperations);
    requeueRunningJobs();
}

BRVRemoteUploadJobService::~BRVRemoteUploadJobService() {
    requeueTimers_.clear();
    {
        std::lock_guard lock(mutex_);
        for (const auto& operation : submitted_) operation->cancel();
    }
    // The cancelled operations that wait return at once when their turn
    // comes; the pool is gone only when every one has.
    pool_.reset();
    alive_.reset();
}

void BRVRemoteUploadJobService::run(const std::shared_ptr<BRVFileUploadOperation>& operation) {
    operation->main();
    std::lock_guard lock(mutex_);
    submitted_.erase(operation);
}

std::size_t BRVRemoteUploadJobService::registeredOperations() const {
    std::lock_guard lock(mutex_);
    return operations_.size();
}

bool BRVRemoteUploadJobService::uploadJobWithID(const std::string& jobID, brv::Error* error) {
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
    std::lock_guard lock(mutex_);
    if (operations_.count(jobID)) {
        BRVLogError("There is already an operation for job %s. No need to add another.", jobID.c_str());
        return true;
    }
    auto operation = enqueueOperationForJob(*job, error, store);
    if (!operation) return false;
    operations_[jobID] = operation;
    return true;
}

std::shared_ptr<BRVFileUploadOperation> BRVRemoteUploadJobService::enqueueOperationForJob(BRVManagedUploadJob& job,
                                                                                          brv::Error* error,
                                                                                          BRVUploadJobStore& store) {
    job.setError(std::nullopt);
    job.setErrorState(kErrorStateNone);
    for (BRVManagedUploadFile& file : job.fileList()) file.updateFromLocalPath(nullptr);
    if (!store.saveJob(job, error)) return nullptr;
    std::vector<BRVFileRecord> records;
    for (const BRVManagedUploadFile& file : job.fileList())
        records.push_back({file.localPath(), file.remotePath(), file.bytesUploaded(), false});
    auto operation = std::make_shared<BRVFileUploadOperation>(
        job.sessionID().value_or(""), job.jobID().value_or(""), std::move(records), options_.maxUploadRetries,
        options_.maxCloseRetries, options_.pollingInterval, options_.serviceFactory(job.serverURL().value_or("")),
        retryController_, clock_);
    operation->setDelegate(this);
    operation->setNoticeQueue(options_.noticeQueue);
    submitted_.insert(operation);
    pool_->async([this, operation] { run(operation); });
    return operation;
}

void BRVRemoteUploadJobService::cancelJobWithJobID(const std::string& jobID) {
    std::lock_guard lock(mutex_);
    const auto cancelMatching = [&](const std::shared_ptr<BRVFileUploadOperation>& operation) {
        if (operation->recordingId() != jobID || operation->isCancelled()) return;
        operation->cancel();
        BRVLog("Canceled job with ID: %s", jobID.c_str());
    };
    std::for_each(submitted_.begin(), submitted_.end(), cancelMatching);
    operations_.erase(jobID);
}

bool BRVRemoteUploadJobService::restartUploadForJobWithJobID(const std::string& jobID, brv::Error* error) {
    BRVUploadJobStore store(database_);
    std::optional<BRVManagedUploadJob> job = store.jobWithID(jobID, error);
    if (!job) return false;
    cancelJobWithJobID(jobID);
    for (BRVManagedUploadFile& file : job->fileList()) {
        file.setBytesUploaded(0);
        file.setClosed(false);
    }
    if (!store.saveJob(*job, error)) return false;
    return uploadJobWithID(jobID, error);
}

void BRVRemoteUploadJobService::requeueRunningJobs() {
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

std::string BRVRemoteUploadJobService::textForError(const brv::Error& error) {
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
        requeueTimers_.push_back(brv::dispatch::scheduleOnce(
            clock_, brv::Clock::Seconds(delay), brv::dispatch::mainQueue(), [this] { requeueRunningJobs(); }));
        return;
    }
    BRVUploadJobStore store(database_);
    std::optional<BRVManagedUploadJob> job = fetchJobOrLog(store, jobID);
    if (!job) return;
    job->setError(textForError(error));
    job->setState(kJobStateErrored);
    job->setErrorState(kind);
    brv::Error saveError;
    if (!store.saveJob(*job, &saveError))
        BRVLog("Unable to save updated job %s: %s", jobID.c_str(), saveError.message().c_str());
}

void BRVRemoteUploadJobService::operationUploadedBytes(BRVFileUploadOperation* operation, std::uint64_t uploadedBytes,
                                                       const std::string& file, const std::string& recording) {
    BRVLog("%s: delegate from %p: uploadBytes: %llul ofFile: %s ofRecording: %s", __func__,
           static_cast<void*>(operation), static_cast<unsigned long long>(uploadedBytes), file.c_str(),
           recording.c_str());
    if (operation->isCancelled()) return;  // a late notice of a stopped upload
    BRVUploadJobStore store(database_);
    std::optional<BRVManagedUploadJob> job = fetchJobOrLog(store, recording);
    if (!job) return;
    if (job->state() == kJobStateRestart) job->setState(kJobStateRunning);
    BRVManagedUploadFile* stored = job->fileWithLocalPath(file);
    if (!stored) return;
    stored->setBytesUploaded(uploadedBytes);
    brv::Error error;
    if (!store.saveJob(*job, &error)) BRVLog("Unable to save job %s, %s", recording.c_str(), error.message().c_str());
}

void BRVRemoteUploadJobService::operationClosedFile(BRVFileUploadOperation* operation, const std::string& file,
                                                    const std::string& recording) {
    BRVLog("%s: delegate from %p: closedFile: %s ofRecording: %s", __func__, static_cast<void*>(operation),
           file.c_str(), recording.c_str());
    BRVUploadJobStore store(database_);
    std::optional<BRVManagedUploadJob> job = fetchJobOrLog(store, recording);
    if (!job) return;
    if (BRVManagedUploadFile* stored = job->fileWithLocalPath(file)) stored->setClosed(true);
    const bool allClosed = std::all_of(job->fileList().begin(), job->fileList().end(),
                                       [](const BRVManagedUploadFile& f) { return f.closed(); });
    if (allClosed) {
        BRVLog("Completed upload operation. operation: %p recordingID: %s", static_cast<void*>(operation),
               recording.c_str());
        job->setError(std::nullopt);
        job->setErrorState(kErrorStateNone);
        job->setState(kJobStateCompleted);
    }
    brv::Error error;
    if (!store.saveJob(*job, &error))
        BRVLog("Unable to update job with ID: %s, %s", recording.c_str(), error.message().c_str());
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
    BRVUploadJobStore store(database_);
    std::optional<BRVManagedUploadJob> job = fetchJobOrLog(store, recording);
    if (!job) return;
    job->setRestarting(true);
    brv::Error failure;
    if (!store.saveJob(*job, &failure))
        BRVLog("Unable to save updated job %s: %s", recording.c_str(), failure.message().c_str());
}

void BRVRemoteUploadJobService::fileUploadOperationCompleted(BRVFileUploadOperation* operation,
                                                             const std::string& recording) {
    std::lock_guard lock(mutex_);
    // A cancelled operation that ends after its successor was registered
    // leaves the successor's entry alone.
    const auto entry = operations_.find(recording);
    if (entry != operations_.end() && entry->second.get() == operation) operations_.erase(entry);
}

}  // namespace liftwell
