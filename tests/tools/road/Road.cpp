#include "Road.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QString>

#include <sys/resource.h>

#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "BRVFilePermissionsHelper.h"
#include "BRVLog.h"
#include "BRVNewLiftwellClient.h"
#include "BRVOldLiftwellClient.h"
#include "BRVRDeviceManager.h"
#include "BRVRRecorder.h"
#include "BRVRStateMachine.h"
#include "BRVRVideoQualitySettings.h"
#include "BRVServiceSettings.h"
#include "FileUpload.h"
#include "FinalizeRecordingOperation.h"
#include "MachineInfo.h"
#include "RecorderService.h"
#include "Recording.h"
#include "RecordingLibraryEnvironment.h"
#include "RecordingManifest.h"
#include "RecordingState.h"
#include "RecordingStore.h"
#include "Segment.h"
#include "ServerRecordAdapters.h"
#include "SmallPreset.h"
#include "Stream.h"
#include "UploadClientServices.h"
#include "UploadOperationQueue.h"
#include "capture/SyntheticDeviceProvider.h"
#include "dispatch/Dispatch.h"
#include "http/CookieJar.h"
#include "settings/UserDefaults.h"

namespace road {
namespace {

namespace fs = std::filesystem;
using groundwork::BRVLog;
using recorder::Recording;
using recorder::Stream;
using Clock = std::chrono::system_clock;

// The application around the library and the upload clients, without
// windows: settings in the road's own file, the sign-in the road made, real
// finalize runs on an upload operation queue, alerts into the log.
class RoadServices final : public recorder::UploadClientServices, public recorder::RecordingLibraryEnvironment {
public:
    RoadServices(const RoadOptions& options, std::shared_ptr<brv::http::CookieJar> jar,
                 const brivaro::LoginResult& login, bool newUploadApi)
        : options_(options),
          jar_(std::move(jar)),
          login_(login),
          newUploadApi_(newUploadApi),
          settings_((fs::path(options.dataFolder) / "settings.ini").string()) {
        settings_.setString("Server", options.server);
        settings_.setString("RecordingFolder", options.recordingFolder);
        for (const auto& [key, value] : brivaro::MachineInfo::current().clientInfo())
            clientInfo_.emplace_back(key, value.text() ? *value.text() : "");
    }

    std::unique_ptr<brivaro::RecorderService> service() const {
        brivaro::RecorderService::Options serviceOptions;
        serviceOptions.cookieJar = jar_;
        serviceOptions.caBundlePath = options_.caBundlePath;
        return std::make_unique<brivaro::RecorderService>(options_.server, false, serviceOptions);
    }

    // UploadClientServices
    std::string server() const override { return options_.server; }
    bool shouldUseNewUploadApi() const override { return newUploadApi_; }
    std::optional<std::string> cookieValue(const std::string& url, const std::string& name) const override {
        for (const auto& cookie : jar_->cookiesForUrl(url))
            if (cookie.name == name) return cookie.value;
        return std::nullopt;
    }
    std::shared_ptr<recorder::FinalizeRecordingOperationHandle> startFinalizeOperation(
        const recorder::FinalizeRecordingRequest& request,
        recorder::FinalizeRecordingOperationDelegate& delegate) override {
        recorder::FinalizeRecordingOperation::Options operationOptions;
        operationOptions.service = [this](const std::string&) { return service(); };
        return recorder::FinalizeRecordingOperation::startOnQueue(request, delegate, queue_, operationOptions);
    }
    void showCriticalSheet(const std::string& title, const std::string& text, const std::string&) override {
        BRVLog("Alert: %s %s", title.c_str(), text.c_str());
    }
    void showSheet(const std::string& title, const std::string& text, const std::string&) override {
        BRVLog("Alert: %s %s", title.c_str(), text.c_str());
    }
    void showErrorAlert(const std::string& message, const std::string& informative) override {
        BRVLog("Alert: %s %s", message.c_str(), informative.c_str());
    }
    void postFileUploadRestarted(Recording& recording) override { recording.setIsRestarted(true); }

    // RecordingLibraryEnvironment
    brv::UserDefaults& settings() override { return settings_; }
    bool isLoggedIn() const override { return true; }
    std::optional<std::string> dataReceiverEndpoint() const override {
        return login_.runtimeConfig.DataReceiverEndpoint;
    }
    int addLoggedInObserver(std::function<void()>) override { return 1; }
    void removeLoggedInObserver(int) override {}
    void prepareAndUploadRecording(Recording&) override {}
    groundwork::BRVOrderedDictionary clientInfo() const override { return clientInfo_; }

private:
    const RoadOptions& options_;
    std::shared_ptr<brv::http::CookieJar> jar_;
    brivaro::LoginResult login_;
    bool newUploadApi_;
    brv::UserDefaults settings_;
    groundwork::BRVOrderedDictionary clientInfo_;
    // Last member: its destruction waits for running finalize runs, which use the members above.
    recorder::UploadOperationQueue queue_;
};

using Outcome = std::pair<bool, std::optional<brv::Error>>;

// Runs one asynchronous recorder operation and waits for its handler, which
// comes on the recorder's queue.
template <class Op>
Outcome await(Op op) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    op([promise](bool ok, const std::optional<brv::Error>& error) { promise->set_value({ok, error}); });
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return {false, brv::Error("BRVRoad", 1, std::string("the recorder did not answer"), std::nullopt)};
    return future.get();
}

std::string describe(const Outcome& outcome, const std::string& step) {
    return step + ": " + (outcome.second ? outcome.second->message() : std::string("failed"));
}

// Turns the main event loop until `done()` holds or `until` has passed.
bool turnEventLoopUntil(const std::function<bool()>& done, Clock::time_point until) {
    while (!done()) {
        if (Clock::now() >= until) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// The devices the road records from: the default microphone and camera,
// the computer's own sound, and the first screen.
struct Sources {
    std::string microphone;
    std::string camera;
    std::string screen;
};

std::optional<Sources> chooseSources(brv::capture::CaptureDeviceRegistry& registry) {
    Sources sources;
    auto microphone = registry.defaultDevice(brv::capture::DeviceKind::Microphone);
    auto camera = registry.defaultDevice(brv::capture::DeviceKind::Camera);
    if (microphone) sources.microphone = microphone->uniqueID();
    if (camera) sources.camera = camera->uniqueID();
    const auto screens = registry.devices(brv::capture::DeviceKind::Screen);
    if (!screens.empty()) sources.screen = "SCREEN_" + std::to_string(screens.front()->displayID());
    if (sources.microphone.empty() && sources.camera.empty()) return std::nullopt;
    return sources;
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double secondsSince(Clock::time_point origin) { return std::chrono::duration<double>(Clock::now() - origin).count(); }

}  // namespace

RoadResult runRoad(const RoadOptions& options, const ProgressSink& progress) {
    RoadResult result;
    auto fail = [&](const std::string& why) {
        result.error = why;
        if (progress) progress("error " + why);
        BRVLog("Road: %s", why.c_str());
        return result;
    };
    if (!options.clock) return fail("no clock");
    brivaro::registerServiceDefaults();
    RoadOptions o = options;
    if (o.recordingFolder.empty()) o.recordingFolder = (fs::path(o.dataFolder) / "Recordings").string();
    std::error_code ec;
    fs::create_directories(o.recordingFolder, ec);

    // Sign-in, as the application does it: the cookie jar keeps .ASPXAUTH.
    auto jar = std::make_shared<brv::http::CookieJar>(*o.clock);
    brivaro::LoginResult login;
    {
        brivaro::RecorderService::Options serviceOptions;
        serviceOptions.cookieJar = jar;
        serviceOptions.caBundlePath = o.caBundlePath;
        brivaro::RecorderService service(o.server, false, serviceOptions);
        const auto password = brivaro::encryptedPasswordForSignIn(o.password);
        if (!password) return fail("the password cipher settings are missing");
        try {
            login = service.loginWithPasswordWithUser(o.userName, *password, o.buildVersion,
                                                      brivaro::MachineInfo::current());
        } catch (const std::exception& e) {
            return fail(std::string("sign-in failed: ") + e.what());
        }
        if (!login.LoginSuccess) return fail("sign-in refused");
    }
    result.usedNewUploadApi = o.newUploadApi.value_or(login.shouldUseNewUploadApi(o.buildVersion));
    RoadServices services(o, jar, login, result.usedNewUploadApi);

    brv::Error error;
    auto store =
        recorder::RecordingStore::open((fs::path(o.dataFolder) / "Brivaro Recorder.sqlite").string(), services, &error);
    if (!store) return fail("the store did not open: " + error.message());

    // 1. The recording, in state 2, with its folder and start time.
    Recording* recording = Recording::insertInManagedObjectContext(*store);
    recording->setState(recorder::BRVRecordingStateRecording);
    recording->setStartTime(Clock::now());
    // Server time minus local time: the sign-in reply carries no clock, so
    // the road takes the server to run on this machine's time.
    recording->setTimeOffset(0.0);
    result.recordingGuid = recording->Guid().value_or("");
    result.recordingFolder = recording->RecordingPath();
    fs::create_directories(result.recordingFolder, ec);
    if (progress) progress("folder " + result.recordingFolder);

    // 2. A session on the server in the chosen folder.
    const std::string folderId = !o.folderId.empty() ? o.folderId : login.defaultFolderId.value_or("");
    try {
        const brivaro::SimpleSession session = services.service()->addSession(folderId, o.sessionName, false);
        recorder::SessionGroupValues group;
        group.publicID = folderId;
        recording->setSession(recorder::sessionValuesFromSession(session), group, o.server,
                              login.runtimeConfig.DataReceiverEndpoint);
        recording->updateWithSession(recorder::sessionValuesFromSession(session),
                                     recorder::deliveryValuesFromSession(session));
    } catch (const std::exception& e) {
        BRVLog("Road: session creation failed, recording offline: %s", e.what());
    }
    result.sessionId = recording->SessionID().value_or("");
    result.deliveryId = recording->DeliveryID().value_or("");

    // 3. The recorder: primary stream of microphone and camera with the
    // computer's sound, secondary stream of the screen.
    brv::capture::CaptureDeviceRegistry registry;
    const auto providers = brv::capture::installCaptureProviders(services.settings(), registry, o.devices, *o.clock);
    auto manager = BRVRDeviceManager::create(registry, &error);
    if (!manager) return fail("no device manager: " + error.message());
    BRVRStateMachine machine;
    brv::dispatch::SerialQueue timerQueue("road.validator-timers");
    BRVRRecorderEnvironment environment;
    environment.deviceManager = manager.get();
    environment.stateMachine = &machine;
    environment.graph.registry = &registry;
    environment.graph.validatorTimerQueue = &timerQueue;
    auto recorderEngine = BRVRRecorder::create(environment, &error);
    if (!recorderEngine) return fail("no recorder: " + error.message());
    const auto sources = chooseSources(registry);
    if (!sources) return fail("no microphone and no camera");
    BRVRRecorder& engine = *recorderEngine;
    if (progress)
        progress("devices microphone=" + sources->microphone + " camera=" + sources->camera +
                 " screen=" + sources->screen);
    if (!sources->microphone.empty()) {
        auto r = await([&](auto h) { engine.addPrimaryAudioDevice(sources->microphone, 96000, h); });
        if (!r.first) return fail(describe(r, "microphone"));
    }
    if (!sources->camera.empty()) {
        auto r = await([&](auto h) { engine.addPrimaryVideoDevice(sources->camera, facadetest::smallPreset(), h); });
        if (!r.first) return fail(describe(r, "camera"));
    }
    if (auto r = await([&](auto h) { engine.addSystemAudioDeviceWithCompletionHandler(h); }); !r.first)
        BRVLog("Road: no computer sound: %s", describe(r, "system sound").c_str());
    if (!sources->screen.empty()) {
        auto r = await([&](auto h) { engine.addSecondaryVideoDevice(sources->screen, facadetest::smallPreset(), h); });
        if (!r.first) return fail(describe(r, "screen"));
    }
    if (auto r = await([&](auto h) { engine.setRecordingFolder(result.recordingFolder, h); }); !r.first)
        return fail(describe(r, "recording folder"));

    std::string tag;
    if (!engine.getPrimaryStreamTag(&tag, &error)) return fail("primary stream: " + error.message());
    Stream* primary = Stream::insertInManagedObjectContext(*store);
    primary->setTag(tag);
    primary->setDescription("Primary");
    await([&](auto h) { engine.setPrimaryStreamId(*primary->Guid(), h); });
    recording->setPrimaryStream(primary);
    BRVLog("Primary prepared: id=%s, tag=%s", primary->Guid()->c_str(), tag.c_str());
    Stream* secondary = nullptr;
    if (!sources->screen.empty()) {
        if (!engine.getSecondaryStreamTag(&tag, sources->screen, &error))
            return fail("secondary stream: " + error.message());
        secondary = Stream::insertInManagedObjectContext(*store);
        secondary->setDescription("Secondary 1");
        await([&](auto h) { engine.setSecondaryStreamId(*secondary->Guid(), sources->screen, h); });
        recording->addSecondayStream(secondary, tag);
        BRVLog("Secondary 1 prepared: id=%s, tag=%s", secondary->Guid()->c_str(), tag.c_str());
    }
    store->save();

    if (o.beforeStart) {
        std::vector<std::string> streamIds{*primary->Guid()};
        if (secondary) streamIds.push_back(*secondary->Guid());
        o.beforeStart(result.recordingFolder, streamIds);
    }
    const double cpuAtStart = processCpuSeconds();
    auto started = await([&](auto h) { engine.startRecordingWithCompletionHandler(h); });
    if (!started.first) return fail(describe(started, "start"));
    const Clock::time_point origin = Clock::now();

    // The engine's files become the streams' uploads. A stream's start time
    // waits for its first sample; a file the engine opens later still joins
    // its stream before the stop (registerFiles adds only new names).
    BRVRRecorder::WallTime startTime;
    if (engine.getPrimaryRecordingStartTime(&startTime, nullptr)) primary->setStartTime(startTime);
    if (secondary && engine.getSecondaryRecordingStartTime(&startTime, sources->screen, nullptr))
        secondary->setStartTime(startTime);
    auto registerFiles = [&] {
        auto add = [&](Stream* stream, const std::set<std::string>& names) {
            std::vector<std::string> added;
            for (const auto& name : names) {
                const std::string path = (fs::path(result.recordingFolder) / name).string();
                bool known = false;
                for (recorder::FileUpload* file : stream->Files()) known = known || file->localPath() == path;
                if (!known) added.push_back(name);
            }
            if (!added.empty()) stream->addUploadFromFileNames(added, result.recordingFolder);
        };
        std::set<std::string> names;
        if (engine.getPrimaryFileList(&names, nullptr)) add(primary, names);
        names.clear();
        if (secondary && engine.getSecondaryFileList(&names, sources->screen, nullptr)) add(secondary, names);
        store->save();
    };
    registerFiles();

    // 5. With a session the server hears that the recording started, and a
    // heartbeat at the interval it asks for while the recording runs.
    std::vector<brivaro::StreamRecord> streamRecords;
    for (Stream* stream : {primary, secondary}) {
        if (!stream) continue;
        brivaro::StreamRecord record;
        for (const auto& [key, value] : stream->streamInfo()) record.emplace_back(key, value);
        streamRecords.push_back(std::move(record));
    }
    const std::string sessionId = recording->SessionID().value_or("");
    double heartbeatInterval = 0;
    if (!sessionId.empty()) {
        try {
            services.service()->startRecording(sessionId, recording->SessionName().value_or(""), folderId,
                                               streamRecords, false, brivaro::MachineInfo::current(),
                                               &heartbeatInterval);
            if (progress) progress("started on the server");
        } catch (const std::exception& e) {
            BRVLog("Road: the server was not told of the start: %s", e.what());
        }
    }
    double lastHeartbeat = 0;
    auto heartbeatIfDue = [&](double now) {
        if (heartbeatInterval <= 0 || now - lastHeartbeat < heartbeatInterval) return;
        lastHeartbeat = now;
        try {
            services.service()->heartbeatForSession(sessionId, streamRecords, false,
                                                    recording->TimeOffset().value_or(0.0),
                                                    brivaro::MachineInfo::current());
        } catch (const std::exception& e) {
            BRVLog("Road: heartbeat failed: %s", e.what());
        }
    };

    // 4. Recording, with one pause: the engine records on, the kept segments
    // leave the paused span out.
    std::vector<recorder::Segment*> segments;
    bool paused = false;
    auto togglePause = [&] {
        const double now = secondsSince(origin);
        if (!paused) {
            if (segments.empty()) {
                segments.push_back(recorder::Segment::insertInManagedObjectContext(*store));
                segments.back()->setStart(0.0);
            }
            segments.back()->setEnd(now);
            recording->setState(recorder::BRVRecordingStatePaused);
        } else {
            segments.push_back(recorder::Segment::insertInManagedObjectContext(*store));
            segments.back()->setStart(now);
            recording->setState(recorder::BRVRecordingStateRecording);
        }
        paused = !paused;
        if (progress) progress(paused ? "paused" : "resumed");
    };
    const bool pauses = o.pauseSeconds > 0 && o.pauseAt > 0 && o.pauseAt + o.pauseSeconds < o.recordSeconds;
    double shown = -1;
    turnEventLoopUntil(
        [&] {
            const double now = secondsSince(origin);
            if (pauses && !paused && segments.empty() && now >= o.pauseAt) togglePause();
            if (pauses && paused && now >= o.pauseAt + o.pauseSeconds) togglePause();
            heartbeatIfDue(now);
            if (progress && now - shown >= 1.0) {
                shown = now;
                progress("recording " + std::to_string(static_cast<int>(now)));
            }
            return now >= o.recordSeconds || machine.state() == BRVRStateError;
        },
        origin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.recordSeconds + 1)));

    // 6. Stop: the open segment closes, the recorder stops, the segments join the recording.
    registerFiles();
    if (!segments.empty() && !paused) togglePause();
    recording->setState(recorder::BRVRecordingStateStopped);
    // The stopped graphs keep their hubs, whose counters say what was lost.
    std::vector<std::shared_ptr<BRVRCaptureGraph>> graphs{engine.primaryInfo().captureGraph};
    if (secondary) {
        if (auto info = engine.secondaryInfo(sources->screen)) graphs.push_back(info->captureGraph);
    }
    auto stopped = await([&](auto h) { engine.stopRecordingWithCompletionHandler(h); });
    recording->setEndTime(Clock::now());
    if (progress) {
        int64_t videoDrops = 0;
        int64_t audioDrops = 0;
        for (const auto& graph : graphs) {
            if (const auto hub = graph ? graph->encoder() : nullptr) {
                videoDrops += hub->videoDrops();
                audioDrops += hub->audioDrops();
            }
        }
        // The process's CPU time from the start of the recording to the end
        // of the stop: the devices, the encoders and the writers.
        const double cpu = processCpuSeconds() - cpuAtStart;
        char line[160];
        std::snprintf(line, sizeof line, "engine cpu %.1f s over %.1f s, dropped video %lld audio %lld", cpu,
                      secondsSince(origin), static_cast<long long>(videoDrops), static_cast<long long>(audioDrops));
        progress(line);
    }
    for (recorder::Segment* segment : segments) recording->addSegmentsObject(segment);
    std::optional<brv::Error> recordingError = stopped.first ? std::nullopt : stopped.second;
    if (!recordingError && machine.state() == BRVRStateError)
        recordingError = brv::Error("BRVRoad", 2, std::string("the recorder ended with an error"), std::nullopt);
    recorderEngine->setDelegate(nullptr);
    recorderEngine.reset();
    manager.reset();

    if (recordingError) {
        recording->setState(recorder::BRVRecordingStateFailed);
        recording->setFaultType(recorder::BRVRecordingFaultTypeRecording);
        recording->setFaultString(recordingError->message());
        store->save();
        result.state = recorder::BRVRecordingStateFailed;
        result.faultText = recordingError->message();
        if (progress) progress("state 9");
        return fail("recording failed: " + recordingError->message());
    }
    // The kept recording: its manifest, then ready for upload.
    if (!recorder::writeManifest(*recording, result.usedNewUploadApi, &error)) {
        store->save();
        result.state = recording->State().value_or(0);
        result.faultText = recording->FaultString().value_or("");
        return fail("the manifest was not written: " + error.message());
    }
    recording->setState(recorder::BRVRecordingStateReadyToUpload);
    store->save();
    if (progress) progress("state 5");

    // 7-10. Upload through the daemon the site asks for, followed to its end.
    recorder::BRVFilePermissionsHelper::Configuration permissions;
    permissions.scriptPath = o.permissionsScriptPath.empty() ? recorder::BRVFilePermissionsHelper::defaultScriptPath()
                                                             : o.permissionsScriptPath;
    recorder::BRVFilePermissionsHelper helper(permissions);
    std::unique_ptr<recorder::BRVLiftwellClient> client;
    if (result.usedNewUploadApi) {
        recorder::BRVNewLiftwellClient::Options clientOptions;
        clientOptions.daemonPath = o.daemonPath;
        client = std::make_unique<recorder::BRVNewLiftwellClient>(*store, services, helper, clientOptions);
    } else {
        recorder::BRVOldLiftwellClient::Options clientOptions;
        clientOptions.locatorDirectory = o.liftwellLocatorDirectory;
        clientOptions.fileEventsLatency = 0.5;
        client = std::make_unique<recorder::BRVOldLiftwellClient>(*store, services, helper, clientOptions);
    }
    client->uploadRecording(recording, nullptr, nullptr);
    const auto limit = Clock::now() + o.uploadLimit;
    Clock::time_point lastShown;
    int lastState = 0;
    turnEventLoopUntil(
        [&] {
            const int state = recording->State().value_or(0);
            if (progress && (state != lastState || Clock::now() - lastShown >= std::chrono::seconds(1))) {
                if (state != lastState) progress("state " + std::to_string(state));
                lastState = state;
                lastShown = Clock::now();
                for (Stream* stream : recording->Streams())
                    for (recorder::FileUpload* file : stream->Files())
                        progress("file " + file->localPath().value_or("") + " " +
                                 std::to_string(file->bytesUploaded()) + " " + std::to_string(file->totalSize()));
            }
            return state == recorder::BRVRecordingStateUploaded || state == recorder::BRVRecordingStateFailed;
        },
        limit);
    client->invalidate();
    result.state = recording->State().value_or(0);
    result.faultText = recording->FaultString().value_or("");
    store->save();
    if (result.state != recorder::BRVRecordingStateUploaded)
        return fail("the upload did not finish: state " + std::to_string(result.state) + " " + result.faultText);
    result.ok = true;
    return result;
}

}  // namespace road
