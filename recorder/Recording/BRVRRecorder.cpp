#include "BRVRRecorder.h"

#include <cstdlib>

#include "BRVLog.h"
#include "BRVRDefaults.h"
#include "base/Bundle.h"

using brv::Error;
using brv::capture::CaptureDevicePtr;
using groundwork::BRVLog;

namespace {

constexpr const char* kScreenPrefix = "SCREEN_";

Error refusedByState() { return BRVErrors::errorWithCode(BRVRErrorInvalidRecorderState); }

// The error a failed call gave, or `fallback` naming the call when it gave none.
Error passOn(const Error& given, BRVRErrorCode fallback, const char* what) {
    if (given.code() != 0 || !given.domain().empty()) return given;
    Error made = BRVErrors::errorWithCode(fallback, what);
    BRVR_LOG_ERROR_OBJECT(made);
    return made;
}

// The lookup has already said why a missing graph is missing.
bool askGraph(const std::shared_ptr<BRVRCaptureGraph>& graph, const char* what, Error* error,
              const std::function<bool(BRVRCaptureGraph&, Error*)>& call) {
    if (!graph) return false;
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
    const auto t = graph->getRecordingStartTimeUntilSet();
    if (!t) return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "startTime"), error, where);
    *outTime = *t;
    return true;
}

bool missingOut(const char* what, Error* error, brv::SourceLocation where = brv::SourceLocation::current()) {
    return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorInvalidArgument, what), error, where);
}

double defaultsReal(double (BRVRDefaults::*read)() const) {
    const auto defaults = BRVRDefaults::sharedInstance();
    return defaults ? ((*defaults).*read)() : 0.0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Life

BRVRRecorder::BRVRRecorder(Environment environment)
    : environment_(std::move(environment)),
      clock_(environment_.graph.clock ? *environment_.graph.clock : brv::Clock::system()),
      deviceManager_(environment_.deviceManager ? *environment_.deviceManager : *BRVRDeviceManager::sharedManager()),
      stateMachine_(environment_.stateMachine ? *environment_.stateMachine : BRVRStateMachine::sharedMachine()) {}

BRVRRecorder* BRVRRecorder::sharedRecorder() {
    static std::mutex mutex;
    static BRVRRecorder* shared = nullptr;
    std::lock_guard lock(mutex);
    if (!shared) shared = create(Environment{}, nullptr).release();
    return shared;
}

std::unique_ptr<BRVRRecorder> BRVRRecorder::create(Environment environment, Error* error) {
    if (!environment.deviceManager && !BRVRDeviceManager::sharedManager()) {
        BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "[BRVRDeviceManager sharedManager]"), error);
        return nullptr;
    }
    std::unique_ptr<BRVRRecorder> recorder(new BRVRRecorder(std::move(environment)));
    BRVRRecorder* r = recorder.get();
    const std::string prefix = brv::vendorPrefix();
    r->serialProcessQueue_ = std::make_unique<brv::dispatch::SerialQueue>(prefix + ".BRVRRecorder");
    r->serialSampleValidationFailureQueue_ =
        std::make_unique<brv::dispatch::SerialQueue>(prefix + ".SampleValidationFailure");
    r->listToken_ =
        r->deviceManager_.addListListener(r->deviceManager_.updateSerialQueue(), [r] { r->deviceListChanged(); });
    {
        std::lock_guard lock(r->listMutex_);
        r->deviceList_ = r->deviceManager_.list();
    }
    r->stateToken_ = r->stateMachine_.addStateObserver([r](BRVRState oldState, BRVRState) {
        if (auto* d = r->delegate_.load()) d->recorderStateChangedFrom(oldState, r->stateMachine_.state());
    });
    return recorder;
}

BRVRRecorder::~BRVRRecorder() {
    deviceManager_.removeListListener(listToken_);
    // A notice already under way on the manager's queue finishes first.
    deviceManager_.updateSerialQueue().sync([] {});
    stateMachine_.removeStateObserver(stateToken_);
    // What was queued runs first; then no graph may post here any more, and
    // only then does the queue go.
    std::vector<std::shared_ptr<BRVRCaptureGraph>> graphs;
    serialProcessQueue_->sync([&] {
        if (primary_.captureGraph) graphs.push_back(primary_.captureGraph);
        for (auto& [id, info] : secondaries_) {
            if (info.captureGraph) graphs.push_back(info.captureGraph);
        }
        for (const auto& graph : graphs) graph->setDelegate(nullptr);
    });
    serialProcessQueue_.reset();
    for (const auto& graph : graphs) graph->stopRecordingSkipStopCaptureGraph(false, nullptr);
    serialSampleValidationFailureQueue_.reset();
}

std::shared_ptr<const BRVRRecorder::DeviceList> BRVRRecorder::deviceList() const {
    std::lock_guard lock(listMutex_);
    return deviceList_;
}

std::optional<Error> BRVRRecorder::errorReason() const {
    std::lock_guard lock(listMutex_);
    return errorReason_;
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
// Starting, stopping, reset

void BRVRRecorder::startRecordingWithCompletionHandler(CompletionHandler handler) {
    serialProcessQueue_->async([this, handler = std::move(handler)] {
        if (!stateMachine_.takeAction(BRVRActionStart)) {
            refuse(handler);
            return;
        }
        Error failure;
        bool ok = true;
        std::vector<std::shared_ptr<BRVRCaptureGraph>> attempted;
        if (recordingFolder_.empty()) {
            ok = BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "self.recordingFolder"), &failure);
        }
        if (ok) deviceManager_.enableScreenChangeDetection(false);
        if (ok && primary_.captureGraph) {
            if (primary_.streamId.empty()) {
                ok = BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "self.primary.streamId"),
                                          &failure);
            } else {
                attempted.push_back(primary_.captureGraph);
                Error e;
                if (!primary_.captureGraph->startRecordingWithFolder(recordingFolder_, primary_.streamId,
                                                                     broadcastScheme_, broadcastServerName_, &e)) {
                    failure = passOn(e, BRVRErrorFalse, "[self.primary.captureGraph startRecordingWithFolder:]");
                    ok = false;
                }
            }
        }
        for (auto it = secondaries_.begin(); ok && it != secondaries_.end(); ++it) {
            CaptureGraphInfo& info = it->second;
            if (info.streamId.empty()) {
                ok = BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "info.streamId"), &failure);
                break;
            }
            if (!info.captureGraph) {
                ok = BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "info.captureGraph"),
                                          &failure);
                break;
            }
            attempted.push_back(info.captureGraph);
            Error e;
            if (!info.captureGraph->startRecordingWithFolder(recordingFolder_, info.streamId, broadcastScheme_,
                                                             broadcastServerName_, &e)) {
                failure = passOn(e, BRVRErrorFalse, "[info.captureGraph startRecordingWithFolder:]");
                ok = false;
            }
        }
        if (!ok) {
            // No hub of a failed start may keep encoding: the graphs that
            // started end their recording now; their sessions keep running
            // for the previews until Reset.
            stopGraphsAfterFailedStart(attempted);
            stateMachine_.takeAction(BRVRActionFail);
            deviceManager_.enableScreenChangeDetection(true);
            callHandler(handler, false, failure);
            return;
        }
        stateMachine_.takeAction(BRVRActionStarted);
        callHandler(handler, true, std::nullopt);
    });
}

void BRVRRecorder::stopGraphsAfterFailedStart(const std::vector<std::shared_ptr<BRVRCaptureGraph>>& started) {
    for (const auto& graph : started) graph->stopRecordingSkipStopCaptureGraph(true, nullptr);
}

void BRVRRecorder::endAllStreams(CompletionHandler handler, std::function<bool()> admit, BRVRAction done) {
    serialProcessQueue_->async([this, admit = std::move(admit), done, handler = std::move(handler)] {
        if (!admit()) {
            refuse(handler);
            return;
        }
        // A stream whose files could not be written to the end (a full
        // disk) fails the stop: the recording must not pass for complete.
        const std::optional<Error> failure = tearDownAllStreams();
        stateMachine_.takeAction(done);
        if (failure && done == BRVRActionStopped) {
            BRVR_LOG_ERROR_OBJECT(*failure);
            callHandler(handler, false, failure);
            return;
        }
        callHandler(handler, true, std::nullopt);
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

void BRVRRecorder::dropGraph(CaptureGraphInfo& info) {
    std::shared_ptr<BRVRCaptureGraph> dropped;
    modifyRecords([&] { dropped = std::move(info.captureGraph); });
    // The graph goes here, outside the records' lock: its end waits for its
    // delivery threads.
}

void BRVRRecorder::releaseDevice(BRVRDevicePtr& device, std::string& deviceId) {
    if (device) {
        device->setSelected(false);
        stopObserving(device);
    }
    modifyRecords([&] {
        device.reset();
        deviceId.clear();
    });
}

// Serves stop, reset and abort. Linux keeps no graph alive past its stop: the
// screen capture that needed that on old systems does not exist here.
std::optional<Error> BRVRRecorder::tearDownAllStreams() {
    std::optional<Error> failure;
    const auto stopGraph = [this, &failure](CaptureGraphInfo& info) {
        if (!info.captureGraph) return;
        Error error;
        if (!info.captureGraph->stopRecordingSkipStopCaptureGraph(false, &error) && !failure) failure = error;
        info.captureGraph->setDelegate(nullptr);
        dropGraph(info);
    };
    stopGraph(primary_);
    releaseDevice(primary_.audioDevice, primary_.audioDeviceId);
    releaseDevice(primary_.videoDevice, primary_.videoDeviceId);
    for (auto& [id, info] : secondaries_) {
        stopGraph(info);
        releaseDevice(info.videoDevice, info.videoDeviceId);
    }
    modifyRecords([&] { secondaries_.clear(); });
    deviceManager_.enableScreenChangeDetection(true);
    return failure;
}

// ---------------------------------------------------------------------------
// Configuration

void BRVRRecorder::runConfiguration(CompletionHandler handler, const std::function<bool(Error*)>& work,
                                    bool logRefusal) {
    if (!stateMachine_.takeAction(BRVRActionBeginConfiguration)) {
        if (!handler && !logRefusal) return;
        const Error e = refusedByState();
        if (logRefusal) BRVR_LOG_ERROR_OBJECT(e);
        callHandler(handler, false, e);
        return;
    }
    Error failure;
    const bool ok = work(&failure);
    if (ok) {
        stateMachine_.takeAction(BRVRActionEndConfiguration);
    } else if (failure.code() != BRVRErrorInvalidRecorderState) {
        stateMachine_.takeAction(BRVRActionFail);
    }
    callHandler(handler, ok, ok ? std::nullopt : std::optional<Error>(failure));
}

void BRVRRecorder::configure(std::function<bool(Error*)> work, bool logRefusal, CompletionHandler handler,
                             ReleaseOnFailure release) {
    serialProcessQueue_->async([this, work = std::move(work), logRefusal, release, handler = std::move(handler)] {
        if (release == ReleaseOnFailure::Nothing) {
            runConfiguration(handler, work, logRefusal);
            return;
        }
        runConfiguration(
            [this, release, &handler](bool ok, const std::optional<Error>& e) {
                // A refused configuration changes nothing; any other failure
                // leaves the primary stream without the device it was given.
                if (!ok && e && e->code() != BRVRErrorInvalidRecorderState) {
                    if (release == ReleaseOnFailure::PrimaryAudio) {
                        releaseDevice(primary_.audioDevice, primary_.audioDeviceId);
                    } else {
                        releaseDevice(primary_.videoDevice, primary_.videoDeviceId);
                    }
                }
                callHandler(handler, ok, e);
            },
            work, logRefusal);
    });
}

bool BRVRRecorder::isScreenId(const std::string& deviceId) { return deviceId.rfind(kScreenPrefix, 0) == 0; }

bool BRVRRecorder::parseDisplayId(const std::string& deviceId, uint32_t* outDisplayId, Error* error) {
    const char* digits = deviceId.c_str() + std::char_traits<char>::length(kScreenPrefix);
    const auto parsedId = static_cast<uint32_t>(std::strtoul(digits, nullptr, 10));
    if (parsedId == 0) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "parsedId != 0"), error);
    }
    *outDisplayId = parsedId;
    return true;
}

bool BRVRRecorder::checkDevice(const std::string& deviceId, BRVRDeviceMediaType mediaType, BRVRDevicePtr* outDevice,
                               Error* error) const {
    const auto list = deviceManager_.list();
    const auto it = list->find(deviceId);
    if (it == list->end() || it->second->mediaType() != mediaType) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorDeviceNotFound), error);
    }
    if (it->second->selected()) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorDeviceAlreadySelected), error);
    }
    if (!it->second->active()) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorDeviceNotAvailable), error);
    }
    *outDevice = it->second;
    return true;
}

bool BRVRRecorder::tearDownGraph(CaptureGraphInfo& info, Error* error) {
    if (!info.captureGraph) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "info.captureGraph"), error);
    }
    Error e;
    if (!info.captureGraph->stopAndCleanupCaptureSessionWithError(&e)) {
        brv::assignError(error,
                         passOn(e, BRVRErrorFalse, "[info.captureGraph stopAndCleanupCaptureSessionWithError:]"));
        return false;
    }
    return true;
}

bool BRVRRecorder::makePreviewLayer(CaptureGraphInfo& info, Error* error) {
    const bool isPrimary = primary_.videoDeviceId == info.videoDeviceId;
    const bool isScreen = info.videoDevice && info.videoDevice->videoSubtype() == BRVRVideoSubtypeScreen;
    const auto defaults = BRVRDefaults::sharedInstance();
    if (defaults && defaults->screenCapturePreviewWorkaroundEnabled() && isScreen) {
        BRVLog("Warning:  Skipping creation of preview layer for secondary device %s due to workaround for macOS 10.12",
               info.videoDeviceId.c_str());
        return true;
    }
    if (isPrimary && isScreen) {
        BRVLog(
            "Skipping creation of preview layer for primary device %s due to audio device incompatability with macOS "
            "10.12+ preview hide/show",
            info.videoDeviceId.c_str());
        return true;
    }
    brv::capture::PreviewLayerPtr layer;
    Error e;
    if (!info.captureGraph || !info.captureGraph->getPreviewLayer(&layer, &e)) {
        brv::assignError(error, passOn(e, BRVRErrorFalse, "[info.captureGraph getPreviewLayer:&layer error:error]"));
        return false;
    }
    modifyRecords([&] { info.previewLayer = layer; });
    return true;
}

bool BRVRRecorder::buildPrimaryGraph(Error* error) {
    CaptureDevicePtr audio;
    CaptureDevicePtr video;
    uint32_t displayId = 0;
    if (!primary_.audioDeviceId.empty()) {
        audio = primary_.audioDevice ? primary_.audioDevice->captureDevice() : nullptr;
        if (!audio) {
            return BRVLogAndAssignError(
                BRVErrors::errorWithCode(BRVRErrorValueIsNil, "self.primary.audioDevice.captureDevice"), error);
        }
    }
    if (!primary_.videoDeviceId.empty()) {
        if (isScreenId(primary_.videoDeviceId)) {
            if (!parseDisplayId(primary_.videoDeviceId, &displayId, error)) return false;
        } else {
            video = primary_.videoDevice ? primary_.videoDevice->captureDevice() : nullptr;
            if (!video) {
                return BRVLogAndAssignError(
                    BRVErrors::errorWithCode(BRVRErrorValueIsNil, "self.primary.videoDevice.captureDevice"), error);
            }
        }
    }
    if (!primary_.audioDevice && !primary_.videoDevice) return true;
    Error e;
    auto graph = BRVRCaptureGraph::create(audio, primary_.audioBitrate, recordSystemAudio_.load(), video, displayId,
                                          primary_.videoQualitySettings, true, &e, environment_.graph);
    modifyRecords([&] { primary_.captureGraph = graph; });
    if (!graph) {
        brv::assignError(error, passOn(e, BRVRErrorValueIsNil, "[[BRVRCaptureGraph alloc] initWithAudioDevice:]"));
        return false;
    }
    graph->setDelegate(this);
    if (primary_.videoDevice) return makePreviewLayer(primary_, error);
    return true;
}

bool BRVRRecorder::dropPrimaryGraphForRebuild(Error* error) {
    modifyRecords([&] { primary_.previewLayer.reset(); });
    if (!primary_.captureGraph) return true;
    if (!tearDownGraph(primary_, error)) return false;
    primary_.captureGraph->setDelegate(nullptr);
    dropGraph(primary_);
    const auto defaults = BRVRDefaults::sharedInstance();
    clock_.sleepFor(std::chrono::seconds(defaults ? defaults->primaryGraphReconstructBufferSeconds() : 0));
    return true;
}

bool BRVRRecorder::replacePrimaryDevice(bool audio, const std::string& deviceId, int32_t bitrate,
                                        const std::optional<BRVRVideoQualitySettings>& preset, Error* error) {
    if (!dropPrimaryGraphForRebuild(error)) return false;
    BRVRDevicePtr& held = audio ? primary_.audioDevice : primary_.videoDevice;
    std::string& heldId = audio ? primary_.audioDeviceId : primary_.videoDeviceId;
    if (held) releaseDevice(held, heldId);
    if (!deviceId.empty()) {
        BRVRDevicePtr device;
        if (!checkDevice(deviceId, audio ? BRVRMediaTypeAudio : BRVRMediaTypeVideo, &device, error)) return false;
        device->setSelected(true);
        modifyRecords([&] {
            held = device;
            heldId = deviceId;
            if (audio) primary_.audioBitrate = bitrate;
            if (!audio && preset) primary_.videoQualitySettings = *preset;
        });
    }
    if (!buildPrimaryGraph(error)) return false;
    if (held) startObserving(held);
    return true;
}

void BRVRRecorder::addPrimaryAudioDevice(const std::string& deviceId, int32_t bitrate, CompletionHandler handler) {
    auto work = [this, deviceId, bitrate](Error* error) {
        return replacePrimaryDevice(true, deviceId, bitrate, std::nullopt, error);
    };
    configure(std::move(work), true, std::move(handler), ReleaseOnFailure::PrimaryAudio);
}

void BRVRRecorder::addPrimaryVideoDevice(const std::string& deviceId, const BRVRVideoQualitySettings& qualitySettings,
                                         CompletionHandler handler) {
    auto work = [this, deviceId, preset = qualitySettings](Error* error) {
        return replacePrimaryDevice(false, deviceId, 0, preset, error);
    };
    configure(std::move(work), true, std::move(handler), ReleaseOnFailure::PrimaryVideo);
}

bool BRVRRecorder::setSystemAudio(bool on, Error* error) {
    if (!dropPrimaryGraphForRebuild(error)) return false;
    recordSystemAudio_ = on;
    return buildPrimaryGraph(error);
}

void BRVRRecorder::addSystemAudioDeviceWithCompletionHandler(CompletionHandler handler) {
    configure([this](Error* error) { return setSystemAudio(true, error); }, true, std::move(handler),
              ReleaseOnFailure::PrimaryAudio);
}

void BRVRRecorder::removeSystemAudioDeviceWithCompletionHandler(CompletionHandler handler) {
    configure([this](Error* error) { return setSystemAudio(false, error); }, true, std::move(handler),
              ReleaseOnFailure::PrimaryAudio);
}

bool BRVRRecorder::removeSecondary(const std::string& deviceId, Error* error) {
    CaptureGraphInfo info;
    {
        std::lock_guard lock(recordsMutex_);
        const auto it = secondaries_.find(deviceId);
        if (it == secondaries_.end()) return true;
        info = std::move(it->second);
        secondaries_.erase(it);
    }
    if (!tearDownGraph(info, error)) return false;
    info.captureGraph->setDelegate(nullptr);
    info.captureGraph.reset();
    info.previewLayer.reset();
    if (!info.videoDevice) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "info.videoDevice"), error);
    }
    info.videoDevice->setSelected(false);
    stopObserving(info.videoDevice);
    return true;
}

bool BRVRRecorder::addSecondary(const std::string& deviceId, const BRVRVideoQualitySettings& preset, Error* error) {
    if (!removeSecondary(deviceId, error)) return false;
    BRVRDevicePtr device;
    if (!checkDevice(deviceId, BRVRMediaTypeVideo, &device, error)) return false;
    CaptureGraphInfo info;
    info.videoDeviceId = deviceId;
    info.videoQualitySettings = preset;
    info.videoDevice = device;
    CaptureDevicePtr video;
    uint32_t displayId = 0;
    if (isScreenId(deviceId)) {
        if (!parseDisplayId(deviceId, &displayId, error)) return false;
    } else {
        video = device->captureDevice();
        if (!video) {
            return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "info.videoDevice.captureDevice"),
                                        error);
        }
    }
    Error e;
    info.captureGraph = BRVRCaptureGraph::create(nullptr, 0, recordSystemAudio_.load(), video, displayId,
                                                 info.videoQualitySettings, false, &e, environment_.graph);
    if (!info.captureGraph) {
        brv::assignError(error, passOn(e, BRVRErrorValueIsNil, "[[BRVRCaptureGraph alloc] initWithAudioDevice:]"));
        return false;
    }
    if (!makePreviewLayer(info, error)) {
        // The new record is discarded with its graph.
        info.captureGraph->stopAndCleanupCaptureSessionWithError(nullptr);
        return false;
    }
    info.captureGraph->setDelegate(this);
    startObserving(device);
    device->setSelected(true);
    modifyRecords([&] { secondaries_[deviceId] = std::move(info); });
    return true;
}

void BRVRRecorder::addSecondaryVideoDevice(const std::string& deviceId, const BRVRVideoQualitySettings& qualitySettings,
                                           CompletionHandler handler) {
    configure(
        [this, deviceId, preset = qualitySettings](Error* error) { return addSecondary(deviceId, preset, error); },
        true, std::move(handler));
}

void BRVRRecorder::removeSecondaryVideoDevice(const std::string& deviceId, CompletionHandler handler) {
    configure([this, deviceId](Error* error) { return removeSecondary(deviceId, error); }, true, std::move(handler));
}

void BRVRRecorder::setPrimaryStreamId(const std::string& streamId, CompletionHandler handler) {
    configure(
        [this, streamId](Error*) {
            modifyRecords([&] { primary_.streamId = streamId; });
            return true;
        },
        false, std::move(handler));
}

void BRVRRecorder::setSecondaryStreamId(const std::string& streamId, const std::string& forVideoDevice,
                                        CompletionHandler handler) {
    serialProcessQueue_->async([this, streamId, forVideoDevice, handler = std::move(handler)] {
        // Looked up before the configuration begins: a missing stream leaves
        // the state as it was.
        if (secondaries_.find(forVideoDevice) == secondaries_.end()) {
            Error e;
            BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorDeviceNotFound), &e);
            callHandler(handler, false, e);
            return;
        }
        runConfiguration(
            handler,
            [&](Error* error) {
                std::lock_guard lock(recordsMutex_);
                const auto it = secondaries_.find(forVideoDevice);
                if (it == secondaries_.end()) {
                    return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorDeviceNotFound), error);
                }
                it->second.streamId = streamId;
                return true;
            },
            false);
    });
}

void BRVRRecorder::setRecordingFolder(const std::string& folder, CompletionHandler handler) {
    configure(
        [this, folder](Error*) {
            modifyRecords([&] { recordingFolder_ = folder; });
            return true;
        },
        false, std::move(handler));
}

void BRVRRecorder::setBroadcastScheme(const std::optional<std::string>& scheme,
                                      const std::optional<std::string>& serverName, CompletionHandler handler) {
    configure(
        [this, scheme, serverName](Error*) {
            modifyRecords([&] {
                broadcastScheme_ = scheme;
                broadcastServerName_ = serverName;
            });
            return true;
        },
        false, std::move(handler));
}

void BRVRRecorder::recreateCaptureGraphPreviewLayer(const std::string& deviceId, std::function<void(bool)> completion) {
    bool isPrimary = false;
    {
        std::lock_guard lock(recordsMutex_);
        if (primary_.videoDevice && primary_.videoDevice->id() == deviceId) {
            isPrimary = true;
        } else if (secondaries_.find(deviceId) == secondaries_.end()) {
            if (completion) completion(false);
            return;
        }
    }
    serialProcessQueue_->async([this, deviceId, isPrimary, completion = std::move(completion)] {
        CaptureGraphInfo* info = nullptr;
        if (isPrimary) {
            info = &primary_;
        } else if (auto it = secondaries_.find(deviceId); it != secondaries_.end()) {
            info = &it->second;
        }
        const bool ok = info && info->captureGraph && makePreviewLayer(*info, nullptr);
        if (completion) completion(ok);
    });
}

// ---------------------------------------------------------------------------
// Device loss and runtime errors

void BRVRRecorder::startObserving(const BRVRDevicePtr& device) {
    std::lock_guard lock(observedMutex_);
    observed_[device->id()] = device->active();
}

void BRVRRecorder::stopObserving(const BRVRDevicePtr& device) {
    std::lock_guard lock(observedMutex_);
    observed_.erase(device->id());
}

bool BRVRRecorder::isObservingDevice(const std::string& deviceId) const {
    std::lock_guard lock(observedMutex_);
    return observed_.count(deviceId) > 0;
}

void BRVRRecorder::deviceListChanged() {
    const auto list = deviceManager_.list();
    {
        std::lock_guard lock(listMutex_);
        deviceList_ = list;
    }
    BRVLog("Device list change is detected.");
    if (auto* d = delegate_.load()) d->recorderDeviceListChanged();

    std::vector<std::string> lost;
    {
        std::lock_guard lock(observedMutex_);
        for (auto& [id, wasActive] : observed_) {
            const auto it = list->find(id);
            const bool active = it != list->end() && it->second->active();
            if (active == wasActive) continue;
            BRVLog("Device status change: ID: %s, active: %hhd -> %hhd, name: %s", id.c_str(),
                   static_cast<signed char>(wasActive), static_cast<signed char>(active),
                   it != list->end() ? it->second->localizedName().c_str() : "(null)");
            if (wasActive && !active) lost.push_back(id);
            wasActive = active;
        }
    }
    for (const auto& id : lost) onDisconnectedDevice(id);
}

void BRVRRecorder::onDisconnectedDevice(const std::string& deviceId) {
    serialProcessQueue_->async([this, deviceId] {
        const BRVRState state = stateMachine_.state();
        const bool running = state == BRVRStateStarting || state == BRVRStateRecording;
        bool primaryMatch = false;
        bool secondaryMatch = false;
        std::string name;
        if (primary_.captureGraph) {
            if (primary_.audioDeviceId == deviceId && primary_.audioDevice) {
                primaryMatch = true;
                name = primary_.audioDevice->localizedName();
            } else if (primary_.videoDeviceId == deviceId && primary_.videoDevice) {
                primaryMatch = true;
                name = primary_.videoDevice->localizedName();
            }
        }
        for (const auto& [id, info] : secondaries_) {
            if (info.captureGraph && info.videoDeviceId == deviceId && info.videoDevice) {
                secondaryMatch = true;
                name = info.videoDevice->localizedName();
                break;
            }
        }
        if (running && (primaryMatch || secondaryMatch)) {
            Error e = BRVErrors::errorWithCustomUserInfo({{BRVRDisconnectedDeviceNameKey, name}},
                                                         BRVRErrorDeviceDisconnected, name, deviceId);
            BRVR_LOG_ERROR_OBJECT(e);
            stopDueToError(e);
            return;
        }
        if (state != BRVRStateStopped) return;
        if (primaryMatch) {
            clearPrimaryCaptureGraphWithError(nullptr);
            if (auto* d = delegate_.load()) d->recorderPrimaryDeviceDisconnectedWhilePreviewing();
        } else if (secondaryMatch) {
            removeSecondaryVideoDevice(deviceId, nullptr);
        }
    });
}

bool BRVRRecorder::clearPrimaryCaptureGraphWithError(Error* error) {
    if (!stateMachine_.takeAction(BRVRActionBeginConfiguration)) {
        return BRVLogAndAssignError(refusedByState(), error);
    }
    Error failure;
    bool ok = true;
    if (primary_.captureGraph) {
        ok = tearDownGraph(primary_, &failure);
        clock_.sleepFor(
            brv::Clock::Seconds(defaultsReal(&BRVRDefaults::sleepAfterSessionStopOnAudioDeviceDisconnected)));
        primary_.captureGraph->setDelegate(nullptr);
        dropGraph(primary_);
    }
    releaseDevice(primary_.audioDevice, primary_.audioDeviceId);
    releaseDevice(primary_.videoDevice, primary_.videoDeviceId);
    modifyRecords([&] { primary_.previewLayer.reset(); });
    if (!ok) {
        stateMachine_.takeAction(BRVRActionFail);
        brv::assignError(error, failure);
        return false;
    }
    stateMachine_.takeAction(BRVRActionEndConfiguration);
    return true;
}

void BRVRRecorder::stopDueToError(const Error& error) {
    if (!stateMachine_.canTakeAction(BRVRActionAbort)) return;
    {
        std::lock_guard lock(listMutex_);
        if (!errorReason_) errorReason_ = error;
    }
    clock_.sleepFor(brv::Clock::Seconds(defaultsReal(&BRVRDefaults::sleepAfterSessionStopOnAudioDeviceDisconnected)));
    tearDownAllStreams();
    stateMachine_.takeAction(BRVRActionAbort);
}

void BRVRRecorder::sessionRuntimeError(const Error& error, BRVRCaptureGraph* /*graph*/) {
    serialProcessQueue_->async([this, error] { stopDueToError(error); });
}

void BRVRRecorder::sampleValidationFailedWithError(const Error& error, BRVRCaptureGraph* graph, bool forAudio) {
    std::string deviceId;
    {
        std::lock_guard lock(recordsMutex_);
        if (graph && primary_.captureGraph.get() == graph) {
            deviceId = forAudio ? primary_.audioDeviceId : primary_.videoDeviceId;
        }
        for (const auto& [id, info] : secondaries_) {
            if (graph && info.captureGraph.get() == graph) deviceId = info.videoDeviceId;
        }
    }
    if (deviceId.empty()) return;
    serialSampleValidationFailureQueue_->async([this, deviceId, error] {
        if (auto* d = delegate_.load()) d->recorderSampleValidationFailedForDeviceId(deviceId, error);
    });
}

void BRVRRecorder::suppressSampleValidationForError(BRVRErrorCode code, const std::string& forDeviceId) {
    std::shared_ptr<BRVRCaptureGraph> graph;
    bool forAudio = false;
    {
        std::lock_guard lock(recordsMutex_);
        if (!forDeviceId.empty() && forDeviceId == primary_.audioDeviceId) {
            graph = primary_.captureGraph;
            forAudio = true;
        } else if (!forDeviceId.empty() && forDeviceId == primary_.videoDeviceId) {
            graph = primary_.captureGraph;
        } else if (const auto* info = findSecondaryLocked(forDeviceId)) {
            graph = info->captureGraph;
        }
    }
    if (graph) graph->suppressSampleValidationForError(code, forAudio);
}

// ---------------------------------------------------------------------------
// Synchronous queries

const CaptureGraphInfo* BRVRRecorder::findSecondaryLocked(const std::string& deviceId) const {
    const auto it = secondaries_.find(deviceId);
    return it == secondaries_.end() ? nullptr : &it->second;
}

std::shared_ptr<BRVRCaptureGraph> BRVRRecorder::primaryGraph() const {
    std::lock_guard lock(recordsMutex_);
    return primary_.captureGraph;
}

bool BRVRRecorder::getPreviewLayer(brv::capture::PreviewLayerPtr* outPreviewLayer, const std::string& forVideoDevice,
                                   Error* error) const {
    if (!outPreviewLayer) return missingOut("outPreviewLayer != nil", error);
    std::lock_guard lock(recordsMutex_);
    if (!primary_.videoDeviceId.empty() && primary_.videoDeviceId == forVideoDevice) {
        *outPreviewLayer = primary_.previewLayer;
        return true;
    }
    if (const auto* info = findSecondaryLocked(forVideoDevice)) {
        *outPreviewLayer = info->previewLayer;
        return true;
    }
    return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorPreviewNotAvailable), error);
}

float BRVRRecorder::getAudioLevel() const {
    const auto graph = primaryGraph();
    return graph ? graph->getAudioLevel() : 0.0f;
}

std::shared_ptr<BRVRCaptureGraph> BRVRRecorder::readyPrimaryGraph(Error* error, brv::SourceLocation where) const {
    auto graph = primaryGraph();
    if (!graph) BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorCaptureGraphNotReady), error, where);
    return graph;
}

std::shared_ptr<BRVRCaptureGraph> BRVRRecorder::readySecondaryGraph(const std::string& deviceId, Error* error,
                                                                    brv::SourceLocation where) const {
    std::shared_ptr<BRVRCaptureGraph> graph;
    {
        std::lock_guard lock(recordsMutex_);
        const auto* info = findSecondaryLocked(deviceId);
        if (!info) {
            BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorDeviceNotFound), error, where);
            return nullptr;
        }
        graph = info->captureGraph;
    }
    if (!graph) BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorCaptureGraphNotReady), error, where);
    return graph;
}

bool BRVRRecorder::getPrimaryStreamTag(std::string* outTag, Error* error) const {
    if (!outTag) return missingOut("outTag != nil", error);
    return askGraph(readyPrimaryGraph(error), "[self.primary.captureGraph getStreamTag:error:]", error,
                    [outTag](BRVRCaptureGraph& graph, Error* e) { return graph.getStreamTag(outTag, e); });
}

bool BRVRRecorder::getSecondaryStreamTag(std::string* outTag, const std::string& forVideoDevice, Error* error) const {
    if (!outTag) return missingOut("outTag != nil", error);
    return askGraph(readySecondaryGraph(forVideoDevice, error), "[info.captureGraph getStreamTag:error:]", error,
                    [outTag](BRVRCaptureGraph& graph, Error* e) { return graph.getStreamTag(outTag, e); });
}

bool BRVRRecorder::getPrimaryFileList(std::set<std::string>* outFiles, Error* error) const {
    if (!outFiles) return missingOut("outFiles != nil", error);
    return askGraph(readyPrimaryGraph(error), "[self.primary.captureGraph getFileList:error:]", error,
                    [outFiles](BRVRCaptureGraph& graph, Error* e) { return graph.getFileList(outFiles, e); });
}

bool BRVRRecorder::getSecondaryFileList(std::set<std::string>* outFiles, const std::string& forVideoDevice,
                                        Error* error) const {
    if (!outFiles) return missingOut("outFiles != nil", error);
    return askGraph(readySecondaryGraph(forVideoDevice, error), "[info.captureGraph getFileList:error:]", error,
                    [outFiles](BRVRCaptureGraph& graph, Error* e) { return graph.getFileList(outFiles, e); });
}

bool BRVRRecorder::getPrimaryRecordingStartTime(WallTime* outTime, Error* error) const {
    if (!outTime) return missingOut("outTime != nil", error);
    return startTimeOf(readyPrimaryGraph(error), outTime, error);
}

bool BRVRRecorder::getSecondaryRecordingStartTime(WallTime* outTime, const std::string& forVideoDevice,
                                                  Error* error) const {
    if (!outTime) return missingOut("outTime != nil", error);
    return startTimeOf(readySecondaryGraph(forVideoDevice, error), outTime, error);
}

void BRVRRecorder::releasePrimaryPreviewLayer() {
    BRVLog("-[BRVRRecorder releasePrimaryPreviewLayer]");
    if (const auto graph = primaryGraph()) graph->releasePreviewLayer();
}

void BRVRRecorder::releaseSecondaryPreviewLayerForDeviceId(const std::string& deviceId) {
    BRVLog("-[BRVRRecorder releaseSecondaryPreviewLayerForDeviceId:] %s", deviceId.c_str());
    std::shared_ptr<BRVRCaptureGraph> graph;
    {
        std::lock_guard lock(recordsMutex_);
        if (const auto* info = findSecondaryLocked(deviceId)) graph = info->captureGraph;
    }
    if (graph) graph->releasePreviewLayer();
}

CaptureGraphInfo BRVRRecorder::primaryInfo() const {
    std::lock_guard lock(recordsMutex_);
    return primary_;
}

std::optional<CaptureGraphInfo> BRVRRecorder::secondaryInfo(const std::string& deviceId) const {
    std::lock_guard lock(recordsMutex_);
    if (const auto* info = findSecondaryLocked(deviceId)) return *info;
    return std::nullopt;
}

std::vector<std::string> BRVRRecorder::secondaryDeviceIds() const {
    std::lock_guard lock(recordsMutex_);
    std::vector<std::string> ids;
    for (const auto& [id, info] : secondaries_) ids.push_back(id);
    return ids;
}
