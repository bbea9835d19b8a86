#include "FinalizeRecordingOperation.h"

#include <exception>

#include "BRVLog.h"
#include "BrivaroSoapException.h"
#include "RecorderService.h"
#include "ServerRecordAdapters.h"
#include "UploadOperationQueue.h"
#include "base/Bundle.h"
#include "dispatch/Dispatch.h"

namespace recorder {

using groundwork::BRVLog;

namespace {

struct OperationTexts {
    std::string sessionError;
    std::string sessionErrorReason;
    std::string manifestTimeout;
    std::string finalizeError;
    std::string finalizeErrorReason;
    static const OperationTexts& shared() {
        static const OperationTexts texts{
            brv::Bundle::main().localizedString("Failed to create session"),
            brv::Bundle::main().localizedString("Server reported an error in AddSession"),
            brv::Bundle::main().localizedString("Timed out waiting for new recording manifest."),
            brv::Bundle::main().localizedString("Failed to finalize"),
            brv::Bundle::main().localizedString("Server reported an error in FinalizeRecording"),
        };
        return texts;
    }
};

// The failure and what it carries, as the log lines print them.
std::string describeFailure(const groundwork::BrivaroSoapException& failure) {
    return failure.reason() + " " + (failure.error() ? failure.error()->message() : std::string("(null)"));
}

}  // namespace

std::shared_ptr<FinalizeRecordingOperation> FinalizeRecordingOperation::initWithManifest(
    const FinalizeRecordingRequest& request, Options options) {
    return std::shared_ptr<FinalizeRecordingOperation>(new FinalizeRecordingOperation(request, std::move(options)));
}

std::shared_ptr<FinalizeRecordingOperation> FinalizeRecordingOperation::startOnQueue(
    const FinalizeRecordingRequest& request, FinalizeRecordingOperationDelegate& delegate, UploadOperationQueue& queue,
    Options options) {
    auto operation = initWithManifest(request, std::move(options));
    operation->setDelegate(&delegate);
    queue.addOperation([operation] { operation->main(); });
    return operation;
}

FinalizeRecordingOperation::FinalizeRecordingOperation(const FinalizeRecordingRequest& request, Options options)
    : request_(request),
      clock_(options.clock ? *options.clock : brv::Clock::system()),
      serviceFactory_(std::move(options.service)),
      retryController_(true, false, clock_, std::move(options.random)),
      manifest_(request.manifest) {
    OperationTexts::shared();
}

FinalizeRecordingOperation::~FinalizeRecordingOperation() = default;

void FinalizeRecordingOperation::setManifest(const std::string& manifest) {
    {
        std::lock_guard<std::mutex> lock(manifestMutex_);
        manifest_ = manifest;
    }
    manifestCondition_.notify_all();
}

std::optional<std::string> FinalizeRecordingOperation::manifest() const {
    std::lock_guard<std::mutex> lock(manifestMutex_);
    return manifest_;
}

std::unique_ptr<brivaro::RecorderService> FinalizeRecordingOperation::service() {
    const std::string server = request_.serverName.value_or("");
    if (serviceFactory_) return serviceFactory_(server);
    brivaro::RecorderService::Options options;
    options.clock = &clock_;
    return std::make_unique<brivaro::RecorderService>(server, false, options);
}

void FinalizeRecordingOperation::main() {
    if (isCancelled()) {
        BRVLog("%s operation cancelled before it started", "-[FinalizeRecordingOperation main]");
    } else {
        BRVLog("%s entering", "-[FinalizeRecordingOperation main]");
        std::unique_ptr<brivaro::RecorderService> recorderService = service();
        if (addSessionWithService(*recorderService)) finalizeRecordingWithService(*recorderService);
        BRVLog("%s exiting", "-[FinalizeRecordingOperation main]");
    }
    completed();
}

bool FinalizeRecordingOperation::addSessionWithService(brivaro::RecorderService& service) {
    std::optional<std::string> sessionId;
    std::optional<std::string> deliveryId;
    if (request_.shouldAddSession) {
        const std::string name = request_.sessionName.value_or("");
        BRVLog("Adding a new session with name %s", name.c_str());
        std::optional<AddedSessionIds> added;
        try {
            added = addedSessionIdsFromSession(service.addSession(request_.folderId.value_or(""), name, false));
        } catch (const groundwork::BrivaroSoapException& failure) {
            BRVLog("Exception while adding session: %s", describeFailure(failure).c_str());
        } catch (const std::exception& failure) {
            BRVLog("Exception while adding session: %s", failure.what());
        }
        if (!added) {
            const OperationTexts& texts = OperationTexts::shared();
            failedToAddSession(brv::Error("Brivaro", kSessionErrorCode, texts.sessionError, texts.sessionErrorReason));
            cancel();
            return false;
        }
        sessionId = added->sessionId;
        deliveryId = added->deliveryId;
    }

    {
        std::lock_guard<std::mutex> lock(manifestMutex_);
        manifest_.reset();
    }
    addedSessionWithId(sessionId, deliveryId);
    BRVLog("Waiting for new manifest from the delegate");
    {
        std::unique_lock<std::mutex> lock(manifestMutex_);
        for (int check = 1; check <= kManifestChecks; ++check) {
            if (manifest_ || check == kManifestChecks) break;
            clock_.waitFor(lock, manifestCondition_, brv::Clock::Seconds(kManifestWaitSeconds),
                           [this] { return manifest_.has_value(); });
        }
        if (!manifest_) {
            BRVLog("Delegate did not update us with a new manifest for session %s.  Timed out waiting.",
                   sessionId.value_or("").c_str());
            // The run ends here with a failure the delegate hears, as any
            // other failure to finalize; the completed report follows.
            const OperationTexts& texts = OperationTexts::shared();
            BRVLog("%s", texts.manifestTimeout.c_str());
            failedToFinalizeRecording(
                brv::Error("Brivaro", kFinalizeErrorCode, texts.finalizeError, texts.manifestTimeout));
            cancel();
            return false;
        }
    }
    BRVLog("Obtained new manifest");
    if (isCancelled()) {
        BRVLog("%s operation cancelled while trying to create a session on the server",
               "-[FinalizeRecordingOperation addSessionWithService:]");
        return false;
    }
    return true;
}

void FinalizeRecordingOperation::finalizeRecordingWithService(brivaro::RecorderService& service) {
    retryController_.retryCallNamed(
        "FinalizeRecording",
        [&] {
            try {
                return service.finalizeRecording(manifest().value_or(""));
            } catch (const groundwork::BrivaroSoapException& failure) {
                BRVLog("Exception finalizing recording: %s", describeFailure(failure).c_str());
                return false;
            } catch (const std::exception& failure) {
                BRVLog("Exception finalizing recording: %s", failure.what());
                return false;
            }
        },
        [&](bool finalized) {
            if (finalized) {
                BRVLog("Finalize success");
                finalizedRecording();
                return;
            }
            const OperationTexts& texts = OperationTexts::shared();
            failedToFinalizeRecording(
                brv::Error("Brivaro", kFinalizeErrorCode, texts.finalizeError, texts.finalizeErrorReason));
            cancel();
        });
}

// --- Reports ---

void FinalizeRecordingOperation::send(const char* sender,
                                      std::function<void(FinalizeRecordingOperationDelegate&)> report) {
    if (!delegate()) {
        BRVLog("%s no delegate", sender);
        return;
    }
    // The main queue keeps the order of posting, so the reports of one run
    // arrive in the order sent.
    brv::dispatch::mainQueue().async([self = shared_from_this(), report = std::move(report)] {
        if (FinalizeRecordingOperationDelegate* delegate = self->delegate()) report(*delegate);
    });
}

void FinalizeRecordingOperation::addedSessionWithId(const std::optional<std::string>& sessionId,
                                                    const std::optional<std::string>& deliveryId) {
    send("-[FinalizeRecordingOperation addedSessionWithId:withDeliveryId:forRecording:]",
         [this, sessionId, deliveryId](FinalizeRecordingOperationDelegate& delegate) {
             delegate.operationAddedSession(*this, sessionId, deliveryId, request_.recordingId);
         });
}

void FinalizeRecordingOperation::failedToAddSession(const brv::Error& error) {
    send("-[FinalizeRecordingOperation failedToAddSessionforRecording:withError:]",
         [this, error](FinalizeRecordingOperationDelegate& delegate) {
             delegate.operationFailedToAddSession(*this, request_.recordingId, error);
         });
}

void FinalizeRecordingOperation::finalizedRecording() {
    send("-[FinalizeRecordingOperation finalizedRecording:]", [this](FinalizeRecordingOperationDelegate& delegate) {
        delegate.operationFinalizedRecording(*this, request_.recordingId);
    });
}

void FinalizeRecordingOperation::failedToFinalizeRecording(const brv::Error& error) {
    send("-[FinalizeRecordingOperation failedToFinalizedRecording:withError:]",
         [this, error](FinalizeRecordingOperationDelegate& delegate) {
             delegate.operationFailedToFinalizeRecording(*this, request_.recordingId, error);
         });
}

void FinalizeRecordingOperation::completed() {
    send("-[FinalizeRecordingOperation completedForRecordingId:]",
         [this](FinalizeRecordingOperationDelegate& delegate) {
             delegate.finalizeRecordingOerationCompleted(*this, request_.recordingId);
         });
}

}  // namespace recorder
