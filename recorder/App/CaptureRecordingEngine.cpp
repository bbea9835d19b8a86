/*
 * Builds a recorder with the objects it depends on, passes recording calls on to it and brings its
 * answers to the main queue. create() makes the parts in order of dependency, and the destructor
 * takes the recorder down before the device manager it uses. Asynchronous calls wrap their
 * completion with answerOnMain(), which drops the answer once the engine is gone. stop() keeps the
 * capture graphs so that drops() can count from them later, while failure() and setFailureNotice()
 * go by the state machine given to the recorder.
 */
#include "recorder/App/CaptureRecordingEngine.h"

#include "capture/CaptureDevice.h"
#include "dispatch/Dispatch.h"
#include "recorder/Recording/BRVRDeviceManager.h"
#include "recorder/Recording/BRVRRecorder.h"
#include "recorder/Recording/BRVRStateMachine.h"

namespace brivaro::app {
namespace {

// Codes used with this domain: 1 when create() fails, 2 when a step fails without giving an error,
// 3 when the recorder is in the error state without a reason.
constexpr const char* kDomain = "BRVAppEngine";

// Keeps only the message of the underlying error: "no recorder" and "busy" give "no recorder:
// busy", with this domain and code 1 in place of the original ones.
brv::Error failedAt(const std::string& step, const brv::Error& error) {
    return brv::Error(kDomain, 1, step + ": " + error.message(), std::nullopt);
}

}  // namespace

CaptureRecordingEngine::CaptureRecordingEngine() : alive_(std::make_shared<bool>(true)) {}

// Returns null and fills in error when the device manager or the recorder can't be made. The clock
// is borrowed: its address goes into the recorder's environment, so it must outlive the engine.
std::unique_ptr<CaptureRecordingEngine> CaptureRecordingEngine::create(brv::UserDefaults& settings,
                                                                       brv::capture::CaptureDeviceChoice devices,
                                                                       brv::Clock& clock, brv::Error* error) {
    std::unique_ptr<CaptureRecordingEngine> engine(new CaptureRecordingEngine());
    engine->registry_ = std::make_unique<brv::capture::CaptureDeviceRegistry>();
    // The providers go into the registry before the device manager is made from it.
    engine->providers_ = brv::capture::installCaptureProviders(settings, *engine->registry_, devices, clock);
    brv::Error failure;
    engine->manager_ = BRVRDeviceManager::create(*engine->registry_, &failure);
    if (!engine->manager_) {
        brv::assignError(error, failedAt("no device manager", failure));
        return nullptr;
    }
    engine->machine_ = std::make_unique<BRVRStateMachine>();
    engine->timerQueue_ = std::make_unique<brv::dispatch::SerialQueue>("app.validator-timers");
    BRVRRecorderEnvironment environment;
    // The environment carries plain pointers to objects the engine owns. They have to stay alive
    // as long as recorder_ does.
    environment.deviceManager = engine->manager_.get();
    environment.stateMachine = engine->machine_.get();
    environment.graph.registry = engine->registry_.get();
    environment.graph.clock = &clock;
    environment.graph.validatorTimerQueue = engine->timerQueue_.get();
    engine->recorder_ = BRVRRecorder::create(environment, &failure);
    if (!engine->recorder_) {
        brv::assignError(error, failedAt("no recorder", failure));
        return nullptr;
    }
    return engine;
}

CaptureRecordingEngine::~CaptureRecordingEngine() {
    // A token of 0 stands for no listener. create() can give up before machine_ exists, and this
    // test then keeps the destructor off the null pointer.
    if (stateToken_ != 0) machine_->removeStateChangeListener(stateToken_);
    // Dropped before the recorder, so answers already queued, or given while it is torn down, no
    // longer reach the caller.
    alive_.reset();
    recorder_.reset();
    manager_.reset();
}

// Turns the recorder's pair of flag and error into one optional error, where nothing means
// success. A caller can't count on an answer: if the engine goes first, done is never called.
std::function<void(bool, const std::optional<brv::Error>&)> CaptureRecordingEngine::answerOnMain(
    Completion done) const {
    return
        [done = std::move(done), alive = std::weak_ptr<bool>(alive_)](bool ok, const std::optional<brv::Error>& error) {
            std::optional<brv::Error> failure;
            // A failure always carries an error: false with no error becomes code 2, "failed". An
            // error that comes along with true is ignored.
            if (!ok) failure = error.value_or(brv::Error(kDomain, 2, std::string("failed"), std::nullopt));
            brv::dispatch::mainQueue().async([done, alive, failure] {
                // Tested when the task runs, not when it is posted, so an engine destroyed in
                // between is noticed.
                if (!alive.expired()) done(failure);
            });
        };
}

// An empty string in the result means there is no such device. The screen is the first one listed,
// and display 7 becomes "SCREEN_7".
std::optional<RecordingSources> CaptureRecordingEngine::chooseSources() {
    using brv::capture::DeviceKind;
    RecordingSources sources;
    if (auto microphone = registry_->defaultDevice(DeviceKind::Microphone)) sources.microphone = microphone->uniqueID();
    if (auto camera = registry_->defaultDevice(DeviceKind::Camera)) sources.camera = camera->uniqueID();
    const auto screens = registry_->devices(DeviceKind::Screen);
    if (!screens.empty()) sources.screen = "SCREEN_" + std::to_string(screens.front()->displayID());
    // A screen alone isn't enough to record; a microphone or a camera must be there.
    if (sources.microphone.empty() && sources.camera.empty()) return std::nullopt;
    return sources;
}

void CaptureRecordingEngine::addPrimaryAudioDevice(const std::string& deviceId, int32_t bitrate, Completion done) {
    recorder_->addPrimaryAudioDevice(deviceId, bitrate, answerOnMain(std::move(done)));
}

void CaptureRecordingEngine::addPrimaryVideoDevice(const std::string& deviceId, const BRVRVideoQualitySettings& preset,
                                                   Completion done) {
    recorder_->addPrimaryVideoDevice(deviceId, preset, answerOnMain(std::move(done)));
}

void CaptureRecordingEngine::addSystemAudioDevice(Completion done) {
    recorder_->addSystemAudioDeviceWithCompletionHandler(answerOnMain(std::move(done)));
}

void CaptureRecordingEngine::addSecondaryVideoDevice(const std::string& deviceId,
                                                     const BRVRVideoQualitySettings& preset, Completion done) {
    recorder_->addSecondaryVideoDevice(deviceId, preset, answerOnMain(std::move(done)));
}

void CaptureRecordingEngine::setRecordingFolder(const std::string& folder, Completion done) {
    recorder_->setRecordingFolder(folder, answerOnMain(std::move(done)));
}

void CaptureRecordingEngine::setPrimaryStreamId(const std::string& streamId, Completion done) {
    recorder_->setPrimaryStreamId(streamId, answerOnMain(std::move(done)));
}

void CaptureRecordingEngine::setSecondaryStreamId(const std::string& streamId, const std::string& deviceId,
                                                  Completion done) {
    recorder_->setSecondaryStreamId(streamId, deviceId, answerOnMain(std::move(done)));
}

void CaptureRecordingEngine::start(Completion done) {
    recorder_->startRecordingWithCompletionHandler(answerOnMain(std::move(done)));
}

void CaptureRecordingEngine::stop(Completion done) {
    // Collected before the stop is requested, while the recorder still has its streams to ask.
    // Assigning starts a new list, so drops() covers the latest stop() only.
    stoppedGraphs_ = {recorder_->primaryInfo().captureGraph};
    for (const auto& deviceId : recorder_->secondaryDeviceIds())
        if (auto info = recorder_->secondaryInfo(deviceId)) stoppedGraphs_.push_back(info->captureGraph);
    recorder_->stopRecordingWithCompletionHandler(answerOnMain(std::move(done)));
}

bool CaptureRecordingEngine::primaryStreamTag(std::string* tag, brv::Error* error) const {
    return recorder_->getPrimaryStreamTag(tag, error);
}

bool CaptureRecordingEngine::secondaryStreamTag(const std::string& deviceId, std::string* tag,
                                                brv::Error* error) const {
    // The recorder takes the tag before the device id, the reverse of the order here.
    return recorder_->getSecondaryStreamTag(tag, deviceId, error);
}

std::set<std::string> CaptureRecordingEngine::primaryFiles() const {
    std::set<std::string> names;
    // A failed call gives an empty set, even if it had put in some names. The caller can't tell
    // that from a stream without files.
    if (!recorder_->getPrimaryFileList(&names, nullptr)) names.clear();
    return names;
}

std::set<std::string> CaptureRecordingEngine::secondaryFiles(const std::string& deviceId) const {
    std::set<std::string> names;
    if (!recorder_->getSecondaryFileList(&names, deviceId, nullptr)) names.clear();
    return names;
}

std::optional<RecordingEngine::WallTime> CaptureRecordingEngine::primaryStartTime() const {
    WallTime time;
    // Without this test a failed call would hand back the default time as if it were real.
    if (!recorder_->getPrimaryRecordingStartTime(&time, nullptr)) return std::nullopt;
    return time;
}

std::optional<RecordingEngine::WallTime> CaptureRecordingEngine::secondaryStartTime(const std::string& deviceId) const {
    WallTime time;
    if (!recorder_->getSecondaryRecordingStartTime(&time, deviceId, nullptr)) return std::nullopt;
    return time;
}

// Adds up the drops of the primary and secondary streams: 3 and 2 video drops give 5. Before the
// first stop() there are no graphs and both counts keep their initial values.
EngineDrops CaptureRecordingEngine::drops() const {
    EngineDrops drops;
    for (const auto& graph : stoppedGraphs_) {
        // A graph may be null or have no encoder; it then adds nothing.
        if (const auto hub = graph ? graph->encoder() : nullptr) {
            drops.video += hub->videoDrops();
            drops.audio += hub->audioDrops();
        }
    }
    return drops;
}

std::optional<brv::Error> CaptureRecordingEngine::failure() const {
    // The state decides, not the reason: an error the recorder reports in another state isn't
    // returned.
    if (machine_->state() != BRVRStateError) return std::nullopt;
    return recorder_->errorReason().value_or(
        brv::Error(kDomain, 3, std::string("the recorder ended with an error"), std::nullopt));
}

// Holds one notice at a time, as a new one replaces the last. It must not be empty, because it is
// called without a test.
void CaptureRecordingEngine::setFailureNotice(std::function<void()> notice) {
    if (stateToken_ != 0) machine_->removeStateChangeListener(stateToken_);
    stateToken_ = machine_->addStateChangeListener(brv::dispatch::mainQueue(),
                                                   [notice = std::move(notice)](BRVRState, BRVRState newState) {
                                                       // Other state changes arrive here too; only a change
                                                       // into the error state is passed on.
                                                       if (newState == BRVRStateError) notice();
                                                   });
}

}  // namespace brivaro::app
