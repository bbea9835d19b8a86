#pragma once

// Turns stored upload jobs into running uploads and writes their progress and
// outcome back into the job store: one upload operation per job, at most five
// at once; failures that are only a cancelled request or a network that is
// down postpone the job, every other failure ends it errored.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Groundwork/BRVRetryController.h"
#include "base/Clock.h"
#include "dispatch/WorkerPool.h"
#include "recorder/Liftwell/Server/BRVFileUploadOperation.h"
#include "recorder/Liftwell/Server/BRVUploadJobStore.h"

namespace liftwell {

// What the HTTP API asks of the job service.
class BRVUploadJobService {
public:
    virtual ~BRVUploadJobService() = default;
    virtual bool uploadJobWithID(const std::string& jobID, brv::Error* error) = 0;
    virtual void cancelJobWithJobID(const std::string& jobID) = 0;
    virtual bool restartUploadForJobWithJobID(const std::string& jobID, brv::Error* error) = 0;
};

// Lives on the main queue, its owner: the API hands its requests over to it
// there, and the operations' notices arrive there.
class BRVRemoteUploadJobService final : public BRVUploadJobService, public BRVFileUploadOperationDelegate {
public:
    static constexpr unsigned kMaxConcurrentOperations = 5;
    static constexpr const char* kMissingUploadFileText = "Cannot find upload file";
    // Progress the store could not take (a full disk) is kept and saved
    // again after this.
    static constexpr double kSaveAgainSeconds = 10.0;

    using ServiceFactory = std::function<std::unique_ptr<BRVUploadService>(const std::string& endpoint)>;
    struct Options {
        BRVUploadServiceOptions serviceOptions;
        ServiceFactory serviceFactory;  // BRVUploadServiceWithVerify when unset
        double pollingInterval = 60.0;
        unsigned maxUploadRetries = 5;
        unsigned maxCloseRetries = 5;
    };

    // Re-queues every job stored as running. Every pause, poll and re-queue
    // waits on `clock`.
    BRVRemoteUploadJobService(BRVJobDatabase& database, brv::Clock& clock, Options options);
    ~BRVRemoteUploadJobService() override;

    bool uploadJobWithID(const std::string& jobID, brv::Error* error) override;
    void cancelJobWithJobID(const std::string& jobID) override;
    bool restartUploadForJobWithJobID(const std::string& jobID, brv::Error* error) override;
    void requeueRunningJobs();
    // Stops every upload at once, for a process that ends now.
    void cancelAll();

    static std::string textForError(const brv::Error& error);

    // How many jobs have an operation registered.
    std::size_t registeredOperations() const;
    // Re-queue timers held; each is let go once it has fired.
    std::size_t keptRequeueTimers() const { return requeueTimers_.size(); }
    // Jobs whose progress waits to be saved again.
    std::size_t jobsWithUnsavedProgress() const;
    groundwork::BRVRetryController& retryController() { return *retryController_; }

    void operationUploadedBytes(BRVFileUploadOperation* operation, std::uint64_t uploadedBytes, const std::string& file,
                                const std::string& recording) override;
    void operationFailedToUploadBytesAtOffset(BRVFileUploadOperation* operation, std::uint64_t offset,
                                              const std::string& file, const std::string& recording,
                                              const brv::Error& error) override;
    void operationClosedFile(BRVFileUploadOperation* operation, const std::string& file,
                             const std::string& recording) override;
    void operationFailedToCloseFile(BRVFileUploadOperation* operation, const std::string& file,
                                    const std::string& recording, const brv::Error& error) override;
    void operationFailedToInitializeUploadOfFile(BRVFileUploadOperation* operation,
                                                 const std::optional<std::string>& file, const std::string& recording,
                                                 const brv::Error& error) override;
    void fileUploadOperationCompleted(BRVFileUploadOperation* operation, const std::string& recording) override;
    void operationRestartedUploadOfFile(BRVFileUploadOperation* operation, const std::string& file,
                                        const std::string& recording, const brv::Error& error) override;
    void operationFailedToVerifyFile(BRVFileUploadOperation* operation, const std::string& file,
                                     const std::string& recording, const brv::Error& error) override;

private:
    struct UnsavedProgress;

    std::shared_ptr<BRVFileUploadOperation> enqueueOperationForJob(BRVManagedUploadJob& job, brv::Error* error,
                                                                   BRVUploadJobStore& store);
    void startWaitingOperations();
    void handleFailureForRecording(BRVFileUploadOperation* operation, const std::string& jobID,
                                   BRVUploadJobErrorState kind, const brv::Error& error);
    void requeueLater(double delay);
    UnsavedProgress& unsavedProgressOf(const std::string& jobID);
    void saveProgress(const std::string& jobID);

    BRVJobDatabase& database_;
    Options options_;
    brv::Clock& clock_;
    std::shared_ptr<groundwork::BRVRetryController> retryController_;
    BRVCallbackQueue noticeQueue_;

    std::map<std::string, std::shared_ptr<BRVFileUploadOperation>> operations_;
    // Operations not yet started, in the order they came, and those under
    // way: what a pause, a delete or the end of the service must stop.
    std::deque<std::shared_ptr<BRVFileUploadOperation>> waiting_;
    std::set<std::shared_ptr<BRVFileUploadOperation>> running_;
    std::vector<std::unique_ptr<brv::Timer>> requeueTimers_;
    std::map<std::string, UnsavedProgress> unsaved_;
    // Notices still queued when the service goes are dropped through it.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::unique_ptr<brv::dispatch::WorkerPool> pool_;
};

}  // namespace liftwell
