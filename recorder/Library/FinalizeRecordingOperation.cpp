/*
 * Takes one recording through finalizing as a state machine on the main queue: ready,
 * addingSession if the request asks for one, waitingForManifest, finalizing and completed, with
 * waitingToRetry between failed attempts. The start call, a new manifest, the timers and the
 * server outcomes all become events; handleEvent checks them against the current state, and
 * transition does the work of entering the next one. Server calls block, so they run on the upload
 * queue with their inputs captured and send their outcome back through deliver. The delegate has
 * to be set before start, because a report sent without one is dropped.
 */
#include "recorder/Library/FinalizeRecordingOperation.h"

#include <exception>

#include "Groundwork/BRVAssert.h"
#include "Groundwork/BRVLog.h"
#include "Groundwork/BRVRetryController.h"
#include "Groundwork/SOAP/BrivaroSoapException.h"
#include "base/Bundle.h"
#include "dispatch/Dispatch.h"
#include "dispatch/MainThread.h"
#include "recorder/Library/BRVMachineLogger.h"
#include "recorder/Library/ServerRecordAdapters.h"
#include "recorder/Library/UploadOperationQueue.h"
#include "recorder/Services/RecorderService.h"

namespace recorder {

namespace machine = ::brv::dispatch::machine;

using groundwork::BRVLog;
using Kind = FinalizeRecordingOperation::Kind;
using EventKind = FinalizeRecordingOperation::Event::Kind;

namespace {

// The operation's names, in one place.
constexpr auto kNames = machine::names<Kind, 6, EventKind, 7>("FinalizeRecordingOperation.State",
                                                              {{Kind::ready, "ready"},
                                                               {Kind::addingSession, "addingSession"},
                                                               {Kind::waitingForManifest, "waitingForManifest"},
                                                               {Kind::finalizing, "finalizing"},
                                                               {Kind::waitingToRetry, "waitingToRetry"},
                                                               {Kind::completed, "completed"}},
                                                              {{EventKind::start, "start"},
                                                               {EventKind::sessionAdded, "sessionAdded"},
                                                               {EventKind::sessionFailed, "sessionFailed"},
                                                               {EventKind::manifestArrived, "manifestArrived"},
                                                               {EventKind::manifestTimedOut, "manifestTimedOut"},
                                                               {EventKind::answered, "answered"},
                                                               {EventKind::retry, "retry"}});

constexpr const char* kRunName = "-[FinalizeRecordingOperation main]";

// Localized texts for the errors a run reports. They are looked up together on first use and kept
// for the life of the process.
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
    // A failure need not carry an error; "(null)" then stands for its message, so the log line can
    // be built either way.
    return failure.reason() + " " + (failure.error() ? failure.error()->message() : std::string("(null)"));
}

// The ids stay empty and finalized stays false until the caller fills them in, so an answer that
// is never set counts as a failure.
FinalizeRecordingOperation::Event eventOf(EventKind kind) { return FinalizeRecordingOperation::Event{kind, {}, {}}; }

// Hands a server call's outcome to the operation on the main queue, with the
// run's last reference, so that the operation never ends on a worker.
void deliver(std::shared_ptr<FinalizeRecordingOperation> operation, FinalizeRecordingOperation::Event event,
             void (FinalizeRecordingOperation::*handle)(const FinalizeRecordingOperation::Event&)) {
    // The handler comes in as a pointer because handleEvent is private: the members that call
    // deliver may name it, this free function may not. The queued block owns the operation until
    // the handler has returned.
    brv::dispatch::mainQueue().async(
        [operation = std::move(operation), event = std::move(event), handle] { ((*operation).*handle)(event); });
}

}  // namespace

std::shared_ptr<FinalizeRecordingOperation> FinalizeRecordingOperation::initWithManifest(
    const FinalizeRecordingRequest& request, brv::Clock& clock, Options options) {
    // make_shared cannot reach the private constructor, hence the plain new. A shared_ptr has to
    // own the object from the beginning, since the server calls and the reports use
    // shared_from_this.
    return std::shared_ptr<FinalizeRecordingOperation>(
        new FinalizeRecordingOperation(request, clock, std::move(options)));
}

// Sets the delegate before starting, so that the first report has somewhere to go. Reports are
// queued by send, so a caller on the main thread can store the returned pointer before the first
// one arrives.
std::shared_ptr<FinalizeRecordingOperation> FinalizeRecordingOperation::startOnQueue(
    const FinalizeRecordingRequest& request, FinalizeRecordingOperationDelegate& delegate, UploadOperationQueue& queue,
    brv::Clock& clock, Options options) {
    auto operation = initWithManifest(request, clock, std::move(options));
    operation->setDelegate(&delegate);
    operation->start(queue);
    return operation;
}

FinalizeRecordingOperation::FinalizeRecordingOperation(const FinalizeRecordingRequest& request, brv::Clock& clock,
                                                       Options options)
    : request_(request),
      clock_(clock),
      serviceFactory_(std::move(options.service)),
      backoff_("FinalizeRecording", groundwork::BRVRetryController::kDefaultMaxRetries, true, false,
               std::move(options.random)),
      manifest_(request.manifest) {
    // Loads the shared texts now, so that the lookups are done before the run needs them. Later
    // operations find them ready.
    OperationTexts::shared();
}

FinalizeRecordingOperation::~FinalizeRecordingOperation() = default;

void FinalizeRecordingOperation::setDelegate(FinalizeRecordingOperationDelegate* delegate) {
    BRV_CHECK_ON_MAIN_QUEUE();
    delegate_ = delegate;
}

void FinalizeRecordingOperation::clearDelegate() {
    BRV_CHECK_ON_MAIN_QUEUE();
    delegate_ = nullptr;
}

FinalizeRecordingOperationDelegate* FinalizeRecordingOperation::delegate() const {
    BRV_CHECK_ON_MAIN_QUEUE();
    return delegate_;
}

// Stores the manifest before posting, so that the event finds it in place. Since finalize reads
// manifest_ anew for each attempt, a manifest set during a retry pause is the one the next attempt
// sends.
void FinalizeRecordingOperation::setManifest(const std::string& manifest) {
    BRV_CHECK_ON_MAIN_QUEUE();
    manifest_ = manifest;
    post(eventOf(EventKind::manifestArrived));
}

std::optional<std::string> FinalizeRecordingOperation::manifest() const {
    BRV_CHECK_ON_MAIN_QUEUE();
    return manifest_;
}

// Raises a flag that the machine reads at two points: when it handles the start event and when a
// manifest ends the wait. A server call in progress, a retry pause and the attempts after it go on
// regardless.
void FinalizeRecordingOperation::cancel() {
    BRV_CHECK_ON_MAIN_QUEUE();
    cancelled_ = true;
}

// Also true after a failed run, because failRun sets the same flag.
bool FinalizeRecordingOperation::isCancelled() const {
    BRV_CHECK_ON_MAIN_QUEUE();
    return cancelled_;
}

FinalizeRecordingOperation::Kind FinalizeRecordingOperation::state() const {
    BRV_CHECK_ON_MAIN_QUEUE();
    return state_;
}

void FinalizeRecordingOperation::start(UploadOperationQueue& queue) {
    BRV_CHECK_ON_MAIN_QUEUE();
    // addSession and finalize use queue_ without checking it, so it is set before the event that
    // leads to them is posted.
    queue_ = &queue;
    post(eventOf(EventKind::start));
}

void FinalizeRecordingOperation::post(Event event) {
    brv::dispatch::postToMain(*this, &FinalizeRecordingOperation::handleEvent, std::move(event));
}

// ---------------------------------------------------------------------------
// The state machine

void FinalizeRecordingOperation::handleEvent(const Event& event) {
    BRV_CHECK_ON_MAIN_QUEUE();
    const std::string subject = "[Finalize Recording Operation, recording: " + request_.recordingId + "]";
    machine::logHandling(BRVMachineLogger{}, subject, kNames.name(event.kind));
    const OperationTexts& texts = OperationTexts::shared();
    // Most cases first check the state they belong to, because an event can arrive after the run
    // has moved on. For example, a manifestTimedOut handled when the new manifest has already led
    // to finalizing is logged by ignore and changes nothing.
    switch (event.kind) {
    case EventKind::start:
        if (state_ != Kind::ready) return ignore(event);
        return handleStart();
    case EventKind::sessionAdded:
        if (state_ != Kind::addingSession) return ignore(event);
        // The report is merely queued here, so the transition below clears the old manifest before
        // the delegate can answer with setManifest. If the delegate were called at once, its new
        // manifest would be wiped.
        addedSessionWithId(event.sessionId, event.deliveryId);
        addedSessionId_ = event.sessionId;
        return transition(Kind::waitingForManifest);
    case EventKind::sessionFailed:
        if (state_ != Kind::addingSession) return ignore(event);
        // A session that could not be added is not tried again; the backoff covers finalizing
        // alone.
        return failRun(Failure::session, kSessionErrorCode, texts.sessionError, texts.sessionErrorReason);
    case EventKind::manifestArrived:
        // The manifest is kept whatever the state; only a wait for it moves on.
        if (state_ != Kind::waitingForManifest) return;
        BRVLog("Obtained new manifest");
        // The last point at which a cancel stops the run, since finalizing begins after it. The
        // delegate then gets the completion without an error.
        if (cancelled_) {
            BRVLog("%s operation cancelled while trying to create a session on the server",
                   "-[FinalizeRecordingOperation addSessionWithService:]");
            return transition(Kind::completed);
        }
        // Starts the backoff before the first finalize call, because handleAnswered asks it for a
        // pause as soon as that call fails.
        backoff_.firstAttempt();
        return transition(Kind::finalizing);
    case EventKind::manifestTimedOut:
        if (state_ != Kind::waitingForManifest) return ignore(event);
        BRVLog("Delegate did not update us with a new manifest for session %s.  Timed out waiting.",
               addedSessionId_.value_or("").c_str());
        BRVLog("%s", texts.manifestTimeout.c_str());
        // A timeout counts as a finalize failure with code 82 and the timeout text as its reason,
        // although this run has not yet asked the server to finalize.
        return failRun(Failure::finalize, kFinalizeErrorCode, texts.finalizeError, texts.manifestTimeout);
    case EventKind::answered:
        if (state_ != Kind::finalizing) return ignore(event);
        return handleAnswered(event.finalized);
    case EventKind::retry:
        if (state_ != Kind::waitingToRetry) return ignore(event);
        backoff_.nextAttempt();
        return transition(Kind::finalizing);
    }
}

void FinalizeRecordingOperation::ignore(const Event& event) const {
    BRVLog("Ignoring event '%s' when in state '%s'", kNames.name(event.kind), kNames.name(state_));
}

void FinalizeRecordingOperation::handleStart() {
    // Checked before service() is called, so a run cancelled this early creates no service and
    // needs no factory.
    if (cancelled_) {
        BRVLog("%s operation cancelled before it started", kRunName);
        return transition(Kind::completed);
    }
    BRVLog("%s entering", kRunName);
    // Lets transition log the exiting line just for runs that logged the entering one; a run
    // cancelled above logs neither.
    entered_ = true;
    service_ = service();
    if (request_.shouldAddSession) return transition(Kind::addingSession);
    // With no session to add, the report still goes out, without ids, because it is what prompts
    // the delegate to rebuild the manifest. Without it the wait below would run to its timeout.
    addedSessionWithId(std::nullopt, std::nullopt);
    transition(Kind::waitingForManifest);
}

// Ends the run on success; otherwise it asks backoff_ for a pause and retries until none is
// granted. A false from the server and an exception during the call look the same here.
void FinalizeRecordingOperation::handleAnswered(bool finalized) {
    if (finalized) {
        BRVLog("Finalize success");
        // Queued ahead of the completion that transition sends, so the delegate can record the
        // success before it hears that the run is over.
        finalizedRecording();
        return transition(Kind::completed);
    }
    double pause = 0;
    if (!backoff_.failed(&pause)) {
        const OperationTexts& texts = OperationTexts::shared();
        return failRun(Failure::finalize, kFinalizeErrorCode, texts.finalizeError, texts.finalizeErrorReason);
    }
    // The state changes first because transition hands retryTimer_ to changingState; the new pause
    // starts once that is done. Its retry event is accepted in waitingToRetry alone.
    transition(Kind::waitingToRetry);
    retryTimer_.start(clock_, brv::dispatch::mainQueue(), pause, [this] { post(eventOf(EventKind::retry)); });
}

// A failed run reports its error and ends cancelled.
void FinalizeRecordingOperation::failRun(Failure failure, long code, const std::string& description,
                                         const std::string& reason) {
    // A failed AddSession gives code 81 and reaches operationFailedToAddSession. A manifest
    // timeout or the end of the retries gives code 82 and reaches
    // operationFailedToFinalizeRecording.
    const brv::Error error("Brivaro", code, description, reason);
    if (failure == Failure::finalize)
        failedToFinalizeRecording(error);
    else
        failedToAddSession(error);
    cancelled_ = true;
    transition(Kind::completed);
}

// Leaves the old state and does the entry work of the new one in the same call. The entry
// functions queue work or set a timer and do not call transition themselves. No event leads out of
// completed, so the completion is sent once per run.
void FinalizeRecordingOperation::transition(Kind to) {
    const std::string subject = "[Finalize Recording Operation, recording: " + request_.recordingId + "]";
    machine::changingState(retryTimer_, BRVMachineLogger{}, subject, kNames.name(state_), kNames.name(to));
    // Must come before the switch: entering waitingForManifest sets a new timer there, and a reset
    // afterwards would destroy the wait just begun.
    manifestTimer_.reset();
    state_ = to;
    switch (state_) {
    case Kind::ready:
    case Kind::waitingToRetry: return;
    case Kind::addingSession: return addSession();
    case Kind::waitingForManifest: return enterWaitingForManifest();
    case Kind::finalizing: return finalize();
    case Kind::completed:
        if (entered_) BRVLog("%s exiting", kRunName);
        return completed();
    }
}

void FinalizeRecordingOperation::enterWaitingForManifest() {
    // The manifest to finalize with is the one the delegate rebuilds now.
    manifest_.reset();
    BRVLog("Waiting for new manifest from the delegate");
    // 30.0 * (7 - 1) makes a single wait of 180 seconds. If no manifest has been set by then,
    // manifestTimedOut fails the run.
    const brv::Clock::Seconds patience(kManifestWaitSeconds * (kManifestChecks - 1));
    manifestTimer_ = brv::dispatch::scheduleOnce(clock_, patience, brv::dispatch::mainQueue(),
                                                 [this] { post(eventOf(EventKind::manifestTimedOut)); });
}

// ---------------------------------------------------------------------------
// Server calls

std::shared_ptr<brivaro::RecorderService> FinalizeRecordingOperation::service() {
    const std::string server = request_.serverName.value_or("");
    BRV_ASSERT(serviceFactory_, "a finalize run that calls the server needs the application's service factory");
    // The factory's unique_ptr becomes a shared_ptr here, so that service_ and the queued server
    // calls can hold the same service.
    return serviceFactory_(server);
}

// Folder and name are copied into the block on the main queue, so the worker reads no member of
// the operation. Missing values are sent as empty strings.
void FinalizeRecordingOperation::addSession() {
    const std::string name = request_.sessionName.value_or("");
    BRVLog("Adding a new session with name %s", name.c_str());
    // self keeps the operation alive while the call blocks. The lambda is mutable so that self can
    // be moved into deliver; a copy would leave a reference behind to be released on the worker.
    queue_->addOperation(
        [self = shared_from_this(), service = service_, folder = request_.folderId.value_or(""), name]() mutable {
            // Stays empty when the call or the reading of its result throws, and this alone
            // decides between sessionAdded and sessionFailed.
            std::optional<AddedSessionIds> added;
            try {
                added = addedSessionIdsFromSession(service->addSession(folder, name, false));
            } catch (const groundwork::BrivaroSoapException& failure) {
                BRVLog("Exception while adding session: %s", describeFailure(failure).c_str());
            } catch (const std::exception& failure) {
                BRVLog("Exception while adding session: %s", failure.what());
            }
            Event event = eventOf(added ? EventKind::sessionAdded : EventKind::sessionFailed);
            if (added) {
                event.sessionId = added->sessionId;
                event.deliveryId = added->deliveryId;
            }
            // Success and failure both have to come back as an event, because addingSession has no
            // timer and the run would otherwise stay there.
            deliver(std::move(self), std::move(event), &FinalizeRecordingOperation::handleEvent);
        });
}

// Makes one attempt with the manifest as it stands now; a setManifest during the call can affect
// only a later attempt.
void FinalizeRecordingOperation::finalize() {
    queue_->addOperation([self = shared_from_this(), service = service_, manifest = manifest_.value_or("")]() mutable {
        // finalized is false until the server answers, so an exception goes back as a failed
        // attempt and may be retried.
        Event event = eventOf(EventKind::answered);
        try {
            event.finalized = service->finalizeRecording(manifest);
        } catch (const groundwork::BrivaroSoapException& failure) {
            BRVLog("Exception finalizing recording: %s", describeFailure(failure).c_str());
        } catch (const std::exception& failure) {
            BRVLog("Exception finalizing recording: %s", failure.what());
        }
        deliver(std::move(self), std::move(event), &FinalizeRecordingOperation::handleEvent);
    });
}

// ---------------------------------------------------------------------------
// Reports

void FinalizeRecordingOperation::send(const char* sender,
                                      std::function<void(FinalizeRecordingOperationDelegate&)> report) {
    // The delegate is checked here and again at delivery, since clearDelegate may run in between.
    // A report sent while there is none is not kept for a later delegate.
    if (!delegate_) {
        BRVLog("%s no delegate", sender);
        return;
    }
    // The main queue keeps the order of posting, so the reports of one run
    // arrive in the order sent.
    brv::dispatch::mainQueue().async([self = shared_from_this(), report = std::move(report)] {
        // The report callbacks capture a plain this. It stays valid because self holds the
        // operation until the block is done, even if the delegate gives up its handle during the
        // report.
        if (self->delegate_) report(*self->delegate_);
    });
}

void FinalizeRecordingOperation::addedSessionWithId(const std::optional<std::string>& sessionId,
                                                    const std::optional<std::string>& deliveryId) {
    // The ids are captured by value, because the event they come from may be gone when the report
    // is delivered.
    send("-[FinalizeRecordingOperation addedSessionWithId:withDeliveryId:forRecording:]",
         [this, sessionId, deliveryId](FinalizeRecordingOperationDelegate& delegate) {
             delegate.operationAddedSession(*this, sessionId, deliveryId, request_.recordingId);
         });
}

void FinalizeRecordingOperation::failedToAddSession(const brv::Error& error) {
    // The error is a local of failRun, so the queued report carries its own copy.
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

// Reached through transition to completed, after any success or error report has been queued,
// which is what keeps this report last.
void FinalizeRecordingOperation::completed() {
    send("-[FinalizeRecordingOperation completedForRecordingId:]",
         [this](FinalizeRecordingOperationDelegate& delegate) {
             delegate.finalizeRecordingOerationCompleted(*this, request_.recordingId);
         });
}

}  // namespace recorder
