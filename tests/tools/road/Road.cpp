/*
 * Runs one recording session from start to end inside a nested Qt event loop and gives back its
 * result. runRoad builds the connection, the server, the loop and the view, then creates the
 * controller and starts it. The controller reports through the view's overrides, which turn events
 * into text lines; the start of recording also schedules the timed presses that call back into the
 * controller. The end of the session stores the result and quits the loop, which lets runRoad
 * return. The objects refer to each other by reference, raw pointer or weak pointer, so their
 * order in runRoad matters.
 */
#include "tests/tools/road/Road.h"

#include <QEventLoop>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "dispatch/Dispatch.h"
#include "http/CookieJar.h"
#include "recorder/App/RecorderServiceSessionServer.h"
#include "recorder/App/RecordingSessionController.h"
#include "recorder/Services/BRVServiceSettings.h"

namespace road {
namespace {

namespace fs = std::filesystem;
using brivaro::app::RecordingSessionController;

// Prints what the session shows as the road's lines, presses the session's
// buttons on the road's timetable and ends the event loop with the session.
class RoadView final : public brivaro::app::RecordingSessionView {
public:
    // The view keeps references, not copies, so the options, clock, sink and loop must outlive it.
    // A temporary passed here would dangle once the first timer fires.
    RoadView(const RoadOptions& options, brv::Clock& clock, const ProgressSink& progress, QEventLoop& loop)
        : options_(options), clock_(clock), progress_(progress), loop_(loop) {}

    // Must come before the controller starts: until then a press finds an empty pointer and does
    // nothing. The pointer is weak because the controller already refers to this view, and runRoad
    // alone decides how long both live.
    void drive(std::weak_ptr<RecordingSessionController> controller) { controller_ = std::move(controller); }
    bool ended() const { return ended_; }
    const RoadResult& result() const { return result_; }

    void showRecordingFolder(const std::string& folder) override { print("folder " + folder); }
    void showSources(const brivaro::app::RecordingSources& sources) override {
        print("devices microphone=" + sources.microphone + " camera=" + sources.camera + " screen=" + sources.screen);
    }
    void showStartedOnServer() override { print("started on the server"); }
    void recordingStarted() override {
        // Scheduled before the session's own second beat, so that the stop
        // at the last second comes before that second is shown.
        press(options_.recordSeconds, &RecordingSessionController::stopRecording);
        // A pause must end strictly before the stop. With the defaults 3 + 1 < 8 holds, so the
        // presses fall at 3, 4 and 8 seconds; with 4 seconds of recording, 4 < 4 fails and the
        // recording runs without a pause.
        const bool pauses = options_.pauseSeconds > 0 && options_.pauseAt > 0 &&
                            options_.pauseAt + options_.pauseSeconds < options_.recordSeconds;
        if (!pauses) return;
        press(options_.pauseAt, &RecordingSessionController::pauseRecording);
        press(options_.pauseAt + options_.pauseSeconds, &RecordingSessionController::resumeRecording);
    }
    void showRecordingTime(int seconds) override { print("recording " + std::to_string(seconds)); }
    void showPaused(bool paused) override { print(paused ? "paused" : "resumed"); }
    void showEngineFigures(double cpuSeconds, double seconds, const brivaro::app::EngineDrops& drops) override {
        char line[160];
        std::snprintf(line, sizeof line, "engine cpu %.1f s over %.1f s, dropped video %lld audio %lld", cpuSeconds,
                      seconds, static_cast<long long>(drops.video), static_cast<long long>(drops.audio));
        print(line);
    }
    void showState(int state) override { print("state " + std::to_string(state)); }
    // The path is printed unquoted and may hold spaces, so a reader should take the two numbers
    // from the end of the line.
    void showFileProgress(const std::string& path, uint64_t bytesUploaded, uint64_t totalBytes) override {
        print("file " + path + " " + std::to_string(bytesUploaded) + " " + std::to_string(totalBytes));
    }
    void showError(const std::string& text) override { print("error " + text); }
    void sessionEnded(const RoadResult& result) override {
        result_ = result;
        // Set before the loop is told to quit, because quitting a loop that is not yet running has
        // no effect. runRoad reads this flag to see an end that came during start.
        ended_ = true;
        timers_.clear();
        loop_.quit();
    }

private:
    void print(const std::string& line) {
        // An empty sink is allowed and makes the run silent; calling an empty std::function would
        // throw.
        if (progress_) progress_(line);
    }
    void press(double seconds, void (RecordingSessionController::*button)()) {
        // The delay counts from this call, on the given clock. The timer handle is stored so that
        // it outlives this function, and the callback runs on the main queue, which captures this
        // view by plain pointer.
        timers_.push_back(brv::dispatch::scheduleOnce(clock_, brv::Clock::Seconds(seconds), brv::dispatch::mainQueue(),
                                                      [this, button] {
                                                          // Locking keeps the controller alive for the length
                                                          // of the press, even if the button leads to the end
                                                          // of the session.
                                                          if (auto controller = controller_.lock())
                                                              ((*controller).*button)();
                                                      }));
    }

    const RoadOptions& options_;
    brv::Clock& clock_;
    const ProgressSink& progress_;
    QEventLoop& loop_;
    std::weak_ptr<RecordingSessionController> controller_;
    std::vector<std::unique_ptr<brv::Timer>> timers_;
    bool ended_ = false;
    RoadResult result_;
};

// The recording and pause times are not handed over: the controller knows nothing of the
// timetable, which stays with the view.
RecordingSessionController::Options sessionOptions(const RoadOptions& o,
                                                   const brivaro::app::AppConnection& connection) {
    RecordingSessionController::Options options;
    options.connection = connection;
    options.userName = o.userName;
    options.password = o.password;
    options.buildVersion = o.buildVersion;
    options.folderId = o.folderId;
    options.sessionName = o.sessionName;
    options.dataFolder = o.dataFolder;
    // A data folder of "/tmp/road" with no recording folder gives "/tmp/road/Recordings"; a folder
    // that was set is used as it stands.
    options.recordingFolder =
        o.recordingFolder.empty() ? (fs::path(o.dataFolder) / "Recordings").string() : o.recordingFolder;
    options.devices = o.devices;
    options.videoPreset = o.videoPreset;
    options.newUploadApi = o.newUploadApi;
    options.daemonPath = o.daemonPath;
    options.liftwellLocatorDirectory = o.liftwellLocatorDirectory;
    options.permissionsScriptPath = o.permissionsScriptPath;
    options.uploadLimit = o.uploadLimit;
    options.beforeStart = o.beforeStart;
    return options;
}

}  // namespace

RoadResult runRoad(const RoadOptions& options, brv::Clock& clock, const ProgressSink& progress) {
    // Repeated here so that a caller without the program's main, such as a test, has the defaults
    // registered too.
    brivaro::registerServiceDefaults();
    // Sign-in, as the application does it: the cookie jar keeps .ASPXAUTH for every later call.
    const brivaro::app::AppConnection connection{options.server, options.caBundlePath,
                                                 std::make_shared<brv::http::CookieJar>(clock)};
    // The controller gets this object's address, so it is declared first and destroyed after the
    // controller. Both are built from the same connection and so share one cookie jar, which
    // carries the sign-in over to the controller's own calls.
    brivaro::app::RecorderServiceSessionServer server(connection, clock);
    QEventLoop loop;
    RoadView view(options, clock, progress, loop);
    RecordingSessionController::Parts parts;
    parts.server = &server;
    const auto controller =
        RecordingSessionController::create(sessionOptions(options, connection), std::move(parts), view, clock);
    view.drive(controller);
    controller->start();
    // A session that ends inside start has already asked the loop to quit; entering the loop after
    // that would wait for an end that never comes again.
    if (!view.ended()) loop.exec();
    return view.result();
}

}  // namespace road
