// Manage Recordings against the real brivarod program and devserver (its
// recorder service and upload API) on a private bus with a keyring: pausing
// and resuming an upload, deleting an uploading recording (paused, taken from
// the daemon, cleaned from the server in order, its files gone) and a retry
// that finalizes exactly once. The application's clock is a manual one; the
// daemon and the server run in real time.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QJsonDocument>

#include "base/Clock.h"
#include "devserver/Services.h"
#include "dispatch/Dispatch.h"
#include "http/CookieJar.h"
#include "keychain/SecretServiceKeychain.h"
#include "recorder/App/AppContext.h"
#include "recorder/App/AppEnvironment.h"
#include "recorder/App/RecordingsController.h"
#include "recorder/App/SessionChooserController.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingState.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/Stream.h"
#include "recorder/Liftwell/Client/BRVLiftwellClient.h"
#include "recorder/Services/BRVKeychainHelper.h"
#include "recorder/Services/CoursesController.h"
#include "recorder/Services/LoginController.h"
#include "tests/integration/brivarod/support/BrivarodHarness.h"
#include "tests/recorder/Services/SignInTestSupport.h"
#include "tests/support/FakeAlertPresenter.h"
#include "tests/support/TestFiles.h"

namespace brivaro::app {
namespace {

namespace fs = std::filesystem;
using brivarod::integration::BrivarodHarness;
using brivarod::integration::kDeliveryId;
using brivarod::integration::kSessionId;
using brivarod::integration::waitUntil;
using recorder::Recording;
using namespace std::chrono_literals;

// The server fixture and newRecording() both use this id, so a test recording's session group is a
// folder the server really has.
constexpr const char* kFolderId = "7e52c243-b593-414e-800a-aa086a42194b";

// Gives JSON members without the enclosing braces, the form in which SetUp() passes them on as
// fixtureMembers. The raw strings are cut open around the ids so that folder, session and delivery
// come from the same constants newRecording() writes into a recording; a literal typed here
// instead could drift away from them unnoticed.
std::string siteFixture() {
    return std::string(R"("folders": [{"id": ")") + kFolderId +
           R"(", "name": "Physics 101", "parentId": ""}],
"sessions": [{"id": ")" +
           kSessionId + R"(", "name": "Lecture", "folderId": ")" + kFolderId + R"(", "deliveryId": ")" + kDeliveryId +
           R"("}],
"soap": {"passwordKeyHex": "b2c7922736be87b0", "passwordIvHex": "72553029ec867855"})";
}

// Drops everything the controller shows except the action button's text. The tests use that text
// as their sign that the controller has caught up with a recording's state.
class NullRecordingsView final : public RecordingsView {
public:
    void showRecordings(const std::vector<Recording*>&) override {}
    void selectRow(std::optional<std::size_t>) override {}
    // The flag is ignored, so waiting for a label says nothing about whether the button is enabled
    // at that moment.
    void showActionButton(const std::string& l, bool) override { label = l; }
    void setUploadButtonEnabled(bool) override {}
    void setSessionChooserVisible(bool) override {}
    void showSignedIn(bool, const std::string&) override {}
    void showNoRecordingsMessage(const std::string&, const std::optional<std::string>&) override {}
    void showPreview(const PreviewChoice&) override {}
    void clearPreviewPlayer() override {}
    std::string label;
};

class RecordingsIntegrationTest : public ::testing::Test {
protected:
    // Works from the outside in: server and daemon, environment, sign-in, store and upload client,
    // then the controllers and the context that ties them together. The recordings controller is
    // left to wake(), because each test first has to put its recordings into the store.
    void SetUp() override {
        BrivarodHarness::Options options;
        options.site.services = {devserver::makeRecorderSoapService, devserver::makeFoldersApiService};
        options.site.fixtureMembers = siteFixture();
        // One part at a time, so that a held store keeps an upload under way.
        options.concurrentUploadLimit = 1;
        // A returned reason means the harness did not come up, and the flag decides between
        // failing and skipping. Both macros leave SetUp() at once, yet GoogleTest still calls
        // TearDown(), which therefore has to cope with members that were never made.
        bool fatal = false;
        if (auto why = harness_.setUp(std::move(options), &fatal)) {
            if (fatal) FAIL() << *why;
            GTEST_SKIP() << *why;
        }
        // A script that does nothing and reports success. The temporary stream closes at the end
        // of its statement, so the file is complete before the next line adds the execute
        // permission, which a newly written file lacks.
        std::ofstream(dir_.path() / "set_file_perms.sh") << "#!/bin/zsh\nexit 0\n";
        fs::permissions(dir_.path() / "set_file_perms.sh", fs::perms::owner_all);

        AppEnvironment::Options environmentOptions;
        environmentOptions.settingsPath = (dir_.path() / "Brivaro.ini").string();
        // The login below gets the same cookie jar, so cookies gained by signing in are also there
        // for requests made through the environment.
        environmentOptions.connection = {harness_.server().hostname(), harness_.server().caPath(), jar_};
        environmentOptions.recordingFolder = (dir_.path() / "Recordings").string();
        environmentOptions.daemonPath = BRIVAROD_PATH;
        environmentOptions.permissionsScriptPath = (dir_.path() / "set_file_perms.sh").string();
        environment_ = std::make_unique<AppEnvironment>(environmentOptions, clock_);
        // Owned by environment_ and handed on by address to the login, courses and chooser
        // controllers, so environment_ has to outlive them. It is declared before them and
        // TearDown() leaves it alone.
        brv::UserDefaults& settings = environment_->settings();
        // With this off, the uploads seen in the tests come from the state a test gives its
        // recording or from its own click.
        settings.setBool("AutoUpload", false);
        settings.setString("Login", "ada");

        LoginController::Environment login;
        login.clock = &clock_;
        login.host = &host_;
        login.settings = &settings;
        login.keychain = &keychainHelper_;
        login.cookieJar = jar_;
        login.serviceOptions.caBundlePath = harness_.server().caPath();
        login.serviceOptions.logSoap = false;
        login.recorderVersion = "1.0.0";
        login.buildVersion = "1.0.0";
        login.machineInfo = signintest::machine;
        login_ = LoginController::create(login);
        login_->setPassword(std::string("correct horse battery"));
        login_->logIn();
        // The wait moves the manual clock itself, a second per check, since a step of the sign-in
        // that is timed on that clock would otherwise not come due. The 30 s limit is real time.
        // Both conditions are needed: signed in, and no attempt still running.
        ASSERT_TRUE(waitUntil(
            [&] {
                clock_.advance(1.0);
                return login_->loggedIn() && !login_->signingIn();
            },
            30s));

        brv::Error error;
        store_ = recorder::RecordingStore::open((dir_.path() / "store.sqlite").string(), *environment_, &error);
        ASSERT_TRUE(store_) << error.message();
        client_ = environment_->makeUploadClient(*store_);

        CoursesController::Environment courses;
        courses.clock = &clock_;
        courses.pollerQueue = pollerQueue_;
        courses.settings = &settings;
        courses.serviceOptions = login_->serviceOptions();
        // Set before the chooser is built, because the chooser takes over these same options and
        // so gets the manual clock too.
        courses.serviceOptions.clock = &clock_;
        courses_ = CoursesController::create(login_, courses);
        SessionChooserController::Environment chooser;
        chooser.clock = &clock_;
        chooser.coursesController = courses_;
        chooser.loginController = login_;
        chooser.settings = &settings;
        chooser.serviceOptions = courses.serviceOptions;
        // No test here opens the folder picker, so the factory has none to give.
        chooser.folderPickerFactory = [](BRVFolderPickerOwner&, bool) { return nullptr; };
        chooser_ = SessionChooserController::create(chooser);

        // Store and client go in as functions that look at the members on each call. After
        // TearDown() has reset them the client's function gives null, while the store's would
        // dereference an empty pointer, so nothing may ask for the store by then.
        context_ = std::make_unique<AppContext>(
            AppContext{clock_, settings, *environment_, login_, alerts_, zipQueue_, pollerQueue_, zipGroup_,
                       [this]() -> recorder::RecordingStore& { return *store_; },
                       [this]() -> recorder::BRVLiftwellClient* { return client_.get(); }});
    }

    // Users go before what they use: the recordings controller first, then the client, which was
    // built on the store and is invalidated before its release, then the other controllers, and
    // the store after them. Only the client needs a check, as resetting an empty pointer does
    // nothing.
    void TearDown() override {
        controller_.reset();
        if (client_) client_->invalidate();
        client_.reset();
        chooser_.reset();
        courses_.reset();
        store_.reset();
        login_.reset();
    }

    // Call this after the recordings are saved, so that they are already in the store when the
    // controller wakes.
    void wake() {
        controller_ = std::make_unique<RecordingsController>(*context_, *chooser_, view_);
        controller_->awake();
    }

    // A recording of the signed-in site with real files: `mib` MiB of camera
    // and a level file, in `state`, bound to the fixture's session.
    Recording* newRecording(int32_t state, bool finalized, std::size_t mib = 4) {
        Recording* recording = Recording::insertInManagedObjectContext(*store_);
        recording->setState(state);
        recording->setIsFinalized(finalized);
        // The same host the environment and the login connect to, so the recording belongs to the
        // site that is signed in.
        recording->setServer(harness_.server().hostname());
        recording->setUploadEndpoint("https://" + harness_.server().hostname() + "/receiver");
        recording->setSessionGroupID(kFolderId);
        recording->setSessionID(kSessionId);
        recording->setDeliveryID(kDeliveryId);
        recording->setSessionName("Lecture");
        recording->setTimeOffset(0.0);
        recording->setStartTime(std::chrono::system_clock::now() - 1h);
        recording->setEndTime(std::chrono::system_clock::now());
        std::string folder = recording->RecordingPath();
        auto* camera = recorder::Stream::insertInManagedObjectContext(*store_);
        camera->setTag("DV");
        recording->setPrimaryStream(camera);
        // The names registered on the stream must be those of the files written below, in the same
        // folder.
        camera->addUploadFromFileNames({"camera.DV.2000000.brvrv", "camera.hist.dat"}, folder);
        // The 17 extra bytes keep the size off a MiB boundary: 4 MiB gives 4194321 bytes and 12
        // MiB gives 12582929.
        std::ofstream(folder + "/camera.DV.2000000.brvrv") << brv::test::patternedBytes(mib * 1024 * 1024 + 17, 3);
        std::ofstream(folder + "/camera.hist.dat") << std::string(4096, 'h');
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(store_->save());
        return recording;
    }

    // Moves the application's clock on a second at a time (each a status
    // poll of the client) until done() holds.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 90s) {
        // The limit and the 20 ms step are real time, so the default 90 s allow at most about 4500
        // checks, each worth one second of the manual clock. The condition is tested before the
        // clock moves: if it already holds, the application's time stays where it is.
        return waitUntil(
            [&] {
                if (done()) return true;
                clock_.advance(1.0);
                return false;
            },
            limit, 20ms);
    }

    // Keeps the order of the server's log and gives one entry per request. A request whose notes
    // carry no method name yields an empty string, because Qt's JSON getters fall back to empty
    // values.
    std::vector<std::string> soapMethods() {
        std::vector<std::string> methods;
        for (const auto& line : harness_.server().requestLog("soap.recorder"))
            methods.push_back(line["notes"].toObject()["soapMethod"].toString().toStdString());
        return methods;
    }
    // Reads the log afresh on each call, so it can be used inside a pump() condition as well as
    // for a final count.
    std::size_t countOf(const std::string& method) {
        auto methods = soapMethods();
        return static_cast<std::size_t>(std::count(methods.begin(), methods.end(), method));
    }

    // Declared first and so destroyed last: the settings, store and recordings of everything below
    // lie in this folder.
    brv::test::TempDir dir_{"recordings-it"};
    BrivarodHarness harness_;
    // Has to stand before jar_, whose initializer already uses it.
    brv::ManualClock clock_;
    std::shared_ptr<brv::http::CookieJar> jar_ = std::make_shared<brv::http::CookieJar>(clock_);
    brv::keychain::SecretServiceKeychain keychain_;
    // Holds the address of keychain_, which for that reason is declared just before it.
    BRVKeychainHelper keychainHelper_{"Brivaro", &keychain_};
    signintest::FakeHost host_;
    std::unique_ptr<AppEnvironment> environment_;
    std::shared_ptr<LoginController> login_;
    std::unique_ptr<recorder::RecordingStore> store_;
    std::unique_ptr<recorder::BRVLiftwellClient> client_;
    std::shared_ptr<brv::dispatch::SerialQueue> pollerQueue_ = std::make_shared<brv::dispatch::SerialQueue>("poller");
    std::shared_ptr<brv::dispatch::SerialQueue> zipQueue_ = std::make_shared<brv::dispatch::SerialQueue>("zip");
    std::shared_ptr<CoursesController> courses_;
    std::shared_ptr<SessionChooserController> chooser_;
    brv::dispatch::Group zipGroup_;
    test::FakeAlertPresenter alerts_;
    std::unique_ptr<AppContext> context_;
    NullRecordingsView view_;
    std::unique_ptr<RecordingsController> controller_;
};

// Each click is followed through three places: the recording's own state, the daemon's status and
// the button's label. The first changes within the click, the other two only as the clocks run on.
TEST_F(RecordingsIntegrationTest, PauseAndResumeReachTheDaemonAndComeBackAsStates7And6) {
    if (IsSkipped() || HasFatalFailure()) return;
    // A slow store keeps the upload under way while the test pauses it.
    harness_.server().addFault("route=store.put,delay=2000");
    // Twelve MiB instead of the default four make a longer upload, leaving more time to catch it
    // under way.
    Recording* recording = newRecording(recorder::BRVRecordingStateUploading, true, 12);
    std::string guid = *recording->Guid();
    wake();
    ASSERT_TRUE(pump([&] { return harness_.stateOf(guid) == "uploading"; })) << harness_.daemon().output();
    // The daemon's status and the label arrive separately, so both are awaited; the click must
    // fall while the button offers the pause.
    ASSERT_TRUE(pump([&] { return view_.label == "Pause Upload"; }));

    controller_->actionButtonClick();
    // Checked without pumping: the controller marks the recording as paused on the click and does
    // not wait for the daemon's answer.
    EXPECT_EQ(recording->State(), recorder::BRVRecordingStatePaused);
    ASSERT_TRUE(pump([&] { return harness_.stateOf(guid) == "paused"; })) << harness_.daemon().output();
    ASSERT_TRUE(pump([&] { return view_.label == "Resume Upload"; }));
    // Status polls have run since the click, and none of them may have put the recording back to
    // uploading.
    EXPECT_EQ(recording->State(), recorder::BRVRecordingStatePaused);

    harness_.server().clearFaults();
    controller_->actionButtonClick();
    // With the store fast again the upload can finish between two checks, so having already
    // uploaded counts as resumed. The application's own state is treated the same way below.
    ASSERT_TRUE(pump([&] { return harness_.stateOf(guid) == "uploading" || harness_.stateOf(guid) == "uploaded"; }))
        << harness_.daemon().output();
    ASSERT_TRUE(pump([&] {
        return recording->State() == recorder::BRVRecordingStateUploading ||
               recording->State() == recorder::BRVRecordingStateUploaded;
    }));
    EXPECT_TRUE(alerts_.shown.empty());
}

TEST_F(RecordingsIntegrationTest, DeletingAnUploadingRecordingTakesItFromTheDaemonAndTheServerInOrder) {
    if (IsSkipped() || HasFatalFailure()) return;
    harness_.server().addFault("route=store.put,delay=2000");
    Recording* recording = newRecording(recorder::BRVRecordingStateUploading, true, 12);
    // A second stream of another type and without files, so the clean-up has more than the camera
    // to deal with. It is added after newRecording() has saved, hence the extra save.
    auto* deck = recorder::Stream::insertInManagedObjectContext(*store_);
    deck->setType("PowerPoint");
    recording->addStreamsObject(deck);
    ASSERT_TRUE(store_->save());
    // The ids and the folder are copied now, because the recording may not be touched once it has
    // been deleted.
    std::string guid = *recording->Guid();
    std::string folder = recording->RecordingPath();
    std::vector<std::string> streams;
    for (auto* stream : recording->Streams()) streams.push_back(*stream->Guid());
    wake();
    ASSERT_TRUE(pump([&] { return harness_.stateOf(guid) == "uploading"; })) << harness_.daemon().output();

    controller_->deleteRecording(*recording, true);
    // Done only when the daemon no longer knows the id and the folder has gone from the disk;
    // either can come first.
    ASSERT_TRUE(pump([&] { return !harness_.status(guid).has_value() && !fs::exists(folder); }))
        << harness_.daemon().output();
    // The folder list's own polls run beside the clean-up; only the deletions count.
    auto deletions = [&] {
        std::vector<std::string> calls;
        // rfind with position 0 is a prefix test: "DeleteStreams" is kept, "AddSession" is not.
        for (const std::string& method : soapMethods())
            if (method.rfind("Delete", 0) == 0) calls.push_back(method);
        return calls;
    };
    // The server's part can still be running when the local files are gone. Three calls are
    // awaited, then the whole list is compared, which checks the order and also that no further
    // deletion has been logged by then.
    ASSERT_TRUE(pump([&] { return deletions().size() >= 3; }));
    EXPECT_EQ(deletions(), (std::vector<std::string>{"DeleteStreams", "DeleteEventTargets", "DeleteSessionIfEmpty"}));
    for (Recording* r : store_->recordings()) EXPECT_NE(r->Guid(), guid);
    EXPECT_TRUE(alerts_.shown.empty());
    EXPECT_EQ(streams.size(), 2u);
}

// The recording starts out failed and not finalized, so a retry has to finalize it before the
// daemon can upload it.
TEST_F(RecordingsIntegrationTest, RetryFinalizesAndHandsOverExactlyOnce) {
    if (IsSkipped() || HasFatalFailure()) return;
    Recording* recording = newRecording(recorder::BRVRecordingStateFailed, false);
    recording->setFaultType(recorder::BRVRecordingFaultTypeUpload);
    ASSERT_TRUE(store_->save());
    wake();
    ASSERT_TRUE(pump([&] { return view_.label == "Retry"; }));
    controller_->actionButtonClick();
    // Nothing is pumped between the two clicks, so the second one comes while the first retry is
    // still under way and must not start another.
    controller_->actionButtonClick();
    // Failure ends the wait only after a FinalizeRecording call. The recording is failed from the
    // start, so without that condition the wait would be over before the retry had done anything.
    ASSERT_TRUE(pump([&] {
        return recording->State() == recorder::BRVRecordingStateUploaded ||
               (recording->State() == recorder::BRVRecordingStateFailed && countOf("FinalizeRecording") > 0);
    })) << harness_.daemon().output();
    // Collected just to explain a failure: the request log shows how far the retry got on the
    // server.
    std::string log;
    for (const auto& line : harness_.server().requestLog("soap.recorder"))
        log += QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString() + "\n";
    EXPECT_EQ(recording->State(), recorder::BRVRecordingStateUploaded) << recording->FaultString().value_or("") << log;
    EXPECT_EQ(countOf("FinalizeRecording"), 1u);
    // At most one, since the recording is already bound to a session of the fixture and none at
    // all is fine too.
    EXPECT_LE(countOf("AddSession"), 1u);
}

}  // namespace
}  // namespace brivaro::app
