/*
 * Drives one recording session from sign-in to finished upload as a chain of asynchronous steps
 * whose answers arrive on the main queue. Sign-in opens the store and creates the recording, then
 * the engine gets its devices and streams, records, stops, and the result goes to the upload
 * follower. phase_ decides which late answers and user commands still count. Blocking calls run on
 * pool_, and callbacks hold the controller weakly, so releasing it ends the chain. Every failure
 * that stops the session goes through fail(), and both outcomes finish in end(), which hands
 * result_ to the view.
 */
#include "recorder/App/RecordingSessionController.h"

#include <sys/resource.h>

#include <filesystem>
#include <set>

#include "Groundwork/BRVLog.h"
#include "dispatch/MainThread.h"
#include "recorder/App/AppEnvironment.h"
#include "recorder/App/CaptureRecordingEngine.h"
#include "recorder/App/HeartbeatPacer.h"
#include "recorder/App/UploadFollower.h"
#include "recorder/App/VideoPresets.h"
#include "recorder/Library/FileUpload.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingManifest.h"
#include "recorder/Library/RecordingState.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/Segment.h"
#include "recorder/Library/ServerRecordAdapters.h"
#include "recorder/Library/Stream.h"
#include "recorder/Liftwell/Client/BRVLiftwellClient.h"
#include "recorder/Services/SettingsKeys.h"

namespace brivaro::app {
namespace {

namespace fs = std::filesystem;
using groundwork::BRVLog;

// The process's CPU time: what the devices, the encoders and the writers cost.
double processCpuSeconds() {
    // User and system time are added, over all threads of the process, so on several cores the
    // figure can grow faster than the clock: two threads busy for 10 s count as 20 s.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

constexpr int kPrimaryAudioBitrate = 96000;

}  // namespace

// The callbacks use weak_from_this, which works only when a shared_ptr owns the object, so a
// controller has to be made here and not on the stack.
std::shared_ptr<RecordingSessionController> RecordingSessionController::create(Options options, Parts parts,
                                                                               RecordingSessionView& view,
                                                                               brv::Clock& clock) {
    return std::shared_ptr<RecordingSessionController>(
        new RecordingSessionController(std::move(options), std::move(parts), view, clock));
}

RecordingSessionController::RecordingSessionController(Options options, Parts parts, RecordingSessionView& view,
                                                       brv::Clock& clock)
    : options_(std::move(options)),
      parts_(std::move(parts)),
      view_(view),
      clock_(clock),
      pool_("app.session-calls", 2) {
    // The pacer is given the server, the pool and the clock by reference, so it is built once
    // those members exist and must go before they do.
    heartbeat_ = std::make_unique<HeartbeatPacer>(*parts_.server, pool_, clock_);
}

// These go first, while the members they work with still exist: the tick calls back through a raw
// this, and the follower was given the store, the recording and the view.
RecordingSessionController::~RecordingSessionController() {
    tick_.reset();
    heartbeat_.reset();
    upload_.reset();
}

// Runs work on the pool and passes its answer to the member function step on the main queue. The
// work must not touch the controller, which may be gone or in use on the main queue, so callers
// capture copies and their own hold on the server. If the controller is gone when the answer
// comes, the answer is dropped.
template <class Work, class Step>
void RecordingSessionController::callServer(Work work, Step step) {
    brv::dispatch::postWithReply(pool_, std::move(work), brv::dispatch::mainQueue(),
                                 [self = weak_from_this(), step](auto answer) {
                                     if (auto controller = self.lock()) ((*controller).*step)(std::move(answer));
                                 });
}

// ---------------------------------------------------------------------------
// Sign-in, store, session

void RecordingSessionController::start() {
    BRV_CHECK_ON_MAIN_QUEUE();
    callServer([server = parts_.server, user = options_.userName, password = options_.password,
                build = options_.buildVersion] { return server->signIn(user, password, build); },
               &RecordingSessionController::signedIn);
}

void RecordingSessionController::signedIn(SessionServer::Answer<LoginResult> answer) {
    if (!answer.value) return fail(answer.error.message());
    // A refused sign-in is a successful call with LoginSuccess false, so it needs its own check
    // besides the error above.
    if (!answer.value->LoginSuccess) return fail("sign-in refused");
    login_ = std::move(*answer.value);
    // An explicit option overrides what the login reply says for this build. It has to be settled
    // before openStore, which passes it to the environment, and keepRecording later writes the
    // manifest by it.
    result_.usedNewUploadApi = options_.newUploadApi.value_or(login_->shouldUseNewUploadApi(options_.buildVersion));
    // openStore has already reported its failure through fail(), so returning is enough.
    if (!openStore()) return;

    // The folder is the one from the options, else the user's default from the login, else empty.
    // It is kept because the start message to the server needs it again.
    folderId_ = !options_.folderId.empty() ? options_.folderId : login_->defaultFolderId.value_or("");
    callServer([server = parts_.server, folderId = folderId_,
                name = options_.sessionName] { return server->addSession(folderId, name); },
               &RecordingSessionController::sessionMade);
}

// Opens the store on a freshly built environment and puts the new recording into it. Returns false
// after ending the session itself. The environment is a member and is made first because the store
// is opened with a reference to it.
bool RecordingSessionController::openStore() {
    std::error_code ec;
    fs::create_directories(options_.recordingFolder, ec);
    AppEnvironment::Options environment;
    environment.settingsPath = (fs::path(options_.dataFolder) / "settings.ini").string();
    environment.connection = options_.connection;
    environment.login = *login_;
    environment.newUploadApi = result_.usedNewUploadApi;
    environment.recordingFolder = options_.recordingFolder;
    environment.daemonPath = options_.daemonPath;
    environment.liftwellLocatorDirectory = options_.liftwellLocatorDirectory;
    environment.permissionsScriptPath = options_.permissionsScriptPath;
    environment_ = std::make_unique<AppEnvironment>(std::move(environment), clock_);

    brv::Error error;
    store_ = recorder::RecordingStore::open(
        (fs::path(options_.dataFolder) / recorder::RecordingStore::kStoreFileName).string(), *environment_, &error);
    if (!store_) {
        fail("the store did not open: " + error.message());
        return false;
    }
    // The recording, in state 2, with its folder and start time.
    recording_ = recorder::Recording::insertInManagedObjectContext(*store_);
    recording_->setState(recorder::BRVRecordingStateRecording);
    recording_->setStartTime(clock_.wallNow());
    // Server time minus local time: the sign-in reply carries no clock, so
    // the server is taken to run on this machine's time.
    recording_->setTimeOffset(0.0);
    result_.recordingGuid = recording_->Guid().value_or("");
    result_.recordingFolder = recording_->RecordingPath();
    fs::create_directories(result_.recordingFolder, ec);
    view_.showRecordingFolder(result_.recordingFolder);
    return true;
}

// A failed session creation does not end the run. The session id then stays empty, which later
// makes streamsTimed skip the start message and with it the heartbeats, while recording goes on.
void RecordingSessionController::sessionMade(SessionServer::Answer<SimpleSession> answer) {
    if (answer.value) {
        recorder::SessionGroupValues group;
        group.publicID = folderId_;
        recording_->setSession(recorder::sessionValuesFromSession(*answer.value), group, options_.connection.server,
                               login_->runtimeConfig.DataReceiverEndpoint);
        recording_->updateWithSession(recorder::sessionValuesFromSession(*answer.value),
                                      recorder::deliveryValuesFromSession(*answer.value));
    } else {
        BRVLog("Recording session: session creation failed, recording offline: %s", answer.error.message().c_str());
    }
    result_.sessionId = recording_->SessionID().value_or("");
    result_.deliveryId = recording_->DeliveryID().value_or("");
    prepareEngine();
}

// ---------------------------------------------------------------------------
// The engine: devices, then streams

void RecordingSessionController::prepareEngine() {
    // The preset name comes from the options, else from the settings, else the small preset. One
    // name must resolve for both the primary and the secondary stream, and an unknown name ends
    // the session before any device is opened.
    const std::string presetName = options_.videoPreset.value_or(
        environment_->settings().stringForKey(settingkeys::kVideoPreset).value_or(kSmallVideoPreset));
    const auto primaryPreset = videoPresetNamed(presetName, true);
    const auto secondaryPreset = videoPresetNamed(presetName, false);
    if (!primaryPreset || !secondaryPreset) return fail("no video preset named " + presetName);
    primaryPreset_ = *primaryPreset;
    secondaryPreset_ = *secondaryPreset;

    brv::Error error;
    std::unique_ptr<RecordingEngine> engine =
        parts_.makeEngine ? parts_.makeEngine(*environment_, &error)
                          : CaptureRecordingEngine::create(environment_->settings(), options_.devices, clock_, &error);
    if (!engine) return fail(error.message());
    engine_ = std::move(engine);
    const auto sources = engine_->chooseSources();
    if (!sources) return fail("no microphone and no camera");
    sources_ = *sources;
    view_.showSources(sources_);

    // The steps hold a plain reference to the engine. That works because engine_ is released only
    // in engineStopped, after these chains have run.
    RecordingEngine& e = *engine_;
    std::vector<EngineStep> steps;
    if (!sources_.microphone.empty())
        steps.push_back({"microphone", true, [&e, id = sources_.microphone](auto done) {
                             e.addPrimaryAudioDevice(id, kPrimaryAudioBitrate, std::move(done));
                         }});
    if (!sources_.camera.empty())
        steps.push_back({"camera", true, [&e, id = sources_.camera, preset = primaryPreset_](auto done) {
                             e.addPrimaryVideoDevice(id, preset, std::move(done));
                         }});
    // System sound is the one optional device: if it cannot be added, the failure is logged and
    // the chain goes on without it.
    steps.push_back({"system sound", false, [&e](auto done) { e.addSystemAudioDevice(std::move(done)); }});
    if (!sources_.screen.empty())
        steps.push_back({"screen", true, [&e, id = sources_.screen, preset = secondaryPreset_](auto done) {
                             e.addSecondaryVideoDevice(id, preset, std::move(done));
                         }});
    steps.push_back({"recording folder", true, [&e, folder = result_.recordingFolder](auto done) {
                         e.setRecordingFolder(folder, std::move(done));
                     }});
    runEngineSteps(std::move(steps), [this] { prepareStreams(); });
}

// Runs the steps one after another, since each waits for the engine's answer to the one before.
// The first is taken off the list, and its completion carries the rest and calls this again:
// microphone, camera, folder leaves camera, folder, then folder, then an empty list, which calls
// then. A failed required step ends the session and then is never called.
void RecordingSessionController::runEngineSteps(std::vector<EngineStep> steps, std::function<void()> then) {
    // The callers' then captures a raw this. It is only called from inside this method, either
    // directly or through a controller that the completion has just locked.
    if (steps.empty()) return then();
    EngineStep step = std::move(steps.front());
    steps.erase(steps.begin());
    step.run([self = weak_from_this(), name = step.name, required = step.required, steps = std::move(steps),
              then = std::move(then)](const std::optional<brv::Error>& failure) mutable {
        auto controller = self.lock();
        if (!controller) return;
        if (failure && required) return controller->fail(name + ": " + failure->message());
        if (failure) BRVLog("Recording session: %s: %s", name.c_str(), failure->message().c_str());
        controller->runEngineSteps(std::move(steps), std::move(then));
    });
}

// Runs after the device steps because the tags come from an engine that already has its devices.
// It creates the stream records and then tells the engine their ids, so that both sides name the
// streams alike.
void RecordingSessionController::prepareStreams() {
    brv::Error error;
    std::string tag;
    if (!engine_->primaryStreamTag(&tag, &error)) return fail("primary stream: " + error.message());
    primary_ = recorder::Stream::insertInManagedObjectContext(*store_);
    primary_->setTag(tag);
    primary_->setDescription("Primary");
    recording_->setPrimaryStream(primary_);
    BRVLog("Primary prepared: id=%s, tag=%s", primary_->Guid()->c_str(), tag.c_str());
    RecordingEngine& e = *engine_;
    std::vector<EngineStep> steps;
    // Not required: if the engine refuses an id, that is logged and the recording still starts.
    steps.push_back({"primary stream id", false,
                     [&e, id = *primary_->Guid()](auto done) { e.setPrimaryStreamId(id, std::move(done)); }});
    if (!sources_.screen.empty()) {
        if (!engine_->secondaryStreamTag(sources_.screen, &tag, &error))
            return fail("secondary stream: " + error.message());
        secondary_ = recorder::Stream::insertInManagedObjectContext(*store_);
        secondary_->setDescription("Secondary 1");
        recording_->addSecondayStream(secondary_, tag);
        BRVLog("Secondary 1 prepared: id=%s, tag=%s", secondary_->Guid()->c_str(), tag.c_str());
        steps.push_back(
            {"secondary stream id", false, [&e, id = *secondary_->Guid(), device = sources_.screen](auto done) {
                 e.setSecondaryStreamId(id, device, std::move(done));
             }});
    }
    // The stream records are saved before the engine is started.
    store_->save();
    runEngineSteps(std::move(steps), [this] { startEngine(); });
}

// ---------------------------------------------------------------------------
// Recording

void RecordingSessionController::startEngine() {
    if (options_.beforeStart) {
        std::vector<std::string> streamIds{*primary_->Guid()};
        if (secondary_) streamIds.push_back(*secondary_->Guid());
        options_.beforeStart(result_.recordingFolder, streamIds);
    }
    // Read after the hook, so its CPU time does not count towards the recording.
    cpuAtStart_ = processCpuSeconds();
    runEngineSteps({{"start", true, [&e = *engine_](auto done) { e.start(std::move(done)); }}},
                   [this] { engineStarted(); });
}

void RecordingSessionController::engineStarted() {
    // origin_ is the zero point for the time display, the segment bounds and the heartbeats.
    origin_ = clock_.now();
    phase_ = Phase::Recording;
    // An engine that fails by itself takes the same path as a user's stop; engineStopped then
    // finds the reason. If a stop is already under way, the phase check in stopRecording ignores
    // the notice.
    engine_->setFailureNotice([self = weak_from_this()] {
        if (auto controller = self.lock()) controller->stopRecording();
    });
    view_.recordingStarted();
    // The view may stop the recording from inside recordingStarted. Going on would then start a
    // tick that nobody resets until the end.
    if (phase_ != Phase::Recording) return;
    // The tick may capture a raw this because it is reset on stop, at the end and in the
    // destructor.
    tick_ = brv::dispatch::scheduleRepeating(clock_, std::chrono::seconds(1), brv::dispatch::mainQueue(), [this] {
        view_.showRecordingTime(static_cast<int>(secondsSinceStart()));
    });
    // A stream's start time waits for its first sample, off the main queue.
    // The engine rides back with the answer, so that it is let go on the
    // main queue even when the stop came first.
    struct StartTimes {
        std::optional<RecordingEngine::WallTime> primary;
        std::optional<RecordingEngine::WallTime> secondary;
        std::shared_ptr<RecordingEngine> engine;
    };
    brv::dispatch::postWithReply(
        pool_,
        [engine = engine_, screen = sources_.screen]() mutable {
            StartTimes times{engine->primaryStartTime(),
                             screen.empty() ? std::nullopt : engine->secondaryStartTime(screen), nullptr};
            // Moving the engine out leaves the job without a reference, so destroying the job on
            // the pool thread cannot release the engine there.
            times.engine = std::move(engine);
            return times;
        },
        brv::dispatch::mainQueue(),
        [self = weak_from_this()](StartTimes times) {
            if (auto controller = self.lock()) controller->streamsTimed(times.primary, times.secondary);
        });
}

void RecordingSessionController::streamsTimed(std::optional<RecordingEngine::WallTime> primary,
                                              std::optional<RecordingEngine::WallTime> secondary) {
    // If the stop came first, it has already registered the files, and engine_ may be gone, so
    // nothing below may run.
    if (phase_ != Phase::Recording) return;
    if (primary) primary_->setStartTime(*primary);
    if (secondary && secondary_) secondary_->setStartTime(*secondary);
    // The engine's files become the streams' uploads; a file the engine opens
    // later still joins its stream at the stop.
    registerFiles();
    // With a session the server hears that the recording started, and then
    // a heartbeat at the interval it asks for while the recording runs.
    const std::string sessionId = recording_->SessionID().value_or("");
    // An offline recording ends its server part here: no start message means no serverStarted and
    // so no heartbeat.
    if (sessionId.empty()) return;
    callServer([server = parts_.server, sessionId, name = recording_->SessionName().value_or(""), folderId = folderId_,
                streams = streamRecords()] { return server->startRecording(sessionId, name, folderId, streams); },
               &RecordingSessionController::serverStarted);
}

// Failing to announce the start costs only the heartbeats; the recording itself carries on.
void RecordingSessionController::serverStarted(SessionServer::Answer<SessionServer::StartAnswer> answer) {
    if (!answer.value) {
        BRVLog("Recording session: the server was not told of the start: %s", answer.error.message().c_str());
        return;
    }
    view_.showStartedOnServer();
    // The answer may come after the stop, and a pacer started then would send heartbeats for a
    // recording that has ended.
    if (phase_ != Phase::Recording) return;
    heartbeat_->start(origin_, answer.value->heartbeatInterval, recording_->SessionID().value_or(""), streamRecords(),
                      recording_->TimeOffset().value_or(0.0));
}

// Takes a snapshot of the streams' current fields as key and value pairs. The start message and
// the heartbeats each get their own, and a missing secondary stream is left out.
std::vector<StreamRecord> RecordingSessionController::streamRecords() const {
    std::vector<StreamRecord> records;
    for (recorder::Stream* stream : {primary_, secondary_}) {
        if (!stream) continue;
        StreamRecord record;
        for (const auto& [key, value] : stream->streamInfo()) record.emplace_back(key, value);
        records.push_back(std::move(record));
    }
    return records;
}

// Adds the files the engine has opened so far to their streams, and can be repeated because files
// already known by their full path are skipped. If the first call saw a and the second sees a and
// b, only b is added. It needs a live engine_.
void RecordingSessionController::registerFiles() {
    auto add = [&](recorder::Stream* stream, const std::set<std::string>& names) {
        std::vector<std::string> added;
        for (const auto& name : names) {
            const std::string path = (fs::path(result_.recordingFolder) / name).string();
            bool known = false;
            for (recorder::FileUpload* file : stream->Files()) known = known || file->localPath() == path;
            if (!known) added.push_back(name);
        }
        if (!added.empty()) stream->addUploadFromFileNames(added, result_.recordingFolder);
    };
    add(primary_, engine_->primaryFiles());
    if (secondary_) add(secondary_, engine_->secondaryFiles(sources_.screen));
    store_->save();
}

double RecordingSessionController::secondsSinceStart() const {
    return std::chrono::duration<double>(clock_.now() - origin_).count();
}

// Pause and resume are ignored outside the recording phase or when already in the wanted state, so
// repeated clicks cannot open or close a segment twice.
void RecordingSessionController::pauseRecording() {
    BRV_CHECK_ON_MAIN_QUEUE();
    if (phase_ == Phase::Recording && !paused_) togglePause();
}

void RecordingSessionController::resumeRecording() {
    BRV_CHECK_ON_MAIN_QUEUE();
    if (phase_ == Phase::Recording && paused_) togglePause();
}

// The engine records on through a pause; the kept segments leave the paused span out.
void RecordingSessionController::togglePause() {
    const double now = secondsSinceStart();
    if (!paused_) {
        // The first pause creates the opening segment after the fact, starting at zero; later
        // pauses close the one that the last resume opened.
        if (segments_.empty()) {
            segments_.push_back(recorder::Segment::insertInManagedObjectContext(*store_));
            segments_.back()->setStart(0.0);
        }
        segments_.back()->setEnd(now);
        recording_->setState(recorder::BRVRecordingStatePaused);
    } else {
        segments_.push_back(recorder::Segment::insertInManagedObjectContext(*store_));
        segments_.back()->setStart(now);
        recording_->setState(recorder::BRVRecordingStateRecording);
    }
    paused_ = !paused_;
    view_.showPaused(paused_);
}

// ---------------------------------------------------------------------------
// Stop, manifest, upload

void RecordingSessionController::stopRecording() {
    BRV_CHECK_ON_MAIN_QUEUE();
    if (phase_ != Phase::Recording) return;
    tick_.reset();
    heartbeat_->stop();
    // The last chance to pick up files opened since the start, as the engine is released once it
    // has stopped.
    registerFiles();
    // The open segment closes.
    if (!segments_.empty() && !paused_) togglePause();
    phase_ = Phase::Stopping;
    recording_->setState(recorder::BRVRecordingStateStopped);
    engine_->stop([self = weak_from_this()](const std::optional<brv::Error>& failure) {
        if (auto controller = self.lock()) controller->engineStopped(failure);
    });
}

void RecordingSessionController::engineStopped(const std::optional<brv::Error>& failure) {
    recording_->setEndTime(clock_.wallNow());
    // The elapsed time includes pauses, since the engine runs through them. The drops must be read
    // before engine_ is released below.
    view_.showEngineFigures(processCpuSeconds() - cpuAtStart_, secondsSinceStart(), engine_->drops());
    for (recorder::Segment* segment : segments_) recording_->addSegmentsObject(segment);
    // An engine that stopped itself refuses the stop; what stopped it is
    // what the recording failed of.
    std::optional<brv::Error> recordingError = engine_->failure();
    if (!recordingError) recordingError = failure;
    // The start-time job may still hold the engine; in that case it is released when that job's
    // reply has been handled.
    engine_.reset();

    if (recordingError) {
        recording_->setState(recorder::BRVRecordingStateFailed);
        // This fault type sets a broken recording apart from a failed upload, and RecordingActions
        // offers Restart Upload only for the latter.
        recording_->setFaultType(recorder::BRVRecordingFaultTypeRecording);
        recording_->setFaultString(recordingError->message());
        store_->save();
        result_.state = recorder::BRVRecordingStateFailed;
        result_.faultText = recordingError->message();
        view_.showState(recorder::BRVRecordingStateFailed);
        return fail("recording failed: " + recordingError->message());
    }
    keepRecording();
}

// The kept recording: its manifest, then ready for upload through the daemon the site asks for.
void RecordingSessionController::keepRecording() {
    brv::Error error;
    if (!recorder::writeManifest(*recording_, result_.usedNewUploadApi, &error)) {
        store_->save();
        // State and fault text are read back from the recording, so the result reports what the
        // record holds after the failed write.
        result_.state = recording_->State().value_or(0);
        result_.faultText = recording_->FaultString().value_or("");
        return fail("the manifest was not written: " + error.message());
    }
    recording_->setState(recorder::BRVRecordingStateReadyToUpload);
    store_->save();
    view_.showState(recorder::BRVRecordingStateReadyToUpload);

    // From here on, stop, pause and resume are ignored.
    phase_ = Phase::Uploading;
    auto client = parts_.makeUploadClient ? parts_.makeUploadClient(*store_, *environment_)
                                          : environment_->makeUploadClient(*store_);
    upload_ = std::make_unique<UploadFollower>(*store_, *recording_, std::move(client), view_, clock_);
    upload_->start(options_.uploadLimit, [self = weak_from_this()](int state) {
        if (auto controller = self.lock()) controller->uploadEnded(state);
    });
}

// The upload's final state becomes the session's result. Anything but uploaded counts as a
// failure, including an upload that is merely unfinished, and the recording keeps its record in
// the store either way.
void RecordingSessionController::uploadEnded(int state) {
    upload_.reset();
    result_.state = state;
    result_.faultText = recording_->FaultString().value_or("");
    store_->save();
    if (state != recorder::BRVRecordingStateUploaded)
        return fail("the upload did not finish: state " + std::to_string(state) + " " + result_.faultText);
    result_.ok = true;
    end();
}

// Ends the session for good, from whatever phase it is in. Callers must return right after it,
// since sessionEnded has been sent by then.
void RecordingSessionController::fail(const std::string& why) {
    result_.error = why;
    view_.showError(why);
    BRVLog("Recording session: %s", why.c_str());
    end();
}

// The one place that reports the end, for success and failure. The timers stop and the phase
// changes before the view hears of it, so a command the view gives from sessionEnded finds the
// session already ended.
void RecordingSessionController::end() {
    tick_.reset();
    heartbeat_->stop();
    phase_ = Phase::Ended;
    view_.sessionEnded(result_);
}

}  // namespace brivaro::app
