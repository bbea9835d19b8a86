/*
 * Lets tests put recordings with real files into an SQLite store and run the application's
 * controllers over them. startSite() comes first, as it creates the store, the environment and the
 * context that the rest relies on; signing in is a separate step a test takes through
 * site.signIn(). A test then adds recordings and streams, hands the context to a controller and
 * reads the outcome from the alerts, the fakes, the library environment, the log and soapCalls().
 * The context points into the fixture's own members, so a controller built on it must not outlive
 * the test.
 */
#pragma once

// Recordings in a real store in a scratch folder, beside a site signed in on
// devserver (private bus and keyring), with the shell's context around them
// as the application controller builds it: the recording window and the
// shell's actions are fakes of the shell's own seams, alerts are kept for the
// test to answer, and every delay runs on the site's manual clock.

#include <gtest/gtest.h>

#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "recorder/App/AppContext.h"
#include "recorder/App/AppEnvironment.h"
#include "recorder/App/RecordingWindow.h"
#include "recorder/App/ShellActions.h"
#include "recorder/Library/FileUpload.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/Stream.h"
#include "recorder/Models/SimpleSession.h"
#include "recorder/Services/SettingsKeys.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/recorder/Library/FakeLibraryEnvironment.h"
#include "tests/support/EventLoop.h"
#include "tests/support/FakeAlertPresenter.h"
#include "tests/support/SignedInSite.h"
#include "tests/support/TestFiles.h"

namespace brivaro::test {

// A request for a new recording is only counted; the other actions leave no trace.
class FakeShell final : public app::ShellActions {
public:
    void newRecording() override { ++newRecordings; }
    void manageRecordings() override {}
    void terminate() override {}
    // Fixed, so a request for a new recording does not move the shell to another view.
    app::MainView currentView() const override { return app::MainView::ManageRecordings; }
    bool openLink(const std::string&) override { return false; }
    void openLocalFolder(const std::string&) override {}
    void openSupportArticle(const std::string&) override {}

    int newRecordings = 0;
};

// Reports that no recording is running, which leaves controllers free to offer one, and keeps the
// sessions it is told to select.
class FakeRecordingWindow final : public app::RecordingWindow {
public:
    bool isRecording() const override { return false; }
    void beforeDisplay() override {}
    void onDisplay(bool) override {}
    void handleWindowDidChangeOcclusionState(bool) override {}
    void setPreSelectedSessionGroup(const SimpleSessionGroup&) override {}
    void setPreSelectedSession(const SimpleSession& session) override { preSelected.push_back(session); }
    void setDefaultFolderController(DefaultFolderController*) override {}
    void setDeckhandController(app::DeckhandExtraction*) override {}
    // The callback is posted, not called in place, so the caller gets control back first. It runs
    // once the test lets the main queue work.
    void waitForOutstandingOperations(std::function<void()> done) override {
        brv::dispatch::mainQueue().async(std::move(done));
    }
    bool processHotkeys() const override { return false; }
    bool pauseButtonEnabled() const override { return false; }
    void startStopRecording() override {}
    void pauseRecording() override {}
    void stopRecordingWithError(const std::optional<brv::Error>&) override {}
    void startRecordingAfterCheckIfOkayToStartandShowAlerts() override {}
    void onPreferencesUpdated() override {}

    // In the order of the calls, repeats included, so the size also tells how often a session was
    // selected.
    std::vector<SimpleSession> preSelected;
};

class RecordingsOnSite : public ::testing::Test {
protected:
    // Sessions of devserver's default fixture, in its folder "Physics 101".
    static constexpr const char* kMotion = "ab77ad9b-aedb-4a38-ae39-afc7711dd360";  // "Week 1: Motion"
    static constexpr const char* kForces = "98c9991f-5b86-4906-b5a0-0981aab8debe";
    static constexpr const char* kPhysics = "7e52c243-b593-414e-800a-aa086a42194b";

    // Starts the site. The application's server calls go to it as
    // "127.0.0.1:<port>", or as "localhost:<port>" with `byName`.
    void startSite(const std::function<void(QJsonObject& fixture)>& edit = {}, bool byName = false) {
        // A skip inside start() doesn't leave this function by itself, hence the check after it.
        // Callers need the same pair: the assertion around startSite() and then IsSkipped().
        ASSERT_NO_FATAL_FAILURE(site.start({}, {}, edit));
        if (IsSkipped()) return;
        serverName = site.settings.stringForKey(settingkeys::kServer).value_or("");
        port = serverName.substr(serverName.find(':') + 1);
        // Two sets of settings are in play. This environment's belong to the store, and tests
        // switch automatic upload there; site.settings goes into the context and names the server
        // to sign in to. The server's name is therefore copied across below.
        library = std::make_unique<recorder::test::FakeLibraryEnvironment>(site.dir.path());
        library->settings().setString(settingkeys::kRecordingFolder, (site.dir.path() / "Recordings").string());
        library->settings().setString(settingkeys::kServer, serverName);
        brv::Error error;
        store =
            recorder::RecordingStore::open((site.dir.path() / "Brivaro Recorder.sqlite").string(), *library, &error);
        ASSERT_TRUE(store) << error.message();

        app::AppEnvironment::Options options;
        options.settingsPath = (site.dir.path() / "App.ini").string();
        // Changes the environment's connection only. A test that wants to sign in by name also has
        // to change the server in site.settings.
        options.connection.server = byName ? "localhost:" + port : serverName;
        options.connection.caBundlePath = site.server->caPath();
        options.connection.cookieJar = site.jar;
        environment = std::make_unique<app::AppEnvironment>(std::move(options), site.clock);
        // There is no upload client, so the context's function for it gives null; a handover shows
        // up in library->uploaded instead.
        context = std::make_unique<app::AppContext>(app::AppContext{
            site.clock, site.settings, *environment, site.controller, alerts, zipQueue, pollerQueue, zipGroup,
            [this]() -> recorder::RecordingStore& { return *store; }, [] { return nullptr; }});
        // Set after construction, as the initializer list above leaves out the shell and the
        // window.
        context->shell = &shell;
        context->recordingWindow = &window;
    }

    void TearDown() override {
        // What the queues still hold posts to the main queue; it runs before
        // the store goes.
        pollerQueue->sync([] {});
        brv::test::processEvents();
        drainMainQueue();
    }

    // A task may post further tasks, so this goes on until a pass finds none. A task that kept
    // posting itself would hold it here for good.
    static void drainMainQueue() {
        while (brv::dispatch::runPendingMainQueueTasks() > 0) {}
    }

    // A recording of `server` that started `minutesAgo` before now.
    recorder::Recording* addRecording(int state, std::optional<std::string> sessionId, int minutesAgo,
                                      const std::optional<std::string>& server) {
        // Nothing is saved here; the caller does that once its recordings are complete. Without a
        // server and a session id the result is an offline recording.
        auto* recording = recorder::Recording::insertInManagedObjectContext(*store);
        recording->setState(state);
        recording->setSessionID(std::move(sessionId));
        // Differs from the session names on the server, so a test can tell which of the two an
        // alert shows.
        recording->setSessionName("Lecture " + std::to_string(minutesAgo));
        recording->setSessionGroupID(kPhysics);
        recording->setServer(server);
        recording->setStartTime(kNow - std::chrono::minutes(minutesAgo));
        return recording;
    }

    // A stream with one media file and, when `levelFile` is given, a level
    // file of that name, both written into the recording's folder.
    recorder::Stream* addStream(recorder::Recording& recording, const std::string& tag, const std::string& levelFile) {
        auto* stream = recorder::Stream::insertInManagedObjectContext(*store);
        stream->setTag(tag);
        // The first stream becomes the primary one and later ones are secondary under their tag,
        // so the order of the calls matters.
        if (!recording.PrimaryStream()) {
            recording.setPrimaryStream(stream);
        } else {
            recording.addSecondayStream(stream, tag);
        }
        addFile(recording, *stream, tag + ".brvrv");
        if (!levelFile.empty()) addFile(recording, *stream, levelFile);
        return stream;
    }

    void addFile(recorder::Recording& recording, recorder::Stream& stream, const std::string& name) {
        const std::filesystem::path path = std::filesystem::path(recording.RecordingPath()) / name;
        // Also creates the recording's folder when this is its first file.
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "bytes of " << name;
        auto* file = recorder::FileUpload::insertInManagedObjectContext(*store);
        file->setLocalPath(path.string());
        file->setRemotePath(name);
        // Must equal the bytes just written: "bytes of " is 9 characters, so "DV.brvrv" with its 8
        // gives 17.
        file->setTotalSize(9 + name.size());
        file->setDestination(1);
        stream.addFilesObject(file);
    }

    // Calls of the method the server received, those a fault answered included.
    std::size_t soapCalls(const std::string& method) const {
        // The slash and the closing quote pin down the whole method name at the end of the quoted
        // header: asking for "Session" does not count "GetWriteableSession".
        const QString action = QString::fromStdString("/" + method + "\"");
        std::size_t calls = 0;
        for (const auto& line : site.server->requestLog("soap.recorder")) {
            const QJsonObject headers = line["headers"].toObject();
            for (auto header = headers.begin(); header != headers.end(); ++header) {
                // HTTP header names have no fixed case, so the log may hold any spelling.
                if (header.key().compare("SOAPAction", Qt::CaseInsensitive) == 0 &&
                    header.value().toString().endsWith(action))
                    ++calls;
            }
        }
        return calls;
    }

    // Friday 18 December 2026, 15:04:05 UTC.
    static inline const recorder::Entity::Date kNow{std::chrono::seconds(1797606245)};

    brv::test::LogCapture logs;
    brv::test::SignedInSite site{DEVSERVER_FIXTURE};
    std::string serverName;
    std::string port;
    // Declared before the store, which is opened on it, so that it is destroyed after it.
    std::unique_ptr<recorder::test::FakeLibraryEnvironment> library;
    std::unique_ptr<recorder::RecordingStore> store;
    std::unique_ptr<app::AppEnvironment> environment;
    FakeAlertPresenter alerts;
    FakeShell shell;
    FakeRecordingWindow window;
    std::shared_ptr<brv::dispatch::SerialQueue> zipQueue = std::make_shared<brv::dispatch::SerialQueue>("test.zip");
    std::shared_ptr<brv::dispatch::SerialQueue> pollerQueue =
        std::make_shared<brv::dispatch::SerialQueue>("test.poller");
    brv::dispatch::Group zipGroup;
    // Declared last and so destroyed first, while all it refers to still exists.
    std::unique_ptr<app::AppContext> context;
};

}  // namespace brivaro::test
