#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Groundwork/BRVRetryBackoff.h"
#include "base/Clock.h"
#include "dispatch/StateMachine.h"
#include "recorder/Library/FinalizeRecordingOperationDelegate.h"

namespace brivaro {
class RecorderService;
}

namespace recorder {

class UploadOperationQueue;

// Makes the server know one recording before its upload: creates a session
// for it when it has none, waits for the delegate to hand back the manifest
// rebuilt with that session, then finalizes the recording with the manifest,
// trying up to six times with growing pauses. It runs once.
//
// A machine on the main queue: its state, its delegate and its manifest
// belong there, and every report reaches the delegate there, in a later
// turn, in the order sent, the completed report last. The server calls block,
// so they run on the upload operation queue and their outcomes come back as
// events; the manifest wait and the pauses are timers on its clock.
class FinalizeRecordingOperation final : public FinalizeRecordingOperationHandle,
                                         public std::enable_shared_from_this<FinalizeRecordingOperation> {
public:
    // A new recorder service for the run (a blocking client of its own).
    using ServiceFactory = std::function<std::unique_ptr<brivaro::RecorderService>(const std::string& serverName)>;

    struct Options {
        // Required once the run calls the server: a service for the server
        // name that sends from the signed-in application's cookie jar.
        ServiceFactory service;
        // The retry pauses' jitter (the process's generator when empty).
        groundwork::BRVRetryBackoff::RandomSource random;
    };

    // The manifest wait lasts kManifestChecks - 1 times this long.
    static constexpr double kManifestWaitSeconds = 30.0;
    static constexpr int kManifestChecks = 7;
    static constexpr long kSessionErrorCode = 81;
    static constexpr long kFinalizeErrorCode = 82;

    enum class Kind { ready, addingSession, waitingForManifest, finalizing, waitingToRetry, completed };

    struct Event {
        enum class Kind { start, sessionAdded, sessionFailed, manifestArrived, manifestTimedOut, answered, retry };
        Kind kind;
        // sessionAdded: the ids the server gave, none without a new session.
        std::optional<std::string> sessionId;
        std::optional<std::string> deliveryId;
        // answered: whether the server finalized the recording.
        bool finalized = false;
    };

    // `clock` times the manifest wait, the retry pauses and the server calls.
    static std::shared_ptr<FinalizeRecordingOperation> initWithManifest(const FinalizeRecordingRequest& request,
                                                                        brv::Clock& clock, Options options = {});
    // Makes the operation for `request`, reporting to `delegate`, and starts
    // it on `queue`: what the application's UploadClientServices does when
    // an upload client asks for a finalize operation. Main thread.
    static std::shared_ptr<FinalizeRecordingOperation> startOnQueue(const FinalizeRecordingRequest& request,
                                                                    FinalizeRecordingOperationDelegate& delegate,
                                                                    UploadOperationQueue& queue, brv::Clock& clock,
                                                                    Options options = {});

    ~FinalizeRecordingOperation() override;
    FinalizeRecordingOperation(const FinalizeRecordingOperation&) = delete;
    FinalizeRecordingOperation& operator=(const FinalizeRecordingOperation&) = delete;

    // All below: main thread.

    // Reports already on their way to a delegate that is cleared meanwhile
    // are dropped.
    void setDelegate(FinalizeRecordingOperationDelegate* delegate);
    void clearDelegate() override;
    FinalizeRecordingOperationDelegate* delegate() const;

    // Setting it ends a wait for it.
    void setManifest(const std::string& manifest) override;
    std::optional<std::string> manifest() const;

    // Before the run starts: it ends at once, with only the completed report.
    void cancel();
    bool isCancelled() const;

    const FinalizeRecordingRequest& request() const { return request_; }
    Kind state() const;

    // Starts the run; its server calls go to `queue`, which must outlive it.
    void start(UploadOperationQueue& queue);

private:
    FinalizeRecordingOperation(const FinalizeRecordingRequest& request, brv::Clock& clock, Options options);

    void handleEvent(const Event& event);
    void handleStart();
    void handleAnswered(bool finalized);
    void ignore(const Event& event) const;
    void transition(Kind to);
    void enterWaitingForManifest();
    enum class Failure { session, finalize };
    void failRun(Failure failure, long code, const std::string& description, const std::string& reason);
    void post(Event event);

    // The blocking server calls, on the upload operation queue; their
    // outcomes come back as events.
    std::shared_ptr<brivaro::RecorderService> service();
    void addSession();
    void finalize();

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
    UploadOperationQueue* queue_ = nullptr;
    std::shared_ptr<brivaro::RecorderService> service_;
    groundwork::BRVRetryBackoff backoff_;
    Kind state_ = Kind::ready;
    bool entered_ = false;
    std::optional<std::string> addedSessionId_;
    FinalizeRecordingOperationDelegate* delegate_ = nullptr;
    bool cancelled_ = false;
    std::optional<std::string> manifest_;
    std::unique_ptr<brv::Timer> manifestTimer_;
    brv::dispatch::machine::RetryTimer retryTimer_;
};

}  // namespace recorder
