// The recording session's steps that only a clock of the test's own can show
// exactly: the heartbeat's pacing, the kept segments around a pause, and how
// a recording the engine could not finish ends. The engine and the server
// are fakes (the road tests run the real ones against devserver); the store,
// the settings and the manifest are the application's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "Groundwork/BRVLog.h"
#include "base/Clock.h"
#include "dispatch/Dispatch.h"
#include "recorder/App/RecordingSessionController.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/Segment.h"
#include "recorder/Liftwell/Client/BRVLiftwellClient.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestFiles.h"

namespace brivaro::app::test {
namespace {

namespace fs = std::filesystem;

// Answers at once; remembers on the clock when each heartbeat came.
class FakeServer final : public SessionServer {
public:
    // Times are counted from the clock's reading at construction. The rig does not move its clock
    // before the recording has started, so this is also the moment the recording begins.
    explicit FakeServer(brv::Clock& clock) : clock_(clock), start_(clock.now()) {}

    Answer<LoginResult> signIn(const std::string&, const std::string&, const std::string&) override {
        LoginResult login;
        login.LoginSuccess = true;
        login.defaultFolderId = "folder";
        return {login, {}};
    }
    Answer<SimpleSession> addSession(const std::string&, const std::string& name) override {
        SimpleSession session;
        session.publicID = "2b7a5a0e-63d4-4a5e-9d64-4b3f1c6f0c11";
        session.longName = name;
        return {session, {}};
    }
    // The 2.0 is the heartbeat interval in seconds that the session has to keep, and the heartbeat
    // test derives its times from it.
    Answer<StartAnswer> startRecording(const std::string&, const std::string&, const std::string&,
                                       const std::vector<StreamRecord>&) override {
        return {StartAnswer{2.0}, {}};
    }
    // Called from another thread than the test's, hence the lock around the list. The beat is
    // noted before the answer is given, so a refused beat is counted as well.
    std::optional<brv::Error> heartbeat(const std::string&, const std::vector<StreamRecord>&, double) override {
        std::lock_guard lock(mutex_);
        beats_.push_back(std::chrono::duration<double>(clock_.now() - start_).count());
        return heartbeatAnswer;
    }
    // Hands out a copy made under the lock, so the test can look through it while further beats
    // arrive.
    std::vector<double> beats() const {
        std::lock_guard lock(mutex_);
        return beats_;
    }

    // Set before the recording starts.
    std::optional<brv::Error> heartbeatAnswer;

private:
    brv::Clock& clock_;
    brv::Clock::TimePoint start_;
    mutable std::mutex mutex_;
    std::vector<double> beats_;
};

// Two streams whose files it writes into the recording folder on start; its
// stop answers with `stopFailure`.
class FakeEngine final : public RecordingEngine {
public:
    // Read at the moment stop is called, so a test may set it while the recording is already
    // running.
    std::optional<brv::Error> stopFailure;
    // Kept from the session so that a test can report a failure itself. The session then finds the
    // reason in failedWith, which therefore has to be set first.
    std::function<void()> failureNotice;
    std::optional<brv::Error> failedWith;

    std::optional<RecordingSources> chooseSources() override { return RecordingSources{"mic", "cam", "SCREEN_1"}; }
    void addPrimaryAudioDevice(const std::string&, int32_t, Completion done) override { answer(done); }
    void addPrimaryVideoDevice(const std::string&, const BRVRVideoQualitySettings&, Completion done) override {
        answer(done);
    }
    void addSystemAudioDevice(Completion done) override { answer(done); }
    void addSecondaryVideoDevice(const std::string&, const BRVRVideoQualitySettings&, Completion done) override {
        answer(done);
    }
    // Must come before start, which writes its files into this folder.
    void setRecordingFolder(const std::string& folder, Completion done) override {
        folder_ = folder;
        answer(done);
    }
    void setPrimaryStreamId(const std::string&, Completion done) override { answer(done); }
    void setSecondaryStreamId(const std::string&, const std::string&, Completion done) override { answer(done); }
    // The file names must match those that primaryFiles and secondaryFiles report, and they carry
    // the tags DV and SCREEN given by the stream tag methods. Each temporary stream closes at the
    // end of its statement, so the bytes are written before the session is told that the engine
    // has started.
    void start(Completion done) override {
        for (const char* name : {"primary.DV.300000.brvrv", "secondary.SCREEN.300000.brvrv"})
            std::ofstream(fs::path(folder_) / name) << "bytes";
        answer(done);
    }
    void stop(Completion done) override { answer(done, stopFailure); }
    // Always succeeds, so the error argument is left untouched.
    bool primaryStreamTag(std::string* tag, brv::Error*) const override {
        *tag = "DV";
        return true;
    }
    bool secondaryStreamTag(const std::string&, std::string* tag, brv::Error*) const override {
        *tag = "SCREEN";
        return true;
    }
    std::set<std::string> primaryFiles() const override { return {"primary.DV.300000.brvrv"}; }
    std::set<std::string> secondaryFiles(const std::string&) const override {
        return {"secondary.SCREEN.300000.brvrv"};
    }
    // Wall time, not the manual clock: start times are real moments, while heartbeats and segments
    // are measured on the clock the test moves.
    std::optional<WallTime> primaryStartTime() const override { return std::chrono::system_clock::now(); }
    std::optional<WallTime> secondaryStartTime(const std::string&) const override {
        return std::chrono::system_clock::now();
    }
    EngineDrops drops() const override { return {}; }
    std::optional<brv::Error> failure() const override { return failedWith; }
    void setFailureNotice(std::function<void()> notice) override { failureNotice = std::move(notice); }

private:
    // Posts the completion to the main queue and does not call it directly, so the session's steps
    // follow one another through the event loop and no completion runs inside the call that asked
    // for it. The completion is copied, as the caller's reference would be gone by the time the
    // task runs.
    static void answer(const Completion& done, std::optional<brv::Error> failure = std::nullopt) {
        brv::dispatch::mainQueue().async([done, failure] { done(failure); });
    }
    std::string folder_;
};

// Takes the recording and tells nothing more: the session's hand-off ends there.
class IdleUploadClient final : public recorder::BRVLiftwellClient {
public:
    // The counter belongs to the rig, so the test can still read it although the session owns this
    // client.
    explicit IdleUploadClient(int* uploads) : uploads_(uploads) {}
    // Neither callback is used, so the upload does not finish and the session stays in state 5.
    // Tests of a good stop therefore wait for that state and not for the session's end.
    void uploadRecording(recorder::Recording*, Callback, Callback) override { ++*uploads_; }
    void reuploadRecording(recorder::Recording*, Callback, Callback) override {}
    void pauseUploadForRecording(recorder::Recording*, Callback, Callback) override {}
    void getStateForRecording(recorder::Recording*, StateCompletion, Callback) override {}
    void deleteRecording(recorder::Recording*, Callback, Callback) override {}
    void invalidate() override {}

private:
    int* uploads_;
};

// Keeps what the session showed.
class RecordingView final : public RecordingSessionView {
public:
    void showRecordingFolder(const std::string&) override {}
    void showSources(const RecordingSources&) override {}
    void showStartedOnServer() override { startedOnServer = true; }
    void recordingStarted() override { recording = true; }
    void showRecordingTime(int) override {}
    // Pauses, states and errors go into one list, so a test can check their order against each
    // other as well as their texts.
    void showPaused(bool paused) override { lines.push_back(paused ? "paused" : "resumed"); }
    void showEngineFigures(double, double, const EngineDrops&) override {}
    void showState(int state) override { lines.push_back("state " + std::to_string(state)); }
    void showFileProgress(const std::string&, uint64_t, uint64_t) override {}
    void showError(const std::string& text) override { lines.push_back("error " + text); }
    void sessionEnded(const RecordingSessionResult& r) override {
        result = r;
        ended = true;
    }

    bool startedOnServer = false;
    bool recording = false;
    bool ended = false;
    RecordingSessionResult result;
    std::vector<std::string> lines;
};

// The engine as the controller owns it; the test keeps the fake.
class EngineHandle final : public RecordingEngine {
public:
    // The controller owns its engine through a unique pointer, while the test needs to reach the
    // fake throughout. This object is what the controller owns and may destroy; it shares the fake
    // and passes every call on unchanged.
    explicit EngineHandle(std::shared_ptr<FakeEngine> engine) : e_(std::move(engine)) {}
    std::optional<RecordingSources> chooseSources() override { return e_->chooseSources(); }
    void addPrimaryAudioDevice(const std::string& id, int32_t bitrate, Completion done) override {
        e_->addPrimaryAudioDevice(id, bitrate, std::move(done));
    }
    void addPrimaryVideoDevice(const std::string& id, const BRVRVideoQualitySettings& p, Completion d) override {
        e_->addPrimaryVideoDevice(id, p, std::move(d));
    }
    void addSystemAudioDevice(Completion done) override { e_->addSystemAudioDevice(std::move(done)); }
    void addSecondaryVideoDevice(const std::string& id, const BRVRVideoQualitySettings& p, Completion d) override {
        e_->addSecondaryVideoDevice(id, p, std::move(d));
    }
    void setRecordingFolder(const std::string& f, Completion done) override {
        e_->setRecordingFolder(f, std::move(done));
    }
    void setPrimaryStreamId(const std::string& id, Completion done) override {
        e_->setPrimaryStreamId(id, std::move(done));
    }
    void setSecondaryStreamId(const std::string& id, const std::string& device, Completion done) override {
        e_->setSecondaryStreamId(id, device, std::move(done));
    }
    void start(Completion done) override { e_->start(std::move(done)); }
    void stop(Completion done) override { e_->stop(std::move(done)); }
    bool primaryStreamTag(std::string* tag, brv::Error* error) const override {
        return e_->primaryStreamTag(tag, error);
    }
    bool secondaryStreamTag(const std::string& id, std::string* tag, brv::Error* error) const override {
        return e_->secondaryStreamTag(id, tag, error);
    }
    std::set<std::string> primaryFiles() const override { return e_->primaryFiles(); }
    std::set<std::string> secondaryFiles(const std::string& id) const override { return e_->secondaryFiles(id); }
    std::optional<WallTime> primaryStartTime() const override { return e_->primaryStartTime(); }
    std::optional<WallTime> secondaryStartTime(const std::string& id) const override {
        return e_->secondaryStartTime(id);
    }
    EngineDrops drops() const override { return e_->drops(); }
    std::optional<brv::Error> failure() const override { return e_->failure(); }
    void setFailureNotice(std::function<void()> notice) override { e_->setFailureNotice(std::move(notice)); }

private:
    std::shared_ptr<FakeEngine> e_;
};

// One session with a fake engine and server, on a manual clock, in a folder of its own.
struct Rig {
    Rig() {
        RecordingSessionController::Options options;
        // This name is not contacted by the fake server, which answers in its place.
        options.connection.server = "example.invalid:443";
        options.buildVersion = "1.0.0";
        options.sessionName = "Session";
        options.dataFolder = dir.path().string();
        options.recordingFolder = (dir.path() / "Recordings").string();
        options.uploadLimit = std::chrono::seconds(30);
        RecordingSessionController::Parts parts;
        parts.server = &server;
        // The capture copies the shared pointer, so the function keeps the fake alive by itself
        // and each engine made from it leads to the same fake.
        parts.makeEngine = [engine = engine](AppEnvironment&, brv::Error*) {
            return std::unique_ptr<RecordingEngine>(new EngineHandle(engine));
        };
        // Captures the rig for its upload counter, so the controller must not outlive the rig.
        parts.makeUploadClient = [this](recorder::RecordingStore&, AppEnvironment&) {
            return std::make_unique<IdleUploadClient>(&uploads);
        };
        controller = RecordingSessionController::create(std::move(options), std::move(parts), view, clock);
    }

    // Signs in and starts the engine; the clock has not moved.
    void startRecording() {
        controller->start();
        // Ending counts as well as recording, so a start that fails is reported at once with its
        // last shown line and does not have to wait for a timeout.
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return view.recording || view.ended; }));
        ASSERT_TRUE(view.recording) << (view.lines.empty() ? "" : view.lines.back());
        // The server hears of the start once the streams' start times are in.
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return view.startedOnServer; }));
    }

    // Moves the clock on a tenth of a second at a time, running what each tenth posts.
    void advance(int tenths) {
        // Small steps let each timer fire near its own time and let its follow-up work run before
        // the clock goes on. One jump of two seconds would blur when things happened. Twenty
        // tenths make 2.0 s only up to rounding, so the tests compare times with a tolerance.
        for (int i = 0; i < tenths; ++i) {
            clock.advance(0.1);
            // This drains the main queue only. Work on other threads, such as a heartbeat's
            // answer, has to be waited for separately.
            brv::test::runEventLoopUntil([] { return brv::dispatch::pendingMainQueueTasks() == 0; });
        }
    }

    void stopAndWaitForTheEnd() {
        controller->stopRecording();
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
            // A good stop shows state 5 and then stays there, because the upload client does not
            // answer. A failed one ends the session instead, and either result stops the wait.
            return view.ended || std::find(view.lines.begin(), view.lines.end(), "state 5") != view.lines.end();
        }));
    }

    // Gives the newest entry of the store, or null when nothing was stored, so callers check it
    // before use.
    recorder::Recording* recording() const {
        const auto recordings = controller->store()->recordings();
        return recordings.empty() ? nullptr : recordings.back();
    }

    brv::test::TempDir dir{"session"};
    // Declared before the server, which reads it while being constructed.
    brv::ManualClock clock;
    FakeServer server{clock};
    RecordingView view;
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    int uploads = 0;
    // Declared last and so destroyed first, while the server, view and clock it was given still
    // exist.
    std::shared_ptr<RecordingSessionController> controller;
};

TEST(RecordingSessionControllerTest, HeartbeatsComeAtTheServersIntervalOnTheClockAndEndWithTheStop) {
    Rig rig;
    // A beat that falls due while the last one's answer has not come back is
    // skipped. The answer comes from another thread, so the clock moves on
    // only once it is in; a refusal is answered, which the session logs when
    // it hears of it, and which does not stop the beats.
    rig.server.heartbeatAnswer = brv::Error("BRVTestDomain", 503, std::string("busy"), std::nullopt);
    // Atomic because the log observer may be called on whichever thread writes the line.
    std::atomic<size_t> answersHeard = 0;
    // Removes the observer however the test ends, a failed assertion included. It is declared
    // after the rig and the counter, so it is gone before either of them and no late log line can
    // reach a dead counter.
    struct Observer {
        int token;
        ~Observer() { groundwork::BRVRemoveLogObserver(token); }
    } const observer{groundwork::BRVAddLogObserver([&](auto, const std::string& line) {
        if (line.find("Recording session: heartbeat failed: busy") != std::string::npos) ++answersHeard;
    })};
    ASSERT_NO_FATAL_FAILURE(rig.startRecording());
    // The server asks for one every 2 s: none before, each at its second.
    for (size_t beat = 1; beat <= 3; ++beat) {
        SCOPED_TRACE(beat);
        rig.advance(19);
        EXPECT_EQ(rig.server.beats().size(), beat - 1);
        rig.advance(1);
        // The answer has to be heard before the clock moves again; otherwise the next beat could
        // be skipped and the count would depend on thread timing.
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return answersHeard == beat; }));
        ASSERT_EQ(rig.server.beats().size(), beat);
        EXPECT_NEAR(rig.server.beats().back(), 2.0 * static_cast<double>(beat), 1e-6);
    }
    ASSERT_NO_FATAL_FAILURE(rig.stopAndWaitForTheEnd());
    // Ten more seconds would bring five beats at this interval if the stop had left the timer
    // running.
    rig.advance(100);
    EXPECT_EQ(rig.server.beats().size(), 3u) << "a heartbeat after the stop";
}

// Checks that segment times run on the recording's own clock, the pause included: 2.0 s recorded,
// 1.5 s paused and 2.5 s recorded give the segments 0.0 to 2.0 and 3.5 to 6.0. The second one does
// not start again at zero or join on at 2.0.
TEST(RecordingSessionControllerTest, APauseClosesOneSegmentAndTheResumeOpensTheNextOne) {
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startRecording());
    rig.advance(20);
    rig.controller->pauseRecording();
    // A second close would show up as another paused line in the view or as an extra segment.
    rig.controller->pauseRecording();  // already paused: nothing more
    rig.advance(15);
    rig.controller->resumeRecording();
    rig.advance(25);
    ASSERT_NO_FATAL_FAILURE(rig.stopAndWaitForTheEnd());

    ASSERT_NE(rig.recording(), nullptr);
    const auto& segments = rig.recording()->Segments();
    // Stops the test here if the count is wrong, since the loop below indexes two segments.
    ASSERT_EQ(segments.size(), 2u);
    const std::pair<double, double> expected[] = {{0.0, 2.0}, {3.5, 6.0}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // A segment without a start or an end turns into -1, which lies outside the tolerance of
        // every expected time and so fails.
        EXPECT_NEAR(segments[i]->Start().value_or(-1), expected[i].first, 1e-6);
        EXPECT_NEAR(segments[i]->End().value_or(-1), expected[i].second, 1e-6);
    }
    // The stop closes the open segment as a pause would; the recording is kept and handed on.
    EXPECT_EQ(rig.view.lines, (std::vector<std::string>{"paused", "resumed", "paused", "state 5"}));
    // The hand-off may come a little after state 5 is shown, so it is waited for and not read at
    // once.
    EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return rig.uploads == 1; }));
}

// Two ways to fail must end alike, in state 9 with the engine's own text. For the first case the
// fault text is "the disk is full", the session's error is "recording failed: the disk is full",
// and the view's last line has "error " in front of that.
TEST(RecordingSessionControllerTest, ARecordingTheEngineCouldNotFinishEndsFailedWithTheEnginesText) {
    struct Case {
        const char* name;
        // Gets both the engine and the controller because the cases begin differently: one asks
        // the session to stop, the other lets the engine report trouble and leaves the stopping to
        // the session.
        std::function<void(FakeEngine&, RecordingSessionController&)> fault;
        std::string faultText;
    };
    const Case cases[] = {
        {"the stop fails",
         [](FakeEngine& engine, RecordingSessionController& controller) {
             // Set before the stop is asked for, as the fake takes its answer when stop is called.
             engine.stopFailure = brv::Error("BRVRErrorDomain", -5, std::string("the disk is full"), std::nullopt);
             controller.stopRecording();
         },
         "the disk is full"},
        // Its stop is then refused; the recording fails of what stopped it.
        {"a stream fails while recording",
         [](FakeEngine& engine, RecordingSessionController&) {
             // Both errors are in place before the notice is posted. The texts differ, so the
             // result shows which one was kept: the stream's failure must not be replaced by the
             // refusal of the stop that follows it.
             engine.failedWith =
                 brv::Error("BRVCaptureErrorDomain", -11800, std::string("The screen cannot be read."), std::nullopt);
             engine.stopFailure =
                 brv::Error("BRVRErrorDomain", -22, std::string("The recorder cannot do that now."), std::nullopt);
             // The notice goes through the main queue like the engine's other answers, so the
             // session hears of it from the event loop and not inside the test's call.
             brv::dispatch::mainQueue().async(engine.failureNotice);
         },
         "The screen cannot be read."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, because a session that has ended failed leaves its recording
        // and its lines behind.
        Rig rig;
        ASSERT_NO_FATAL_FAILURE(rig.startRecording());
        rig.advance(10);
        c.fault(*rig.engine, *rig.controller);
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return rig.view.ended; }));
        EXPECT_FALSE(rig.view.result.ok);
        EXPECT_EQ(rig.view.result.state, 9);
        EXPECT_EQ(rig.view.result.faultText, c.faultText);
        EXPECT_EQ(rig.view.result.error, "recording failed: " + c.faultText);
        EXPECT_EQ(rig.view.lines.back(), "error recording failed: " + c.faultText);
        ASSERT_NE(rig.recording(), nullptr);
        // The stored recording is checked besides the result handed to the view, since the failure
        // has to be kept with the recording and not only shown.
        EXPECT_EQ(rig.recording()->State(), 9);
        EXPECT_EQ(rig.recording()->FaultString(), c.faultText);
        EXPECT_EQ(rig.uploads, 0) << "a failed recording went to the upload daemon";
    }
}

}  // namespace
}  // namespace brivaro::app::test
