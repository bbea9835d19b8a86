#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "BRVRetryController.h"
#include "FinalizeRecordingOperationDelegate.h"
#include "base/Clock.h"

namespace brivaro {
class RecorderService;
}

namespace recorder {

class UploadOperationQueue;

// Makes the server know one recording before its upload: creates a session
// for it when it has none, waits for the delegate to hand back the manifest
// rebuilt with that session, then finalizes the recording with the manifest,
// trying up to six times with growing pauses. It runs once, on a thread of
// the upload operation queue; every report reaches the delegate on the main
// thread, in the order sent, the completed report last.
class FinalizeRecordingOperation final : public FinalizeRecordingOperationHandle,
                                         public std::enable_shared_from_this<FinalizeRecordingOperation> {
public:
    // A new recorder service for the run (a blocking client of its own).
    using ServiceFactory = std::function<std::unique_ptr<brivaro::RecorderService>(const std::string& serverName)>;

    struct Options {
        // Times the manifest wait, the retry pauses and the server calls;
        // the system clock when null.
        brv::Clock* clock = nullptr;
        // By default a service for the server name that accepts only trusted
        // certificates and sends from the application's shared cookie storage.
        ServiceFactory service;
        // The retry pauses' jitter (the process's generator when empty).
        groundwork::BRVRetryController::RandomSource random;
    };

    // How long each of the at most six waits for the manifest lasts.
    static constexpr double kManifestWaitSeconds = 30.0;
    static constexpr int kManifestChecks = 7;
    static constexpr long kSessionErrorCode = 81;
    static constexpr long kFinalizeErrorCode = 82;

    static std::shared_ptr<FinalizeRecordingOperation> initWithManifest(const FinalizeRecordingRequest& request,
                                                                        Options options);
    // Makes the operation for `request`, reporting to `delegate`, and adds it
    // to `queue`: what the application's UploadClientServices does when an
    // upload client asks for a finalize operation.
    static std::shared_ptr<FinalizeRecordingOperation> startOnQueue(const FinalizeRecordingRequest& request,
                                                                    FinalizeRecordingOperationDelegate& delegate,
                                                                    UploadOperationQueue& queue, Options options);

    ~FinalizeRecordingOperation() override;
    FinalizeRecordingOperation(const FinalizeRecordingOperation&) = delete;
    FinalizeRecordingOperation& operator=(const FinalizeRecordingOperation&) = delete;

    // Main thread. Reports already on their way to a delegate that is
    // cleared meanwhile are dropped.
    void setDelegate(FinalizeRecordingOperationDelegate* delegate) { delegate_.store(delegate); }
    void clearDelegate() override { delegate_.store(nullptr); }
    FinalizeRecordingOperationDelegate* delegate() const { return delegate_.load(); }

    // Any thread; setting it wakes a run waiting for it.
    void setManifest(const std::string& manifest) override;
    std::optional<std::string> manifest() const;

    void cancel() { cancelled_.store(true); }
    bool isCancelled() const { return cancelled_.load(); }

    const FinalizeRecordingRequest& request() const { return request_; }

    // The run, blocking the calling thread (never the main thread).
    void main();

    // The steps of the run, open to tests.
    std::unique_ptr<brivaro::RecorderService> service();
    bool addSessionWithService(brivaro::RecorderService& service);
    void finalizeRecordingWithService(brivaro::RecorderService& service);

private:
    FinalizeRecordingOperation(const FinalizeRecordingRequest& request, Options options);

    // Each queues its report for the main thread.
    void addedSessionWithId(const std::optional<std::string>& sessionId, const std::optional<std::string>& deliveryId);
    void failedToAddSession(const brv::Error& error);
    void finalizedRecording();
    void failedToFinalizeRecording(const brv::Error& error);
    void completed();
    void send(const char* sender, std::function<void(FinalizeRecordingOperationDelegate&)> report);

    const FinalizeRecordingRequest request_;
    brv::Clock& clock_;
    ServiceFactory serviceFactory_;
    groundwork::BRVRetryController retryController_;
    std::atomic<FinalizeRecordingOperationDelegate*> delegate_{nullptr};
    std::atomic<bool> cancelled_{false};

    mutable std::mutex manifestMutex_;
    std::condition_variable manifestCondition_;
    std::optional<std::string> manifest_;
};

}  // namespace recorder
