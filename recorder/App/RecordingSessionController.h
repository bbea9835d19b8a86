#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "capture/devices/CaptureProviders.h"
#include "dispatch/WorkerPool.h"
#include "recorder/App/AppConnection.h"
#include "recorder/App/RecordingEngine.h"
#include "recorder/App/RecordingSessionView.h"
#include "recorder/App/SessionServer.h"

namespace recorder {
class BRVLiftwellClient;
class Recording;
class RecordingStore;
class Segment;
class Stream;
}  // namespace recorder

namespace brivaro::app {

class AppEnvironment;
class HeartbeatPacer;
class UploadFollower;

// One recording from the record button to the upload daemon's last status,
// as the recording window and the recordings window take it, without
// drawing: sign-in and session; the engine's devices and streams; the
// recording with its pauses, the server's heartbeat and the engine's files;
// the stop with the manifest; the hand-off to the upload daemon, followed to
// its end. Each step starts on an event (an answer of the engine or of the
// server, a timer of the clock, an input) and never waits on the main queue;
// blocking server calls go to a worker pool. Main queue.
class RecordingSessionController final : public std::enable_shared_from_this<RecordingSessionController> {
public:
    struct Options {
        AppConnection connection;
        std::string userName;
        std::string password;
        std::string buildVersion;
        // The folder the session is made in; the sign-in's default folder when empty.
        std::string folderId;
        std::string sessionName;
        // The store ("Brivaro Recorder.sqlite") and the settings file ("settings.ini") go here.
        std::string dataFolder;
        std::string recordingFolder;
        brv::capture::CaptureDeviceChoice devices = brv::capture::CaptureDeviceChoice::FromSettings;
        // The video preset's name (see VideoPresets.h); the settings' "VideoPreset" when unset.
        std::optional<std::string> videoPreset;
        // Which daemon uploads; what the sign-in result says when unset.
        std::optional<bool> newUploadApi;
        std::string daemonPath;
        std::optional<std::string> liftwellLocatorDirectory;
        std::string permissionsScriptPath;
        // How long the upload may take before the session gives up on it.
        std::chrono::seconds uploadLimit{600};
        // Called with the recording folder and the stream ids just before the
        // engine starts (tests put faults into the folder here).
        std::function<void(const std::string& folder, const std::vector<std::string>& streamIds)> beforeStart;
    };

    // What the session is made of besides the options.
    struct Parts {
        // Outlives the controller and its worker pool's calls.
        SessionServer* server = nullptr;
        // The engine, once the settings are known; the capture engine when empty.
        std::function<std::unique_ptr<RecordingEngine>(AppEnvironment&, brv::Error*)> makeEngine;
        // The upload client; the environment's when empty.
        std::function<std::unique_ptr<recorder::BRVLiftwellClient>(recorder::RecordingStore&, AppEnvironment&)>
            makeUploadClient;
    };

    // The view and the clock outlive the controller.
    static std::shared_ptr<RecordingSessionController> create(Options options, Parts parts, RecordingSessionView& view,
                                                              brv::Clock& clock);
    ~RecordingSessionController();
    RecordingSessionController(const RecordingSessionController&) = delete;
    RecordingSessionController& operator=(const RecordingSessionController&) = delete;

    // Signs in and goes on from there; the view hears sessionEnded() last.
    void start();
    // Inputs, taken while the engine records (after the view's recordingStarted()).
    void pauseRecording();
    void resumeRecording();
    void stopRecording();

    // The recording's store, for a caller that reads it after the end.
    recorder::RecordingStore* store() const { return store_.get(); }

private:
    RecordingSessionController(Options options, Parts parts, RecordingSessionView& view, brv::Clock& clock);

    // Steps, in their order.
    void signedIn(SessionServer::Answer<LoginResult> answer);
    bool openStore();
    void sessionMade(SessionServer::Answer<SimpleSession> answer);
    void prepareEngine();
    void prepareStreams();
    void startEngine();
    void engineStarted();
    void streamsTimed(std::optional<RecordingEngine::WallTime> primary,
                      std::optional<RecordingEngine::WallTime> secondary);
    void serverStarted(SessionServer::Answer<SessionServer::StartAnswer> answer);
    void engineStopped(const std::optional<brv::Error>& failure);
    void keepRecording();
    void uploadEnded(int state);
    void fail(const std::string& why);
    void end();

    // Runs the engine operations one after another, each on the answer of
    // the last; a failed one that is `required` fails the session.
    struct EngineStep {
        std::string name;
        bool required = true;
        std::function<void(RecordingEngine::Completion)> run;
    };
    void runEngineSteps(std::vector<EngineStep> steps, std::function<void()> then);
    // Adds the files the engine opened since the last call to their streams.
    void registerFiles();
    void togglePause();
    double secondsSinceStart() const;
    std::vector<StreamRecord> streamRecords() const;
    // Posts `work` to the pool and its answer to `step` on the main queue, if
    // this controller is still there.
    template <class Work, class Step>
    void callServer(Work work, Step step);

    Options options_;
    Parts parts_;
    RecordingSessionView& view_;
    brv::Clock& clock_;
    RecordingSessionResult result_;
    std::optional<LoginResult> login_;
    std::unique_ptr<AppEnvironment> environment_;
    std::unique_ptr<recorder::RecordingStore> store_;
    recorder::Recording* recording_ = nullptr;
    std::string folderId_;
    // Shared with the pool's start-time query, which may still wait when the engine is let go.
    std::shared_ptr<RecordingEngine> engine_;
    RecordingSources sources_;
    BRVRVideoQualitySettings primaryPreset_;
    BRVRVideoQualitySettings secondaryPreset_;
    recorder::Stream* primary_ = nullptr;
    recorder::Stream* secondary_ = nullptr;
    enum class Phase { Preparing, Recording, Stopping, Uploading, Ended } phase_ = Phase::Preparing;
    brv::Clock::TimePoint origin_{};
    double cpuAtStart_ = 0;
    std::vector<recorder::Segment*> segments_;
    bool paused_ = false;
    std::unique_ptr<brv::Timer> tick_;
    std::unique_ptr<HeartbeatPacer> heartbeat_;
    std::unique_ptr<UploadFollower> upload_;
    // Last: going first, it lets the calls out finish while what they use is still there.
    brv::dispatch::WorkerPool pool_;
};

}  // namespace brivaro::app
