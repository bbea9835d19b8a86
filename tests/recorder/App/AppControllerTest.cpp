// The application controller with a fake main window, alerts and recording
// window over a real sign-in coordinator against devserver (private bus and
// keyring), every delay on the site's manual clock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>

#include "Groundwork/BRVLocalized.h"
#include "base/ProcessEnvironment.h"
#include "dispatch/Dispatch.h"
#include "recorder/App/AppController.h"
#include "recorder/App/AppEnvironment.h"
#include "recorder/App/HotkeyRegistration.h"
#include "recorder/App/MainWindowView.h"
#include "recorder/App/MediaConsent.h"
#include "recorder/App/RecordingWindow.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Models/SimpleSession.h"
#include "recorder/Models/SimpleSessionGroup.h"
#include "recorder/Services/BRVRecorderClient.h"
#include "recorder/Services/SettingsKeys.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/support/EventLoop.h"
#include "tests/support/FakeAlertPresenter.h"
#include "tests/support/HeldTasks.h"
#include "tests/support/SignedInSite.h"

using namespace brivaro;
using app::MainView;

namespace {

// Runs a real application controller through launch, view changes, launch links, quitting and
// opening links, and checks what reaches hand-written fakes. The fakes keep what they are told in
// public vectors and counters that the tests read directly. The window and consent fakes post
// their answers to the main queue, so a test has to run the event loop before a result shows. The
// fixture owns the site, fakes, environment and store, and the controller holds plain pointers to
// them, so it has to be made after them and destroyed before them. Timed behaviour moves only when
// a test advances the site's manual clock.
class FakeMainWindow final : public app::MainWindowView {
public:
    // The view counts as current at once, while the end of the change is posted to the main queue.
    // Code that runs between the two sees the new view from currentView() before its own
    // completion has run. The duration is only recorded, so no test waits for an animation.
    void showView(MainView view, double seconds, std::function<void()> stopped) override {
        current = view;
        changes.emplace_back(view, seconds);
        brv::dispatch::mainQueue().async(std::move(stopped));
    }
    MainView currentView() const override { return current; }
    bool shiftHeld() const override { return shift; }
    void setTitle(const std::string& title) override { titles.push_back(title); }
    void setManageLayout(bool resizable) override { layouts.push_back(resizable); }
    void bringToFront() override { ++fronts; }

    MainView current = MainView::None;
    bool shift = false;
    std::vector<std::pair<MainView, double>> changes;
    std::vector<std::string> titles;
    std::vector<bool> layouts;
    int fronts = 0;
};

class FakeRecordingWindow final : public app::RecordingWindow {
public:
    bool isRecording() const override { return recording; }
    void beforeDisplay() override { calls.push_back("beforeDisplay"); }
    void onDisplay(bool displayed) override { calls.push_back(displayed ? "onDisplay(true)" : "onDisplay(false)"); }
    void handleWindowDidChangeOcclusionState(bool visible) override { occlusion.push_back(visible); }
    // A folder without a public ID is recorded as an empty string, so the call itself still shows
    // in the list.
    void setPreSelectedSessionGroup(const SimpleSessionGroup& folder) override {
        folders.push_back(folder.publicID.value_or(""));
    }
    void setPreSelectedSession(const SimpleSession& session) override {
        sessions.push_back(session.publicID.value_or(""));
    }
    void setDefaultFolderController(DefaultFolderController* controller) override { defaultFolder = controller; }
    void setDeckhandController(app::DeckhandExtraction*) override {}
    // Keeps the completion instead of running it. The quit test can then look at the state while
    // the window is still busy, and decides itself when the work is done.
    void waitForOutstandingOperations(std::function<void()> done) override { waits.push_back(std::move(done)); }
    // From here to onPreferencesUpdated the overrides give fixed answers or do nothing, so a call
    // to one of them leaves no trace for a test to check.
    bool processHotkeys() const override { return false; }
    bool pauseButtonEnabled() const override { return false; }
    void startStopRecording() override {}
    void pauseRecording() override {}
    void stopRecordingWithError(const std::optional<brv::Error>&) override {}
    void startRecordingAfterCheckIfOkayToStartandShowAlerts() override {}
    void onPreferencesUpdated() override {}

    bool recording = false;
    std::vector<std::string> calls;
    std::vector<bool> occlusion;
    std::vector<std::string> folders;
    std::vector<std::string> sessions;
    DefaultFolderController* defaultFolder = nullptr;
    std::deque<std::function<void()>> waits;
};

class FakeConsent final : public app::MediaConsent {
public:
    // The answer is copied when the request is made, so changing granted afterwards affects later
    // requests only. The first argument is dropped, so the tests cannot tell which value the
    // controller passed for it.
    void requestMediaConsentNagIfDenied(bool, std::function<void(bool)> completion) override {
        ++asked;
        brv::dispatch::mainQueue().async([completion, granted = granted] { completion(granted); });
    }
    void pretestScreenAccess() override { ++pretests; }
    bool granted = true;
    int asked = 0;
    int pretests = 0;
};

class FakeHotkeys final : public app::HotkeyRegistration {
public:
    void registerHotkeys() override { registered = true; }
    void unregisterHotkeys() override { registered = false; }
    bool isRegistered() const override { return registered; }
    // A plain field, so that a test can clear it between two launches that share this fake.
    bool registered = false;
};

class AppControllerTest : public ::testing::Test {
protected:
    // A skip or fatal failure raised inside site.start() returns only from that call. It is
    // checked here because the environment is built on the site's sign-in controller.
    void SetUp() override {
        site.start();
        if (IsSkipped() || HasFatalFailure()) return;
        makeEnvironment();
    }

    // The store is opened on the environment by reference, so an old store has to go before its
    // environment is replaced. SetUp calls this once, and the home folder test calls it again to
    // build both under another HOME.
    void makeEnvironment() {
        store.reset();
        app::AppEnvironment::Options options;
        options.loginController = site.controller;
        options.settings = &site.settings;
        options.alerts = &alerts;
        options.liftwellLocatorDirectory = (site.dir.path() / "liftwell").string();
        environment = std::make_unique<app::AppEnvironment>(options, site.clock);
        store = recorder::RecordingStore::open((site.dir.path() / "store.sqlite").string(), *environment);
        ASSERT_TRUE(store);
    }

    // The controller goes first, while everything it points to still exists. The event loop then
    // runs whatever is left on the queue before the fakes that such tasks may use are destroyed.
    void TearDown() override {
        controller.reset();
        brv::test::processEvents();
    }

    // The environment is handed over as a plain pointer taken now, so makeEnvironment() may not be
    // called again while this controller lives. Calling this again needs a reset first, as in the
    // tests that launch twice.
    void makeController() {
        app::AppParts parts;
        parts.clock = &site.clock;
        parts.settings = &site.settings;
        parts.environment = environment.get();
        parts.loginController = site.controller;
        parts.alerts = &alerts;
        parts.mainWindow = &window;
        parts.signInHost = &site.host();
        parts.recordingWindow = &recordingWindow;
        parts.consent = &consent;
        parts.hotkeys = &hotkeys;
        // Looked up on each call, not captured, so the controller gets the store that the fixture
        // holds at that moment.
        parts.store = [this]() -> recorder::RecordingStore& { return *store; };
        parts.recordings.onDisplay = [this](bool shown) { recordingsCalls.push_back(shown ? "shown" : "hidden"); };
        parts.recordings.setUpdating = [this](bool on) { recordingsCalls.push_back(on ? "polling" : "not polling"); };
        // Opens nothing and reports success, so the list holds exactly the addresses that the
        // controller let through.
        parts.openUrl = [this](const std::string& url) {
            opened.push_back(url);
            return true;
        };
        // Only counts, so the test process carries on and can check that quitting came once or not
        // at all.
        parts.quit = [this] { ++quits; };
        controller = std::make_unique<app::AppController>(std::move(parts));
    }

    // The two start-up calls in their order, then one run of the event loop for what they posted.
    // A test that has to act between the two calls makes them itself.
    void launch() {
        makeController();
        controller->awake();
        controller->applicationDidFinishLaunching();
        brv::test::processEvents();
    }

    brv::test::SignedInSite site{DEVSERVER_FIXTURE};
    brv::test::LogCapture log;
    test::FakeAlertPresenter alerts;
    FakeMainWindow window;
    FakeRecordingWindow recordingWindow;
    FakeConsent consent;
    FakeHotkeys hotkeys;
    // Declared before the store, which refers to it, so that the store is destroyed first.
    std::unique_ptr<app::AppEnvironment> environment;
    std::unique_ptr<recorder::RecordingStore> store;
    std::vector<std::string> recordingsCalls;
    std::vector<std::string> opened;
    int quits = 0;
    // Declared last, so that it is destroyed before all the members it points to, even when
    // TearDown has not reset it.
    std::unique_ptr<app::AppController> controller;
};

// A macro because the return has to leave the test body itself; a helper function could only
// return from itself.
#define START_OR_RETURN() \
    if (IsSkipped() || HasFatalFailure()) return

TEST_F(AppControllerTest, TheFirstLaunchShowsTheSignInSheetOverManageRecordings) {
    START_OR_RETURN();
    // The instance follows the controller's lifetime: null before one is made, this one while it
    // lives, and null again once it is reset at the end of the test.
    EXPECT_EQ(app::AppController::instance(), nullptr);
    launch();
    EXPECT_EQ(app::AppController::instance(), controller.get());
    EXPECT_EQ(site.host().sheetsShown, 1);
    EXPECT_EQ(window.fronts, 1);
    EXPECT_EQ(window.current, MainView::ManageRecordings);
    EXPECT_EQ(window.titles, std::vector<std::string>{"Manage Recordings"});
    EXPECT_EQ(consent.pretests, 1);
    // The whole list is compared, so this also shows that launching does not call setUpdating;
    // polling is first switched when the view changes.
    EXPECT_EQ(recordingsCalls, std::vector<std::string>{"shown"});
    EXPECT_EQ(recordingWindow.defaultFolder, controller->context().defaultFolderController);
    EXPECT_NE(recordingWindow.defaultFolder, nullptr);
    EXPECT_EQ(log.count("Using daemon for old upload API"), 1u);
    ASSERT_NE(controller->liftwellClient(), nullptr);
    // rfind with position 0 matches only at the start of a line, which makes it a prefix test. The
    // version that follows is left open, so a new version number does not break the test.
    bool banner = false;
    for (const auto& line : log.lines())
        banner = banner || line.rfind("********************** Brivaro Recorder launched version ", 0) == 0;
    EXPECT_TRUE(banner) << log.all();
    controller.reset();
    EXPECT_EQ(app::AppController::instance(), nullptr);
}

TEST_F(AppControllerTest, ALaterLaunchSignsInOnlyWithASavedItem) {
    START_OR_RETURN();
    // Someone signed in here before, and kept nothing.
    site.settings.setString(settingkeys::kLastLogIn, "2026-12-01T10:00:00Z");
    launch();
    // A second run of the event loop, so that a sheet or call posted late by the first one would
    // still be caught by the two checks below.
    brv::test::processEvents();
    EXPECT_EQ(site.host().sheetsShown, 0);
    EXPECT_TRUE(site.soapMethods().empty());
    // launch() builds the new controller before it lets go of the old one. Without this reset two
    // controllers would exist at once for a moment, sharing one instance pointer.
    controller.reset();

    // Signed in with Remember Me: the next launch signs in with the saved cookies.
    site.settings.setBool(settingkeys::kSaveLogin, true);
    ASSERT_NO_FATAL_FAILURE(site.signIn());
    // Both counts are taken after the sign-in above, so that only what the launch adds is looked
    // at. The search for a 4 s delay starts at this offset; otherwise a 4.0 left over from that
    // sign-in could end the wait too early.
    const std::size_t calls = site.soapMethods().size();
    const std::size_t delays = site.clock.delays().size();
    launch();
    // The reply waits 4 s on the clock before it is applied.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
        const auto all = site.clock.delays();
        return std::find(all.begin() + std::ptrdiff_t(delays), all.end(), 4.0) != all.end();
    }));
    // The clock moves only once the 4 s delay is registered. Advanced before that, it would pass
    // while no timer was waiting, and the reply would stay held.
    site.clock.advance(4.0);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !site.controller->signingIn(); }));
    // One call more than before the launch. If the count is wrong, the message names the latest
    // method called.
    EXPECT_EQ(site.soapMethods().size(), calls + 1) << site.soapMethods().back();
    EXPECT_EQ(site.host().sheetsShown, 0);
    EXPECT_TRUE(site.controller->loggedIn());
}

TEST_F(AppControllerTest, ALinkThatArrivesWhileStartingReplacesTheLaunchSignIn) {
    START_OR_RETURN();
    // The steps of launch() are written out here because the links have to arrive after awake()
    // and before launching finishes.
    makeController();
    controller->awake();
    // Not a link of ours: ignored, and the launch signs in as usual.
    controller->getUrl("https://example.com/recorderlaunch?a=record");
    EXPECT_FALSE(controller->launchLinkHandled());
    controller->getUrl("brivaro://" + site.settings.stringForKey("Server").value_or("") + "/recorderlaunch?e30=");
    EXPECT_TRUE(controller->launchLinkHandled());
    controller->applicationDidFinishLaunching();
    brv::test::processEvents();
    // The settings are those of a first launch, which shows one sheet; the accepted link is what
    // keeps it away.
    EXPECT_EQ(site.host().sheetsShown, 0);
    // Two links were given and one line is logged, so only the refused link is reported.
    EXPECT_EQ(log.count("Ignoring a launch link that is not a brivaro link"), 1u);
    // The link's text never reaches the log.
    EXPECT_EQ(log.all().find("recorderlaunch?e30"), std::string::npos);
}

TEST_F(AppControllerTest, TheWindowSwitchesBetweenItsViews) {
    START_OR_RETURN();
    launch();
    // Drops the change made by launching, so that the counts below start with the first switch.
    // The titles and recordings calls are kept, which is why their lists still begin with the
    // launch's entries.
    window.changes.clear();
    controller->newRecording();
    // Consent answers, the view changes, then its change ends: each a turn of its own.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return window.titles.back() == "Record A Session"; }));
    EXPECT_EQ(consent.asked, 1);
    EXPECT_EQ(window.current, MainView::Recording);
    EXPECT_EQ(window.titles.back(), "Record A Session");
    EXPECT_EQ(window.layouts.back(), false);
    EXPECT_EQ(recordingWindow.calls, (std::vector<std::string>{"beforeDisplay", "onDisplay(true)"}));
    // Polling stops before the list is hidden; the order is part of the check.
    EXPECT_EQ(recordingsCalls, (std::vector<std::string>{"shown", "not polling", "hidden"}));

    // Shown already: nothing changes.
    controller->newRecording();
    brv::test::processEvents();
    // Still the single change from the first newRecording(), so no second showView was asked for.
    EXPECT_EQ(window.changes.size(), 1u);

    // Sent while the recording view is current, so it is passed on. The later call with true comes
    // after the switch back and must not be, which leaves one false in the list.
    controller->windowDidChangeOcclusionState(false);
    window.shift = true;
    controller->manageRecordings();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return window.titles.back() == "Manage Recordings"; }));
    controller->windowDidChangeOcclusionState(true);  // not the recording view's concern any more
    EXPECT_EQ(recordingWindow.occlusion, std::vector<bool>{false});
    EXPECT_EQ(window.current, MainView::ManageRecordings);
    EXPECT_EQ(window.titles.back(), "Manage Recordings");
    EXPECT_EQ(recordingsCalls.back(), "polling");
    EXPECT_EQ(recordingWindow.calls.back(), "onDisplay(false)");
    // Shift held slows the change down so it can be watched.
    EXPECT_EQ(window.changes, (std::vector<std::pair<MainView, double>>{{MainView::Recording, 0.1},
                                                                        {MainView::ManageRecordings, 1.0}}));
    // A refused camera or microphone keeps Manage Recordings.
    consent.granted = false;
    controller->newRecording();
    brv::test::processEvents();
    EXPECT_EQ(window.current, MainView::ManageRecordings);
}

TEST_F(AppControllerTest, LaunchLinkOutcomesOpenTheRecordingViewOnTheirChoice) {
    START_OR_RETURN();
    launch();  // the sign-in sheet shows: a plain launch leaves it be
    BRVAsyncSoapOptions soap;
    soap.cookieJar = site.jar;
    soap.clock = &site.clock;
    // The handler is only an argument here. It is given no link to work on; the test calls the
    // controller's two outcome methods directly, as a handler would.
    BRVLaunchLinkHandler handler(std::make_unique<BRVRecorderClient>(soap), site.controller, site.host(),
                                 site.settings);
    controller->launchLinkHandlerDidLaunch(handler);
    brv::test::processEvents();
    EXPECT_EQ(window.current, MainView::ManageRecordings);

    // The public ID is enough, since it is all that the fake recording window keeps of a folder.
    SimpleSessionGroup folder;
    folder.publicID = "f0";
    controller->launchLinkHandler(handler, folder);
    ASSERT_TRUE(brv::test::runEventLoopUntil(
        [&] { return !window.titles.empty() && window.titles.back() == "Record A Session"; }));
    EXPECT_EQ(recordingWindow.folders, std::vector<std::string>{"f0"});
    EXPECT_EQ(window.current, MainView::Recording);
}

TEST_F(AppControllerTest, QuitIsRefusedWhileRecording) {
    START_OR_RETURN();
    launch();
    recordingWindow.recording = true;
    controller->terminate();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, "Unable to quit while recording.");
    EXPECT_EQ(alerts.shown[0].informativeText, "You must stop recording before quitting the application.");
    EXPECT_EQ(alerts.shown[0].buttons, std::vector<std::string>{"OK"});
    alerts.answer(0);
    brv::test::processEvents();
    EXPECT_EQ(quits, 0);
    // The refusal comes before the recording window is asked to finish its work, so no completion
    // is waiting there.
    EXPECT_TRUE(recordingWindow.waits.empty());
}

TEST_F(AppControllerTest, QuitWaitsForRunningUploadsThenTheRecordingWindow) {
    START_OR_RETURN();
    launch();
    brv::test::HeldTasks operations;
    auto& uploads = environment->uploadOperationQueue();
    const int running = static_cast<int>(uploads.maxConcurrentOperationCount());
    // One operation more than the queue runs at a time, so that one is still queued when quitting
    // starts. With a limit of 4, five are added, four start and the fifth waits.
    for (int n = 1; n <= running + 1; ++n) uploads.addOperation(operations.make(n));
    ASSERT_EQ(operations.started(uploads.maxConcurrentOperationCount()).size(), uploads.maxConcurrentOperationCount());

    controller->terminate();
    brv::test::processEvents();
    EXPECT_EQ(log.count("Waiting for upload operations to complete"), 1u);
    // While uploads run, the recording window has not been asked to wait yet: the two waits follow
    // each other and do not overlap.
    EXPECT_TRUE(recordingWindow.waits.empty());
    operations.release(running);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !recordingWindow.waits.empty(); }));
    // The one left waiting never started.
    EXPECT_EQ(operations.started(0).size(), uploads.maxConcurrentOperationCount());
    // The uploads are done, but the window's completion is still held, so the application must not
    // have quit.
    EXPECT_EQ(quits, 0);

    // Taken out of the queue and posted, so that the controller is called back in a turn of its
    // own and not from inside the test.
    auto done = std::move(recordingWindow.waits.front());
    brv::dispatch::mainQueue().async(done);
    brv::test::processEvents();
    EXPECT_EQ(quits, 1);
}

TEST_F(AppControllerTest, AHomeFolderOfAnotherUserAsksToFixItASecondAfterWaking) {
    START_OR_RETURN();
    // Handing a folder to another user takes root. Since the test then runs as root, any other
    // owner makes the folder someone else's.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user here";
    const auto home = site.dir.path() / "home";
    std::filesystem::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    const std::optional<std::string> savedHome = brv::ProcessEnvironment::value("HOME");
    setenv("HOME", home.c_str(), 1);
    // Changing the variable is followed by a new read each time, so that code asking
    // ProcessEnvironment sees it. The environment is built between the two reads, under the
    // foreign home, and the old value is back before the controller starts.
    brv::ProcessEnvironment::read();
    makeEnvironment();
    if (savedHome) setenv("HOME", savedHome->c_str(), 1);
    brv::ProcessEnvironment::read();

    makeController();
    controller->awake();
    // Stops just short of the second: nothing may show at 0.9 s, and the last 0.1 s brings the
    // alert.
    site.clock.advance(0.9);
    brv::test::processEvents();
    EXPECT_FALSE(alerts.hasPending());
    site.clock.advance(0.1);
    brv::test::processEvents();
    ASSERT_EQ(alerts.shown.size(), 1u);
    const auto& alert = alerts.shown[0];
    EXPECT_EQ(alert.title, "You are not the owner of your home folder");
    EXPECT_EQ(alert.informativeText,
              "Brivaro upload requires that your home folder\u2019s user id be the same as your user id. Would you "
              "like to fix this? You will be prompted to enter your password.");
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Fix", "Ignore"}));
    // Button 1 is Ignore. The owner is then read from the disk again to show that ignoring the
    // alert changes nothing.
    alerts.answer(1);
    brv::test::processEvents();
    struct stat info {};
    ASSERT_EQ(::stat(home.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
}

TEST_F(AppControllerTest, HotKeysFollowTheirSetting) {
    START_OR_RETURN();
    launch();  // absent
    EXPECT_TRUE(hotkeys.registered);
    controller.reset();
    // The fake outlives the controller, so its flag is cleared by hand. A false at the end then
    // means that the second launch did not register.
    hotkeys.registered = false;
    site.settings.setBool("HOTKEYS_ENABLED", false);
    launch();
    EXPECT_FALSE(hotkeys.registered);
}

TEST_F(AppControllerTest, LinksOpenOnlyOnTheWeb) {
    START_OR_RETURN();
    launch();
    // Signed out, the site's own pages open as they are.
    const std::string page = "https://" + site.settings.stringForKey("Server").value_or("") + "/Brivaro/Pages/Home";
    EXPECT_TRUE(controller->openLink(page));
    // Returns true although nothing is handed to openUrl, so the result does not tell whether a
    // page opened; the list does.
    EXPECT_TRUE(controller->openLink("file:///etc/passwd"));
    EXPECT_EQ(opened, std::vector<std::string>{page});

    controller->launchHelp();
    EXPECT_EQ(opened.back(), "https://support.brivaro.com/s/article/Brivaro-for-Mac-Status-Screen");
    // With this plain http address as the support site, help opens nothing: the count stays at 2,
    // the page and the first help address.
    site.settings.setString("SupportSiteUrl", "http://support.example");
    controller->launchHelp();
    EXPECT_EQ(opened.size(), 2u);
}

TEST_F(AppControllerTest, TheUpgradeSheetDownloadsOverHttpsOnly) {
    START_OR_RETURN();
    launch();
    struct Case {
        std::size_t button;
        const char* address;
        bool opens;
    };
    // Button 0 is Download and 1 is Skip. Only the first case opens anything: the second fails on
    // its http address, and the third on the button although its address is good.
    for (const Case& c : {Case{0, "https://example.com/Brivaro.deb", true}, Case{0, "http://example.com/B.deb", false},
                          Case{1, "https://example.com/Brivaro.deb", false}}) {
        SCOPED_TRACE(c.address);
        opened.clear();
        controller->presentUpgradeNotificationWithDownloadUrl(c.address);
        ASSERT_TRUE(alerts.hasPending());
        // The alerts pile up over the cases, so the last one belongs to this case.
        const auto& alert = alerts.shown.back();
        EXPECT_EQ(alert.title, "A new version of Brivaro is available");
        EXPECT_EQ(alert.informativeText, "Click Download to get the latest version.");
        EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Download", "Skip"}));
        alerts.answer(c.button);
        brv::test::processEvents();
        EXPECT_EQ(opened.size(), c.opens ? 1u : 0u);
    }
}

TEST(AppControllerDurationTest, HoursMinutesAndSecondsWithPaddedMinutesAndSeconds) {
    struct Case {
        double seconds;
        const char* text;
    };
    // 3725 s is 1 × 3600 + 2 × 60 + 5, giving 1:02:05. Hours are not padded, fractions are cut off
    // and not rounded (59.9 gives 59), and a negative time counts as zero.
    for (const Case& c : {Case{3725, "1:02:05"}, Case{65, "0:01:05"}, Case{0, "0:00:00"}, Case{59.9, "0:00:59"},
                          Case{36000, "10:00:00"}, Case{-4, "0:00:00"}})
        EXPECT_EQ(app::AppController::durationFromTimeInterval(c.seconds), c.text) << c.seconds;
}

}  // namespace
