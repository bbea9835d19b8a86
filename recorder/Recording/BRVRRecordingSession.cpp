/*
 * Keeps the selected devices, capture graph and preview layer of one primary stream and a keyed
 * set of secondary streams, and starts or ends their recordings as a group. Changing a primary
 * device stops the old graph, waits for the devices to settle, then builds a new graph from the
 * record. Secondary streams are replaced at once, without a wait. The owner's queue reads the
 * records directly, but changes to them go through modifyRecords because other threads may query
 * them. Recording needs a folder and a stream id for each graph before startAllStreams, and
 * tearDownAllStreams undoes both the recording and the device selection.
 */
#include "recorder/Recording/BRVRRecordingSession.h"

#include <cstdlib>
#include <utility>

#include "Groundwork/BRVLog.h"
#include "recorder/Recording/BRVErrors.h"
#include "recorder/Recording/BRVRDefaults.h"
#include "recorder/Recording/BRVRDeviceManager.h"
#include "recorder/Recording/BRVRDevicePresence.h"

using brv::Error;
using brv::capture::CaptureDevicePtr;
using groundwork::BRVLog;

namespace {

// A device id with this prefix names a display, and the decimal number after it is the display id:
// "SCREEN_12" stands for display 12. Such ids take the display path when a graph is built and need
// no capture device.
constexpr const char* kScreenPrefix = "SCREEN_";

// The error a failed call gave, or `fallback` naming the call when it gave none.
Error sessionPassOn(const Error& given, BRVRErrorCode fallback, const char* what) {
    // An error counts as given when either its code or its domain is set, so a code of 0 with a
    // domain is still passed on unchanged. Only a wholly blank error is replaced and logged here.
    if (given.code() != 0 || !given.domain().empty()) return given;
    Error made = BRVErrors::errorWithCode(fallback, what);
    BRVR_LOG_ERROR_OBJECT(made);
    return made;
}

}  // namespace

// The clock is read from the member parts_, not from the parameter, which has already been moved
// from. This relies on parts_ being declared before clock_, and on the environment's clock pointer
// not being null.
BRVRRecordingSession::BRVRRecordingSession(Parts parts) : parts_(std::move(parts)), clock_(*parts_.graph.clock) {}

// ---------------------------------------------------------------------------
// Waits

void BRVRRecordingSession::afterWait(double seconds, std::function<void()> then) {
    // Written as a negated comparison so that NaN takes this branch along with zero and negative
    // values. The continuation then runs inside this call, so a caller must be ready for it to
    // finish before afterWait returns.
    if (!(seconds > 0)) {
        then();
        return;
    }
    // There is room for one continuation. Starting a second wait while one is pending would
    // overwrite the first, which would then never run, nor would the completion it carries.
    afterWait_ = std::move(then);
    // The continuation is posted, not run inside the timer's own task: it
    // may well start the next wait, which replaces this timer.
    wait_ = brv::dispatch::scheduleOnce(clock_, brv::Clock::Seconds(seconds), parts_.owner, [this] {
        // Emptying afterWait_ before posting makes the continuation run once: from here on
        // finishWaitNow finds nothing pending and returns false, even if the posted task has not
        // run yet.
        if (auto then = std::exchange(afterWait_, nullptr)) parts_.owner.async(std::move(then));
    });
}

bool BRVRRecordingSession::finishWaitNow() {
    BRV_CHECK_OWNER(parts_.owner);
    if (!afterWait_) return false;
    // The timer goes before the continuation runs. The continuation may start another wait and
    // store a new timer in wait_, which a later reset would destroy.
    wait_.reset();
    // The function is moved out before it is called, so the continuation can store a successor in
    // afterWait_ without destroying itself while it runs.
    std::exchange(afterWait_, nullptr)();
    return true;
}

// ---------------------------------------------------------------------------
// Records

void BRVRRecordingSession::dropGraph(CaptureGraphInfo& info) {
    std::shared_ptr<BRVRCaptureGraph> dropped;
    modifyRecords([&] { dropped = std::move(info.captureGraph); });
    // The graph goes here, outside the records' lock: its end waits for its
    // delivery threads.
}

// Takes references to a record's own fields, so both end up empty in the record. The selected mark
// and the presence tracking are undone first because they need the device pointer. An id with no
// device behind it is still cleared.
void BRVRRecordingSession::releaseDevice(BRVRDevicePtr& device, std::string& deviceId) {
    if (device) {
        device->setSelected(false);
        parts_.presence.stopFollowing(device);
    }
    modifyRecords([&] {
        device.reset();
        deviceId.clear();
    });
}

// Touches only the selection; a graph already built from the device stays in the record.
void BRVRRecordingSession::releasePrimaryDevice(bool audio) {
    if (audio) {
        releaseDevice(primary_.audioDevice, primary_.audioDeviceId);
    } else {
        releaseDevice(primary_.videoDevice, primary_.videoDeviceId);
    }
}

bool BRVRRecordingSession::hasSecondary(const std::string& deviceId) const {
    return secondaries_.find(deviceId) != secondaries_.end();
}

void BRVRRecordingSession::setPrimaryStreamId(const std::string& streamId) {
    modifyRecords([&] { primary_.streamId = streamId; });
}

// A stream id can only be given to a secondary stream that addSecondary has already stored; an
// unknown device id is an error, not a new record.
bool BRVRRecordingSession::setSecondaryStreamId(const std::string& deviceId, const std::string& streamId,
                                                Error* error) {
    const auto it = secondaries_.find(deviceId);
    if (it == secondaries_.end()) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorDeviceNotFound), error);
    }
    modifyRecords([&] { it->second.streamId = streamId; });
    return true;
}

void BRVRRecordingSession::setRecordingFolder(const std::string& folder) { recordingFolder_ = folder; }

void BRVRRecordingSession::setBroadcastScheme(const std::optional<std::string>& scheme,
                                              const std::optional<std::string>& serverName) {
    // Both values are only stored here and are handed to each graph when startStream starts it, so
    // a change has no effect on graphs that are already recording.
    broadcastScheme_ = scheme;
    broadcastServerName_ = serverName;
}

std::vector<std::shared_ptr<BRVRCaptureGraph>> BRVRRecordingSession::detachAllGraphs() {
    std::vector<std::shared_ptr<BRVRCaptureGraph>> graphs;
    // All graphs leave in one change, so a reader on another thread does not see some streams
    // detached and others not. The graphs are not stopped: the caller becomes responsible for
    // them, while devices and ids stay in the records.
    modifyRecords([&] {
        if (primary_.captureGraph) graphs.push_back(std::move(primary_.captureGraph));
        for (auto& [id, info] : secondaries_) {
            if (info.captureGraph) graphs.push_back(std::move(info.captureGraph));
        }
    });
    for (const auto& graph : graphs) graph->setDelegate(nullptr);
    return graphs;
}

BRVRRecordingSession::DeviceUse BRVRRecordingSession::useOfDevice(const std::string& deviceId) const {
    DeviceUse use;
    // A device counts as used only once its stream has a graph; being selected is not enough.
    if (primary_.captureGraph) {
        if (primary_.audioDeviceId == deviceId && primary_.audioDevice) {
            use.primary = true;
            use.name = primary_.audioDevice->localizedName();
        } else if (primary_.videoDeviceId == deviceId && primary_.videoDevice) {
            use.primary = true;
            use.name = primary_.videoDevice->localizedName();
        }
    }
    // Both flags can be set, in which case the name comes from the secondary record. The search
    // ends at the first match, since one is enough to answer.
    for (const auto& [id, info] : secondaries_) {
        if (info.captureGraph && info.videoDeviceId == deviceId && info.videoDevice) {
            use.secondary = true;
            use.name = info.videoDevice->localizedName();
            break;
        }
    }
    return use;
}

// ---------------------------------------------------------------------------
// Starting and ending

bool BRVRRecordingSession::startStream(CaptureGraphInfo& info, const char* streamIdName, const char* failedCall,
                                       std::vector<std::shared_ptr<BRVRCaptureGraph>>* attempted, Error* error) {
    // The checks run before the graph is added to the attempted list, so a stream refused here is
    // not stopped by the rollback in startAllStreams.
    if (info.streamId.empty()) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, streamIdName), error);
    }
    if (!info.captureGraph) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "info.captureGraph"), error);
    }
    // A failure stored by captureFailed before recording began refuses the start and becomes its
    // error, so the caller learns the original cause.
    if (info.captureFailure) {
        BRVR_LOG_ERROR_OBJECT(*info.captureFailure);
        brv::assignError(error, *info.captureFailure);
        return false;
    }
    // Added before the start call, so that a graph whose start fails partway is also stopped by
    // the rollback.
    attempted->push_back(info.captureGraph);
    Error e;
    if (!info.captureGraph->startRecordingWithFolder(recordingFolder_, info.streamId, broadcastScheme_,
                                                     broadcastServerName_, &e)) {
        brv::assignError(error, sessionPassOn(e, BRVRErrorFalse, failedCall));
        return false;
    }
    return true;
}

bool BRVRRecordingSession::startAllStreams(Error* error) {
    if (recordingFolder_.empty()) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "self.recordingFolder"), error);
    }
    // Detection stays off for the whole recording. It comes back on in the failure path below or,
    // after a successful start, in tearDownAllStreams.
    parts_.deviceManager.enableScreenChangeDetection(false);
    std::vector<std::shared_ptr<BRVRCaptureGraph>> attempted;
    // A missing primary graph is no failure, which lets a recording consist of secondary streams
    // alone.
    bool ok = !primary_.captureGraph ||
              startStream(primary_, "self.primary.streamId", "[self.primary.captureGraph startRecordingWithFolder:]",
                          &attempted, error);
    // The first failure ends the loop. If the primary and one secondary start and the next
    // secondary fails, the attempted list holds those three, and later streams are never touched.
    for (auto it = secondaries_.begin(); ok && it != secondaries_.end(); ++it) {
        ok = startStream(it->second, "info.streamId", "[info.captureGraph startRecordingWithFolder:]", &attempted,
                         error);
    }
    if (ok) return true;
    // No hub of a failed start may keep encoding: the graphs that started
    // end their recording now; their sessions keep running for the previews
    // until Reset.
    for (const auto& graph : attempted) graph->stopRecordingSkipStopCaptureGraph(true, nullptr);
    parts_.deviceManager.enableScreenChangeDetection(true);
    return false;
}

// Linux keeps no graph alive past its stop: the screen capture that needed
// that on old systems does not exist here.
std::optional<Error> BRVRRecordingSession::tearDownAllStreams() {
    // Keeps the first failure only, and a failure does not stop the teardown. If the primary ends
    // well and two secondaries fail, the first of those two errors is returned and every stream is
    // still released.
    std::optional<Error> failure;
    const auto stopGraph = [this, &failure](CaptureGraphInfo& info) {
        if (!info.captureGraph) return;
        Error error;
        if (!info.captureGraph->stopRecordingSkipStopCaptureGraph(false, &error) && !failure) failure = error;
        // The delegate is cleared while the record still holds the graph, because dropGraph leaves
        // this pointer null.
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
    // The secondary records are erased together after the loop, since erasing them inside it would
    // invalidate the iteration.
    modifyRecords([&] { secondaries_.clear(); });
    parts_.deviceManager.enableScreenChangeDetection(true);
    return failure;
}

// ---------------------------------------------------------------------------
// Graphs

bool BRVRRecordingSession::isScreenId(const std::string& deviceId) { return deviceId.rfind(kScreenPrefix, 0) == 0; }

bool BRVRRecordingSession::parseDisplayId(const std::string& deviceId, uint32_t* outDisplayId, Error* error) {
    // Skips the prefix without checking for it, so callers must have tested the id with
    // isScreenId; a shorter string would be read past its end.
    const char* digits = deviceId.c_str() + std::char_traits<char>::length(kScreenPrefix);
    const auto parsedId = static_cast<uint32_t>(std::strtoul(digits, nullptr, 10));
    // "SCREEN_" and "SCREEN_x" both parse to 0 and are refused. Zero cannot serve as a display id
    // here because the graph builders pass it when the stream has no display.
    if (parsedId == 0) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "parsedId != 0"), error);
    }
    *outDisplayId = parsedId;
    return true;
}

// Only tests the device; marking it selected is left to the caller. An id of the wrong media type
// is reported as not found, just like an unknown one, and the selected test comes before the
// active test, so a device that is both selected and inactive reports the former.
bool BRVRRecordingSession::checkDevice(const std::string& deviceId, BRVRDeviceMediaType mediaType,
                                       BRVRDevicePtr* outDevice, Error* error) const {
    const auto list = parts_.deviceManager.list();
    const auto it = list->find(deviceId);
    if (it == list->end() || it->second->mediaType() != mediaType) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorDeviceNotFound), error);
    }
    // This keeps a device from serving two streams. A caller that wants to choose the same device
    // again must release it first.
    if (it->second->selected()) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorDeviceAlreadySelected), error);
    }
    if (!it->second->active()) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorDeviceNotAvailable), error);
    }
    *outDevice = it->second;
    return true;
}

// Stops the session but leaves the graph in the record. Callers clear the delegate and drop the
// graph themselves, and on failure the graph is still there for them to decide about.
bool BRVRRecordingSession::tearDownGraph(CaptureGraphInfo& info, Error* error) {
    if (!info.captureGraph) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "info.captureGraph"), error);
    }
    Error e;
    if (!info.captureGraph->stopAndCleanupCaptureSessionWithError(&e)) {
        brv::assignError(
            error, sessionPassOn(e, BRVRErrorFalse, "[info.captureGraph stopAndCleanupCaptureSessionWithError:]"));
        return false;
    }
    return true;
}

bool BRVRRecordingSession::makePreviewLayer(CaptureGraphInfo& info, Error* error) {
    // The ids are compared rather than the record addresses, because addSecondary passes a local
    // record that is not yet stored.
    const bool isPrimary = primary_.videoDeviceId == info.videoDeviceId;
    const bool isScreen = info.videoDevice && info.videoDevice->videoSubtype() == BRVRVideoSubtypeScreen;
    const auto defaults = BRVRDefaults::sharedInstance();
    if (defaults && defaults->screenCapturePreviewWorkaroundEnabled() && isScreen) {
        BRVLog("Warning:  Skipping creation of preview layer for secondary device %s due to workaround for macOS 10.12",
               info.videoDeviceId.c_str());
        // Success here means only that nothing went wrong, not that a layer exists. Both skipped
        // cases leave previewLayer as it was.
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
        brv::assignError(error,
                         sessionPassOn(e, BRVRErrorFalse, "[info.captureGraph getPreviewLayer:&layer error:error]"));
        return false;
    }
    modifyRecords([&] { info.previewLayer = layer; });
    return true;
}

bool BRVRRecordingSession::remakePreviewLayer(const std::string& deviceId) {
    CaptureGraphInfo* info = nullptr;
    // The primary is matched through its device, not its stored id, and is tried before the
    // secondaries. An unknown device or a stream without a graph gives false, and error details
    // are not handed back.
    if (primary_.videoDevice && primary_.videoDevice->id() == deviceId) {
        info = &primary_;
    } else if (auto it = secondaries_.find(deviceId); it != secondaries_.end()) {
        info = &it->second;
    }
    return info && info->captureGraph && makePreviewLayer(*info, nullptr);
}

bool BRVRRecordingSession::buildPrimaryGraph(Error* error) {
    CaptureDevicePtr audio;
    CaptureDevicePtr video;
    uint32_t displayId = 0;
    // An empty id means the stream has no audio, which is fine. An id without a capture device is
    // an error, so the graph is not silently built without the chosen input.
    if (!primary_.audioDeviceId.empty()) {
        audio = primary_.audioDevice ? primary_.audioDevice->captureDevice() : nullptr;
        if (!audio) {
            return BRVLogAndAssignError(
                BRVErrors::errorWithCode(BRVRErrorValueIsNil, "self.primary.audioDevice.captureDevice"), error);
        }
    }
    if (!primary_.videoDeviceId.empty()) {
        // A screen leaves video null and sets displayId; any other device does the reverse. The
        // graph gets both values and at most one of them is filled.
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
    // With no device left there is nothing to capture, so removing the last device ends in success
    // without a graph.
    if (!primary_.audioDevice && !primary_.videoDevice) return true;
    Error e;
    auto graph = BRVRCaptureGraph::create(audio, primary_.audioBitrate, recordSystemAudio_.load(), video, displayId,
                                          primary_.videoQualitySettings, true, &e, parts_.graph);
    // Stored before the null test, so a failed creation leaves the record with no graph. System
    // audio is read once at creation, which is why changing it takes a rebuild.
    modifyRecords([&] { primary_.captureGraph = graph; });
    if (!graph) {
        brv::assignError(error,
                         sessionPassOn(e, BRVRErrorValueIsNil, "[[BRVRCaptureGraph alloc] initWithAudioDevice:]"));
        return false;
    }
    graph->setDelegate(&parts_.graphDelegate);
    // An audio-only stream has no picture and so needs no preview layer.
    if (primary_.videoDevice) return makePreviewLayer(primary_, error);
    return true;
}

// The preview layer goes first, even when the teardown then fails. With no graph, or on failure,
// the completion runs inside this call; otherwise it runs after the settling time.
void BRVRRecordingSession::dropPrimaryGraphForRebuild(Done then) {
    modifyRecords([&] { primary_.previewLayer.reset(); });
    if (!primary_.captureGraph) {
        then(true, Error());
        return;
    }
    Error failure;
    // On failure the old graph keeps its place and its delegate, and the caller must not build
    // another over it.
    if (!tearDownGraph(primary_, &failure)) {
        then(false, failure);
        return;
    }
    primary_.captureGraph->setDelegate(nullptr);
    dropGraph(primary_);
    const auto defaults = BRVRDefaults::sharedInstance();
    // Without defaults the settling time is 0, and afterWait then continues at once.
    const double settle = defaults ? defaults->primaryGraphReconstructBufferSeconds() : 0;
    afterWait(settle, [then = std::move(then)] { then(true, Error()); });
}

bool BRVRRecordingSession::rebuildPrimary(bool audio, const std::string& deviceId, int32_t bitrate,
                                          const std::optional<BRVRVideoQualitySettings>& preset, Error* error) {
    // References to either the audio or the video fields let one path serve both kinds, and
    // assigning through them updates the primary record itself.
    BRVRDevicePtr& held = audio ? primary_.audioDevice : primary_.videoDevice;
    std::string& heldId = audio ? primary_.audioDeviceId : primary_.videoDeviceId;
    // The old device is released before the new one is checked. Otherwise choosing the same device
    // again, say to change its bitrate, would fail as already selected. An empty deviceId stops at
    // this release, which is how a device is removed.
    if (held) releaseDevice(held, heldId);
    if (!deviceId.empty()) {
        BRVRDevicePtr device;
        if (!checkDevice(deviceId, audio ? BRVRMediaTypeAudio : BRVRMediaTypeVideo, &device, error)) return false;
        device->setSelected(true);
        modifyRecords([&] {
            held = device;
            heldId = deviceId;
            if (audio) primary_.audioBitrate = bitrate;
            // An absent preset keeps the quality settings from before. Bitrate is stored only for
            // audio and a preset only for video, so changing one kind leaves the other's settings
            // alone.
            if (!audio && preset) primary_.videoQualitySettings = *preset;
        });
    }
    if (!buildPrimaryGraph(error)) return false;
    // Following starts only once the graph exists, and is skipped when the device was just
    // removed.
    if (held) parts_.presence.startFollowing(held);
    return true;
}

void BRVRRecordingSession::replacePrimaryDevice(bool audio, const std::string& deviceId, int32_t bitrate,
                                                const std::optional<BRVRVideoQualitySettings>& preset, Done done) {
    dropPrimaryGraphForRebuild(
        [this, audio, deviceId, bitrate, preset, done = std::move(done)](bool dropped, const Error& failure) {
            if (!dropped) {
                done(false, failure);
                return;
            }
            Error error;
            const bool ok = rebuildPrimary(audio, deviceId, bitrate, preset, &error);
            done(ok, error);
        });
}

void BRVRRecordingSession::setSystemAudio(bool on, Done done) {
    dropPrimaryGraphForRebuild([this, on, done = std::move(done)](bool dropped, const Error& failure) {
        if (!dropped) {
            done(false, failure);
            return;
        }
        // Set only after the old graph is gone, so a failed teardown leaves the earlier value in
        // force. Existing secondary graphs are not rebuilt and keep the value they were created
        // with.
        recordSystemAudio_ = on;
        Error error;
        const bool ok = buildPrimaryGraph(&error);
        done(ok, error);
    });
}

void BRVRRecordingSession::clearPrimaryStream(Done done) {
    // Both the immediate and the delayed path end here. The devices are released before the
    // completion runs, so it can select them again.
    const auto finish = [this](bool ok, const Error& failure, const Done& done) {
        releaseDevice(primary_.audioDevice, primary_.audioDeviceId);
        releaseDevice(primary_.videoDevice, primary_.videoDeviceId);
        modifyRecords([&] { primary_.previewLayer.reset(); });
        done(ok, failure);
    };
    if (!primary_.captureGraph) {
        finish(true, Error(), done);
        return;
    }
    Error failure;
    // Unlike a rebuild, clearing goes on after a failed teardown: the result is carried through
    // the wait and reported once the graph and devices are gone.
    const bool ok = tearDownGraph(primary_, &failure);
    const auto defaults = BRVRDefaults::sharedInstance();
    const double settle = defaults ? defaults->sleepAfterSessionStopOnAudioDeviceDisconnected() : 0;
    // The stopped graph stays in the record for the settling time. The continuation uses it
    // without a null test, so nothing may take it out of the record before then.
    afterWait(settle, [this, ok, failure, finish, done = std::move(done)] {
        primary_.captureGraph->setDelegate(nullptr);
        dropGraph(primary_);
        finish(ok, failure, done);
    });
}

bool BRVRRecordingSession::removeSecondary(const std::string& deviceId, Error* error) {
    const auto it = secondaries_.find(deviceId);
    // Nothing to remove counts as success, which lets addSecondary call this for every device, new
    // or not.
    if (it == secondaries_.end()) return true;
    CaptureGraphInfo info;
    // The record leaves the map before the slower teardown, so queries stop seeing the stream at
    // once, even if the teardown then fails. From here on it is a local, and its fields can be
    // changed without modifyRecords.
    modifyRecords([&] {
        info = std::move(it->second);
        secondaries_.erase(it);
    });
    if (!tearDownGraph(info, error)) return false;
    info.captureGraph->setDelegate(nullptr);
    info.captureGraph.reset();
    info.previewLayer.reset();
    if (!info.videoDevice) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "info.videoDevice"), error);
    }
    info.videoDevice->setSelected(false);
    parts_.presence.stopFollowing(info.videoDevice);
    return true;
}

bool BRVRRecordingSession::addSecondary(const std::string& deviceId, const BRVRVideoQualitySettings& preset,
                                        Error* error) {
    // Adding a device that already has a secondary stream replaces that stream. The removal must
    // come before checkDevice, which would otherwise find the device still selected. If a later
    // step fails, the earlier stream is already gone.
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
    // Secondary streams carry no audio device, hence the null pointer and zero bitrate.
    info.captureGraph = BRVRCaptureGraph::create(nullptr, 0, recordSystemAudio_.load(), video, displayId,
                                                 info.videoQualitySettings, false, &e, parts_.graph);
    if (!info.captureGraph) {
        brv::assignError(error,
                         sessionPassOn(e, BRVRErrorValueIsNil, "[[BRVRCaptureGraph alloc] initWithAudioDevice:]"));
        return false;
    }
    if (!makePreviewLayer(info, error)) {
        // The new record is discarded with its graph.
        info.captureGraph->stopAndCleanupCaptureSessionWithError(nullptr);
        return false;
    }
    info.captureGraph->setDelegate(&parts_.graphDelegate);
    parts_.presence.startFollowing(device);
    // The device is marked selected only after every step that can fail, so the early returns
    // above have no selection to undo.
    device->setSelected(true);
    // The record is filled in locally and stored in one change, so other threads see either no
    // stream or a complete one.
    modifyRecords([&] { secondaries_[deviceId] = std::move(info); });
    return true;
}
