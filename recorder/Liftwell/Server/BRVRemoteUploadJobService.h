#pragma once

// Turns stored upload jobs into running uploads and writes their progress and
// outcome back into the job store: one upload operation per job, at most five
// at once; failures that are only a cancelled request or a network that is
// down postpone the job, every other failure ends it errored.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "BRVFileUploadOperation.h"
#include "BRVRetryController.h"
#include "BRVUploadJobStore.h"
#include "base/Clock.h"
#include "dispatch/WorkerPool.h"

namespace liftwell {

// What the HTTP API asks of the job service.
class BRVUploadJobService {
public:
    virtual ~BRVUploadJobService() = default;
    virtual bool uploadJobWithID(const std::string& jobID, brv::Error* error) = 0;
    virtual void cancelJobWithJobID(const std::string& jobID) = 0;
    virtual bool restartUploadForJobWithJobID(const std::string& jobID, brv::Error* error) = 0;
};

class BRVRemoteUploadJobService final : public BRVUploadJobService, public BRVFileUploadOperationDelegate {
public:
    static constexpr unsigned kMaxConcurrentOperations = 5;
    static constexpr const char* kMissingUploadFileText = "Cannot find upload file";

    using ServiceFactory = std::function<std::unique_ptr<BRVUploadService>(const std::string& endpoint)>;
    struct Options {
        brv::Clock* clock = nullptr;  // the system clock when unset
        BRVUploadServiceOptions serviceOptions;
        ServiceFactory serviceFactory;  // BRVUploadServiceWithVerify when unset
        double pollingInterval = 60.0;
        unsigned maxUploadRetries = 5;
        unsigned maxCloseRetries = 5;
        BRVCallbackQueue noticeQueue;  // the main queue when unset
    };

    // Re-queues every job stored as running.
    BRVRemoteUploadJobService(BRVJobDatabase& database, Options options);
    ~BRVRemoteUploadJobService() override;

    bool uploadJobWithID(const std::string& jobID, brv::Error* error) override;
    void cancelJobWithJobID(const std::string& jobID) override;
    bool restartUploadForJobWithJobID(const std::string& jobID, brv::Error* error) override;
    void requeueRunningJobs();

    static std::string textForError(const brv::Error& error);

    // How many jobs have an operation registered.
    std::size_t registeredOperations() const;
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
    std::shared_ptr<BRVFileUploadOperation> enqueueOperationForJob(BRVManagedUploadJob& job, brv::Error* error,
                                                                   BRVUploadJobStore& store);
    void handleFailureForRecording(BRVFileUploadOperation* operation, const std::string& jobID,
                                   BRVUploadJobErrorState kind, const brv::Error& error);
    void run(const std::shared_ptr<BRVFileUploadOperation>& operation);

    BRVJobDatabase& database_;
    Options options_;
    brv::Clock& clock_;
    std::shared_ptr<groundwork::BRVRetryController> retryController_;

    // The API's threads and the pool's both reach these.
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<BRVFileUploadOperation>> operations_;
    // Handed to the pool and not yet returned from it, waiting or running:
    // what a pause, a delete or the end of the service must stop.
    std::set<std::shared_ptr<BRVFileUploadOperation>> submitted_;

    std::vector<std::unique_ptr<brv::Timer>> requeueTimers_;  // main thread only
    // Notices still queued when the service goes are dropped through it.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::unique_ptr<brv::dispatch::WorkerPool> pool_;
};

}  // namespace liftwell
