/*
 * Turns requests into operations on one serial queue and runs them strictly one after another.
 * Starting, stopping and configuring first ask the state machine for permission, then have the
 * session change its streams, then move the state on and answer the handler; `finished` lets the
 * next operation begin. Device losses and runtime errors enter the same line, so they cannot
 * overlap a start or a stop. An operation that did not call `finished` would hold back those
 * behind it for good. Queries such as tags, file lists and start times skip the line and read the
 * session's records on the caller's thread.
 */
#include "recorder/Recording/BRVRRecorder.h"

#include "Groundwork/BRVLog.h"
#include "base/Bundle.h"
#include "recorder/Recording/BRVRDefaults.h"

using brv::Error;
using groundwork::BRVLog;

namespace {

Error refusedByState() { return BRVErrors::errorWithCode(BRVRErrorInvalidRecorderState); }

// The error a failed call gave, or `fallback` naming the call when it gave none.
Error passOn(const Error& given, BRVRErrorCode fallback, const char* what) {
    // A default-made Error has code 0 and an empty domain, which is how a call that failed without
    // giving a reason is told apart. An error with code 0 but a domain still counts as given.
    if (given.code() != 0 || !given.domain().empty()) return given;
    Error made = BRVErrors::errorWithCode(fallback, what);
    BRVR_LOG_ERROR_OBJECT(made);
    return made;
}

// The lookup has already said why a missing graph is missing.
bool askGraph(const std::shared_ptr<BRVRCaptureGraph>& graph, const char* what, Error* error,
              const std::function<bool(BRVRCaptureGraph&, Error*)>& call) {
    // `error` is left alone here, because writing to it would replace the more exact reason from
    // the lookup that ran while the arguments were evaluated.
    if (!graph) return false;
    // The call writes to a local error, so its reason can be examined, and replaced when empty,
    // even if the caller passed no `error`.
    Error e;
    if (!call(*graph, &e)) {
        brv::assignError(error, passOn(e, BRVRErrorFalse, what));
        return false;
    }
    return true;
}

// The helpers below log at their caller's place, as the caller's own check would.
bool startTimeOf(const std::shared_ptr<BRVRCaptureGraph>& graph, BRVRCaptureGraph::WallTime* outTime, Error* error,
                 brv::SourceLocation where = brv::SourceLocation::current()) {
    if (!graph) return false;
    // This can block the calling thread until the first sample arrives. An empty result means that
    // no start time came, and `*outTime` then keeps its old value.
    const auto t = graph->getRecordingStartTimeUntilSet();
    if (!t) return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "startTime"), error, where);
    *outTime = *t;
    return true;
}

// Returns the logged failure, so a query can check its out pointer and leave in one statement,
// before any graph is looked up.
bool missingOut(const char* what, Error* error, brv::SourceLocation where = brv::SourceLocation::current()) {
    return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorInvalidArgument, what), error, where);
}

// The wait before the streams are torn down after an error; without defaults there is none.
double settleAfterSessionStop() {
    const auto defaults = BRVRDefaults::sharedInstance();
    return defaults ? defaults->sleepAfterSessionStopOnAudioDeviceDisconnected() : 0.0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Life

BRVRRecorder::BRVRRecorder(Environment environment)
    : environment_(std::move(environment)),
      deviceManager_(environment_.deviceManager ? *environment_.deviceManager : *BRVRDeviceManager::sharedManager()),
      stateMachine_(environment_.stateMachine ? *environment_.stateMachine : BRVRStateMachine::sharedMachine()) {}

// Both checks come before construction because the constructor binds references: with no injected
// manager it dereferences sharedManager(), which must not be null by then. The parts are built
// afterwards in the order of their dependencies: queues first, then presence, then the session,
// which takes references to both presence and queue.
std::unique_ptr<BRVRRecorder> BRVRRecorder::create(Environment environment, Error* error) {
    if (!environment.graph.clock) {
        BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "environment.graph.clock"), error);
        return nullptr;
    }
    if (!environment.deviceManager && !BRVRDeviceManager::sharedManager()) {
        BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "[BRVRDeviceManager sharedManager]"), error);
        return nullptr;
    }
    std::unique_ptr<BRVRRecorder> recorder(new BRVRRecorder(std::move(environment)));
    // The callbacks capture this plain pointer, not the unique_ptr. It stays valid when ownership
    // moves to the caller, since the object itself does not move; the destructor ends the
    // callbacks before the parts go.
    BRVRRecorder* r = recorder.get();
    const std::string prefix = brv::vendorPrefix();
    r->serialProcessQueue_ = std::make_unique<brv::dispatch::SerialQueue>(prefix + ".BRVRRecorder");
    r->serialSampleValidationFailureQueue_ =
        std::make_unique<brv::dispatch::SerialQueue>(prefix + ".SampleValidationFailure");
    r->presence_ = std::make_unique<BRVRDevicePresence>(
        r->deviceManager_, *r->serialProcessQueue_,
        [r] {
            // The pointer is loaded once into a local, so the null check and the call see the same
            // delegate even if setDelegate() runs in between.
            if (auto* d = r->delegate_.load()) d->recorderDeviceListChanged();
        },
        [r](const std::string& deviceId) {
            // A loss is queued rather than handled on the spot. If it arrives during a start, the
            // start finishes first and the loss then finds the recorder in its settled state.
            r->enqueue([r, deviceId](Finished finished) { r->onDisconnectedDevice(deviceId, std::move(finished)); });
        });
    r->session_ = std::make_unique<BRVRRecordingSession>(BRVRRecordingSession::Parts{
        r->environment_.graph, r->deviceManager_, *r->presence_, *r->serialProcessQueue_, *r});
    r->stateMachine_.setOwner(r->serialProcessQueue_.get());
    // The token is kept because the state machine can be shared and outlive this recorder; the
    // destructor uses it to take back exactly this listener.
    r->stateToken_ =
        r->stateMachine_.addStateChangeListener(*r->serialProcessQueue_, [r](BRVRState oldState, BRVRState newState) {
            if (auto* d = r->delegate_.load()) d->recorderStateChangedFrom(oldState, newState);
        });
    return recorder;
}

// The order matters: first the sources of new work are silenced, then the queued work is drained,
// then the graphs are detached, and only after that do the parts and the queue go. Freeing the
// queue sooner would leave callbacks pointing at a dead object.
BRVRRecorder::~BRVRRecorder() {
    presence_->stopListening();
    stateMachine_.removeStateChangeListener(stateToken_);
    // What was queued runs first, a pending wait cut short.
    for (bool idle = false; !idle;) {
        // Each pass is a separate block on the queue, so work posted in between gets its turn.
        // With one operation waiting and two behind it, the wait is cut short and the loop goes on
        // until none is running and the list is empty. A later operation may begin a wait of its
        // own, hence the repeated finishWaitNow().
        serialProcessQueue_->sync([&] {
            session_->finishWaitNow();
            idle = !operationRunning_ && operations_.empty();
        });
    }
    // Then no graph may post here any more, and only then does the queue go.
    std::vector<std::shared_ptr<BRVRCaptureGraph>> graphs;
    // Detaching happens on the queue because the session's streams are changed there. The local
    // vector keeps the graphs alive until they are stopped below.
    serialProcessQueue_->sync([&] { graphs = session_->detachAllGraphs(); });
    presence_.reset();
    // The state machine may live on, so it must let go of the queue before the queue is destroyed.
    stateMachine_.setOwner(nullptr);
    serialProcessQueue_.reset();
    for (const auto& graph : graphs) graph->stopRecordingSkipStopCaptureGraph(false, nullptr);
    session_.reset();
    serialSampleValidationFailureQueue_.reset();
}

std::shared_ptr<const BRVRRecorder::DeviceList> BRVRRecorder::deviceList() const { return presence_->deviceList(); }

std::optional<Error> BRVRRecorder::errorReason() const {
    // One atomic load yields a shared snapshot, and the copy is made from that, so a reader on
    // another thread cannot see a half-written error.
    const auto reason = errorReason_.load();
    return reason ? std::optional<Error>(*reason) : std::nullopt;
}

void BRVRRecorder::callHandler(const CompletionHandler& handler, bool success, const std::optional<Error>& error) {
    if (handler) handler(success, error);
}

void BRVRRecorder::refuse(const CompletionHandler& handler, brv::SourceLocation where) {
    const Error e = refusedByState();
    BRVLogErrorObject(e, where.file, where.line, where.function);
    callHandler(handler, false, e);
}

// ---------------------------------------------------------------------------
// Operations, one at a time

void BRVRRecorder::enqueue(Operation operation) {
    // On the queue itself the operation joins the list at once, without another hop. It therefore
    // comes ahead of operations from other threads whose posted block has not run yet.
    if (serialProcessQueue_->isCurrent()) {
        operations_.push_back(std::move(operation));
        runOperations();
        return;
    }
    serialProcessQueue_->async([this, operation = std::move(operation)]() mutable {
        operations_.push_back(std::move(operation));
        runOperations();
    });
}

void BRVRRecorder::runOperations() {
    BRV_CHECK_OWNER(*serialProcessQueue_);
    // An operation that answers at once comes back here through `finished`
    // while the loop below still runs: the loop goes on with the next one.
    if (dispatching_) return;
    // When an operation waits instead of answering, the loop ends with `operationRunning_` still
    // true and this flag cleared. The later `finished` then enters here afresh and starts the next
    // one. For operations that answer at once the flag also prevents recursion, so a long list
    // does not deepen the stack.
    dispatching_ = true;
    while (!operationRunning_ && !operations_.empty()) {
        operationRunning_ = true;
        // Taken off the list before it runs, because the operation may itself enqueue others and
        // change the deque.
        Operation operation = std::move(operations_.front());
        operations_.pop_front();
        // The local `operation` is destroyed at the end of this pass, even if its work is still
        // waiting. Whatever is needed later, `finished` and the handler included, must be moved or
        // copied into the continuation. `finished` must be called once and on this queue: a second
        // call would clear the flag while another operation runs.
        operation([this] {
            operationRunning_ = false;
            runOperations();
        });
    }
    dispatching_ = false;
}

// ---------------------------------------------------------------------------
// Starting, stopping, reset

void BRVRRecorder::start(const CompletionHandler& handler) {
    // takeAction() is both the check and the transition, so no separate query is needed and a
    // refused start leaves the streams untouched.
    if (!stateMachine_.takeAction(BRVRActionStart)) {
        refuse(handler);
        return;
    }
    Error failure;
    if (!session_->startAllStreams(&failure)) {
        // The state moves before the handler runs, here and on success, so a handler that asks for
        // the state sees the outcome and not the start in progress.
        stateMachine_.takeAction(BRVRActionFail);
        callHandler(handler, false, failure);
        return;
    }
    stateMachine_.takeAction(BRVRActionStarted);
    callHandler(handler, true, std::nullopt);
}

void BRVRRecorder::startRecordingWithCompletionHandler(CompletionHandler handler) {
    enqueue([this, handler = std::move(handler)](const Finished& finished) {
        start(handler);
        finished();
    });
}

// `admit` is evaluated when the operation's turn comes, not when it is submitted, so it judges the
// state left by the operations before it. Stop takes its action there and enters the stopping
// phase; reset merely asks, because its single action is taken as `done` after the streams have
// ended.
void BRVRRecorder::endAllStreams(CompletionHandler handler, std::function<bool()> admit, BRVRAction done) {
    enqueue([this, admit = std::move(admit), done, handler = std::move(handler)](const Finished& finished) {
        if (!admit()) {
            refuse(handler);
        } else {
            // A stream whose files could not be written to the end (a full
            // disk) fails the stop: the recording must not pass for complete.
            const std::optional<Error> failure = session_->tearDownAllStreams();
            // Taken even when the teardown reported a failure: the streams are gone either way, so
            // the state must not stay in the middle of a stop.
            stateMachine_.takeAction(done);
            if (failure && done == BRVRActionStopped) {
                BRVR_LOG_ERROR_OBJECT(*failure);
                callHandler(handler, false, failure);
            } else {
                // Also reached by a reset whose teardown failed: a reset discards that failure and
                // answers with success.
                callHandler(handler, true, std::nullopt);
            }
        }
        finished();
    });
}

void BRVRRecorder::stopRecordingWithCompletionHandler(CompletionHandler handler) {
    endAllStreams(
        std::move(handler), [this] { return stateMachine_.takeAction(BRVRActionStop); }, BRVRActionStopped);
}

void BRVRRecorder::resetWithCompletionHandler(CompletionHandler handler) {
    endAllStreams(
        std::move(handler), [this] { return stateMachine_.canTakeAction(BRVRActionReset); }, BRVRActionReset);
}

// ---------------------------------------------------------------------------
// Configuration

BRVRRecorder::Work BRVRRecorder::atOnce(std::function<bool(Error*)> work) {
    return [work = std::move(work)](const BRVRRecordingSession::Done& done) {
        Error failure;
        const bool ok = work(&failure);
        done(ok, failure);
    };
}

void BRVRRecorder::runConfiguration(CompletionHandler handler, const Work& work, bool logRefusal, Finished finished) {
    if (!stateMachine_.takeAction(BRVRActionBeginConfiguration)) {
        // With neither a handler nor logging, nobody would learn of the refusal, so no error is
        // made.
        if (handler || logRefusal) {
            const Error e = refusedByState();
            if (logRefusal) BRVR_LOG_ERROR_OBJECT(e);
            callHandler(handler, false, e);
        }
        finished();
        return;
    }
    // The completion owns its handler and `finished`, since replacing a device may answer long
    // after this function has returned. The state stays in configuration until then, and the next
    // operation waits.
    work([this, handler = std::move(handler), finished = std::move(finished)](bool ok, const Error& failure) {
        if (ok) {
            // Three outcomes: success ends the configuration, an ordinary failure takes the Fail
            // action, and a failure with BRVRErrorInvalidRecorderState takes no action, leaving
            // the state as the work left it.
            stateMachine_.takeAction(BRVRActionEndConfiguration);
        } else if (failure.code() != BRVRErrorInvalidRecorderState) {
            stateMachine_.takeAction(BRVRActionFail);
        }
        callHandler(handler, ok, ok ? std::nullopt : std::optional<Error>(failure));
        finished();
    });
}

void BRVRRecorder::configure(Work work, bool logRefusal, CompletionHandler handler, ReleaseOnFailure release) {
    // The release is wrapped around the handler, so it runs after the state action but before the
    // caller hears of the failure. A failed video change, for instance, takes Fail, then releases
    // the primary video device, then calls the caller's handler, and only then lets the next
    // operation begin. The caller's handler may be empty, as callHandler() checks it.
    if (release != ReleaseOnFailure::Nothing) {
        handler = [this, release, handler = std::move(handler)](bool ok, const std::optional<Error>& e) {
            // A refused configuration changes nothing; any other failure
            // leaves the primary stream without the device it was given.
            if (!ok && e && e->code() != BRVRErrorInvalidRecorderState) {
                // The flag has the same sense as in replacePrimaryDevice(): true for audio, false
                // for video.
                session_->releasePrimaryDevice(release == ReleaseOnFailure::PrimaryAudio);
            }
            callHandler(handler, ok, e);
        };
    }
    // The work moves into the operation and is passed on by reference, so a work that answers
    // later must hold its own copies of what it needs.
    enqueue([this, work = std::move(work), logRefusal, handler = std::move(handler)](Finished finished) {
        runConfiguration(handler, work, logRefusal, std::move(finished));
    });
}

void BRVRRecorder::addPrimaryAudioDevice(const std::string& deviceId, int32_t bitrate, CompletionHandler handler) {
    auto work = [this, deviceId, bitrate](BRVRRecordingSession::Done done) {
        // The first argument selects audio; there are no video quality settings to pass, hence the
        // empty optional.
        session_->replacePrimaryDevice(true, deviceId, bitrate, std::nullopt, std::move(done));
    };
    configure(std::move(work), true, std::move(handler), ReleaseOnFailure::PrimaryAudio);
}

void BRVRRecorder::addPrimaryVideoDevice(const std::string& deviceId, const BRVRVideoQualitySettings& qualitySettings,
                                         CompletionHandler handler) {
    // The id and settings are copied into the work because the caller's references may be gone
    // when its turn comes. The bitrate argument is 0 here, as the settings travel in the preset.
    auto work = [this, deviceId, preset = qualitySettings](BRVRRecordingSession::Done done) {
        session_->replacePrimaryDevice(false, deviceId, 0, preset, std::move(done));
    };
    configure(std::move(work), true, std::move(handler), ReleaseOnFailure::PrimaryVideo);
}

void BRVRRecorder::addSystemAudioDeviceWithCompletionHandler(CompletionHandler handler) {
    // System audio shares the primary stream's audio side, so a failure while adding or removing
    // it releases the primary audio device, just as a failed device change does.
    configure([this](BRVRRecordingSession::Done done) { session_->setSystemAudio(true, std::move(done)); }, true,
              std::move(handler), ReleaseOnFailure::PrimaryAudio);
}

void BRVRRecorder::removeSystemAudioDeviceWithCompletionHandler(CompletionHandler handler) {
    configure([this](BRVRRecordingSession::Done done) { session_->setSystemAudio(false, std::move(done)); }, true,
              std::move(handler), ReleaseOnFailure::PrimaryAudio);
}

void BRVRRecorder::addSecondaryVideoDevice(const std::string& deviceId, const BRVRVideoQualitySettings& qualitySettings,
                                           CompletionHandler handler) {
    // No release is requested for secondary streams: a failure here must not cost the primary
    // stream its device.
    configure(atOnce([this, deviceId, preset = qualitySettings](Error* error) {
                  return session_->addSecondary(deviceId, preset, error);
              }),
              true, std::move(handler));
}

void BRVRRecorder::removeSecondaryVideoDevice(const std::string& deviceId, CompletionHandler handler) {
    configure(atOnce([this, deviceId](Error* error) { return session_->removeSecondary(deviceId, error); }), true,
              std::move(handler));
}

void BRVRRecorder::setPrimaryStreamId(const std::string& streamId, CompletionHandler handler) {
    // Cannot fail once the state has admitted it. A refusal is not logged and reaches the handler
    // alone; without a handler it passes silently.
    configure(atOnce([this, streamId](Error*) {
                  session_->setPrimaryStreamId(streamId);
                  return true;
              }),
              false, std::move(handler));
}

void BRVRRecorder::setSecondaryStreamId(const std::string& streamId, const std::string& forVideoDevice,
                                        CompletionHandler handler) {
    // Enqueues by itself instead of through configure(), so that lookup and change belong to one
    // operation and no removal can slip between them. Were the missing stream found inside the
    // configuration, the failure would take the Fail action over a mere wrong id.
    enqueue([this, streamId, forVideoDevice, handler = std::move(handler)](Finished finished) {
        // Looked up before the configuration begins: a missing stream leaves
        // the state as it was.
        if (!session_->hasSecondary(forVideoDevice)) {
            Error e;
            BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorDeviceNotFound), &e);
            callHandler(handler, false, e);
            finished();
            return;
        }
        runConfiguration(handler, atOnce([this, streamId, forVideoDevice](Error* error) {
                             return session_->setSecondaryStreamId(forVideoDevice, streamId, error);
                         }),
                         false, std::move(finished));
    });
}

void BRVRRecorder::setRecordingFolder(const std::string& folder, CompletionHandler handler) {
    configure(atOnce([this, folder](Error*) {
                  session_->setRecordingFolder(folder);
                  return true;
              }),
              false, std::move(handler));
}

void BRVRRecorder::setBroadcastScheme(const std::optional<std::string>& scheme,
                                      const std::optional<std::string>& serverName, CompletionHandler handler) {
    // Both optionals are captured by value, keeping the difference between an absent server name
    // and an empty one until the work runs.
    configure(atOnce([this, scheme, serverName](Error*) {
                  session_->setBroadcastScheme(scheme, serverName);
                  return true;
              }),
              false, std::move(handler));
}

void BRVRRecorder::recreateCaptureGraphPreviewLayer(const std::string& deviceId, std::function<void(bool)> completion) {
    // An early answer that spares the queue for an unknown device. The stream may still vanish
    // before the operation's turn, so the result of remakePreviewLayer() is what counts. No state
    // action is taken, so this is not refused during a recording.
    if (session_->records().streamOfVideoDevice(deviceId) == BRVRStreamRecords::StreamOf::None) {
        if (completion) completion(false);
        return;
    }
    enqueue([this, deviceId, completion = std::move(completion)](const Finished& finished) {
        const bool ok = session_->remakePreviewLayer(deviceId);
        if (completion) completion(ok);
        finished();
    });
}

// ---------------------------------------------------------------------------
// Device loss and runtime errors

bool BRVRRecorder::isObservingDevice(const std::string& deviceId) const {
    bool following = false;
    // Reads between blocks of the queue, but does not wait for operations still in the list: a
    // device whose addition is pending may not be followed yet.
    serialProcessQueue_->sync([&] { following = presence_->isFollowing(deviceId); });
    return following;
}

// What a loss means depends on the state and on the device's use. Starting or recording with any
// stream using it aborts the recording; when stopped, the primary stream is cleared or the
// secondary one removed. In other states, or for an unused device, nothing happens.
void BRVRRecorder::onDisconnectedDevice(const std::string& deviceId, Finished finished) {
    const BRVRState state = stateMachine_.state();
    const bool running = state == BRVRStateStarting || state == BRVRStateRecording;
    const auto use = session_->useOfDevice(deviceId);
    if (running && (use.primary || use.secondary)) {
        // The device's name also goes into the user info under its own key, so a reader of the
        // error need not take it from the message text.
        Error e = BRVErrors::errorWithCustomUserInfo({{BRVRDisconnectedDeviceNameKey, use.name}},
                                                     BRVRErrorDeviceDisconnected, use.name, deviceId);
        BRVR_LOG_ERROR_OBJECT(e);
        stopDueToError(e, std::move(finished));
        return;
    }
    if (state == BRVRStateStopped && use.primary) {
        clearPrimaryCaptureGraph(std::move(finished));
        return;
    }
    // This adds a further operation to the list, which runs after this one has finished and after
    // those already listed. Waiting for it here would block the line, as it cannot begin before
    // `finished` is called.
    if (state == BRVRStateStopped && use.secondary) removeSecondaryVideoDevice(deviceId, nullptr);
    finished();
}

void BRVRRecorder::clearPrimaryCaptureGraph(Finished finished) {
    if (!stateMachine_.takeAction(BRVRActionBeginConfiguration)) {
        BRVR_LOG_ERROR_OBJECT(refusedByState());
        finished();
        return;
    }
    session_->clearPrimaryStream([this, finished = std::move(finished)](bool ok, const Error&) {
        // The state settles before the delegate is told. The delegate is told even if the clearing
        // failed, because the device is gone in either case.
        stateMachine_.takeAction(ok ? BRVRActionEndConfiguration : BRVRActionFail);
        if (auto* d = delegate_.load()) d->recorderPrimaryDeviceDisconnectedWhilePreviewing();
        finished();
    });
}

void BRVRRecorder::stopDueToError(const Error& error, Finished finished) {
    // Only asks: the action itself is taken after the wait and the teardown. If a stop came first
    // in the line, the recording has already ended and the error has nothing to abort.
    if (!stateMachine_.canTakeAction(BRVRActionAbort)) {
        finished();
        return;
    }
    // Stored before the wait and the transition, so a delegate told of the state change already
    // finds a reason in errorReason(). Later errors do not replace the first. Load and store need
    // no joint lock, since writes happen on this queue alone.
    if (!errorReason_.load()) errorReason_.store(std::make_shared<const Error>(error));
    // The devices get time to settle while the queue stays free. `finished` is held back, so a
    // stop requested meanwhile waits and then meets the state after the abort.
    session_->afterWait(settleAfterSessionStop(), [this, finished = std::move(finished)] {
        // The teardown's own failure is dropped: the error that caused the abort is the one
        // reported.
        session_->tearDownAllStreams();
        stateMachine_.takeAction(BRVRActionAbort);
        finished();
    });
}

void BRVRRecorder::sessionRuntimeError(const Error& error, BRVRCaptureGraph* graph) {
    // The state is examined when the operation's turn comes, not when the error is raised. An
    // error reported just behind a stop therefore finds the recording over and marks the stream
    // instead.
    enqueue([this, error, graph](Finished finished) {
        if (stateMachine_.canTakeAction(BRVRActionAbort)) {
            stopDueToError(error, std::move(finished));
            return;
        }
        // Outside a recording the stream is only marked: its recording is
        // refused at the start rather than made without pictures.
        session_->captureFailed(graph, error);
        finished();
    });
}

void BRVRRecorder::sampleValidationFailedWithError(const Error& error, BRVRCaptureGraph* graph, bool forAudio) {
    // The device is looked up at once, on the reporting thread, while the graph still belongs to a
    // stream. A graph without a known device gives an empty id, and the report is dropped.
    const std::string deviceId = session_->records().deviceOfGraph(graph, forAudio);
    if (deviceId.empty()) return;
    // A queue of its own keeps frequent reports from delaying operations, and lets them through
    // while an operation is waiting.
    serialSampleValidationFailureQueue_->async([this, deviceId, error] {
        if (auto* d = delegate_.load()) d->recorderSampleValidationFailedForDeviceId(deviceId, error);
    });
}

void BRVRRecorder::suppressSampleValidationForError(BRVRErrorCode code, const std::string& forDeviceId) {
    bool forAudio = false;
    // The lookup also tells whether the id is the graph's audio or video device, so the
    // suppression applies to that side. An unknown id changes nothing.
    if (const auto graph = session_->records().graphOfDevice(forDeviceId, &forAudio)) {
        graph->suppressSampleValidationForError(code, forAudio);
    }
}

// ---------------------------------------------------------------------------
// Synchronous queries

bool BRVRRecorder::getPreviewLayer(brv::capture::PreviewLayerPtr* outPreviewLayer, const std::string& forVideoDevice,
                                   Error* error) const {
    if (!outPreviewLayer) return missingOut("outPreviewLayer != nil", error);
    return session_->records().getPreviewLayer(outPreviewLayer, forVideoDevice, error);
}

float BRVRRecorder::getAudioLevel() const {
    // Without a primary graph the level is 0, so a level meter can poll at any time without
    // handling an error.
    const auto graph = session_->records().primaryGraph();
    return graph ? graph->getAudioLevel() : 0.0f;
}

bool BRVRRecorder::getPrimaryStreamTag(std::string* outTag, Error* error) const {
    if (!outTag) return missingOut("outTag != nil", error);
    // `error` is handed to both the lookup and askGraph(), but just one of them writes it: a null
    // graph stops askGraph() before its call.
    return askGraph(session_->records().readyPrimaryGraph(error), "[self.primary.captureGraph getStreamTag:error:]",
                    error, [outTag](BRVRCaptureGraph& graph, Error* e) { return graph.getStreamTag(outTag, e); });
}

bool BRVRRecorder::getSecondaryStreamTag(std::string* outTag, const std::string& forVideoDevice, Error* error) const {
    if (!outTag) return missingOut("outTag != nil", error);
    return askGraph(session_->records().readySecondaryGraph(forVideoDevice, error),
                    "[info.captureGraph getStreamTag:error:]", error,
                    [outTag](BRVRCaptureGraph& graph, Error* e) { return graph.getStreamTag(outTag, e); });
}

bool BRVRRecorder::getPrimaryFileList(std::set<std::string>* outFiles, Error* error) const {
    if (!outFiles) return missingOut("outFiles != nil", error);
    return askGraph(session_->records().readyPrimaryGraph(error), "[self.primary.captureGraph getFileList:error:]",
                    error, [outFiles](BRVRCaptureGraph& graph, Error* e) { return graph.getFileList(outFiles, e); });
}

bool BRVRRecorder::getSecondaryFileList(std::set<std::string>* outFiles, const std::string& forVideoDevice,
                                        Error* error) const {
    if (!outFiles) return missingOut("outFiles != nil", error);
    return askGraph(session_->records().readySecondaryGraph(forVideoDevice, error),
                    "[info.captureGraph getFileList:error:]", error,
                    [outFiles](BRVRCaptureGraph& graph, Error* e) { return graph.getFileList(outFiles, e); });
}

bool BRVRRecorder::getPrimaryRecordingStartTime(WallTime* outTime, Error* error) const {
    if (!outTime) return missingOut("outTime != nil", error);
    // May wait for the first sample. Called from a completion handler, it would hold up the
    // recorder's queue for that time, since handlers run there.
    return startTimeOf(session_->records().readyPrimaryGraph(error), outTime, error);
}

bool BRVRRecorder::getSecondaryRecordingStartTime(WallTime* outTime, const std::string& forVideoDevice,
                                                  Error* error) const {
    if (!outTime) return missingOut("outTime != nil", error);
    return startTimeOf(session_->records().readySecondaryGraph(forVideoDevice, error), outTime, error);
}

void BRVRRecorder::releasePrimaryPreviewLayer() {
    BRVLog("-[BRVRRecorder releasePrimaryPreviewLayer]");
    if (const auto graph = session_->records().primaryGraph()) graph->releasePreviewLayer();
}

void BRVRRecorder::releaseSecondaryPreviewLayerForDeviceId(const std::string& deviceId) {
    BRVLog("-[BRVRRecorder releaseSecondaryPreviewLayerForDeviceId:] %s", deviceId.c_str());
    if (const auto graph = session_->records().secondaryGraph(deviceId)) graph->releasePreviewLayer();
}

CaptureGraphInfo BRVRRecorder::primaryInfo() const { return session_->records().primaryInfo(); }

std::optional<CaptureGraphInfo> BRVRRecorder::secondaryInfo(const std::string& deviceId) const {
    return session_->records().secondaryInfo(deviceId);
}

// Each call takes a separate copy of the records, so an id from this list may have lost its stream
// by the time secondaryInfo() is asked about it.
std::vector<std::string> BRVRRecorder::secondaryDeviceIds() const { return session_->records().secondaryDeviceIds(); }
