/*
 * Drives the consent controller through scripted answers, real system probes and a private message
 * bus, and checks the states it reports, the alerts it shows and the settings pages it asks to
 * open. The base fixture builds a controller from a manual clock, a settings file, a fake alert
 * presenter and a list that collects opened pages. Consent states arrive asynchronously after the
 * controller is built, so settings and probe answers must be in place before that, and the event
 * loop has to run before a result is read. The derived fixtures swap in a private X server with
 * its windows, or a bus on which helper programs take names, and skip their tests when that
 * support is not available.
 */
#include <signal.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "consent/ConsentProbes.h"
#include "recorder/App/InputSettingsKeys.h"
#include "recorder/App/PrivacyConsentController.h"
#include "settings/UserDefaults.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/platform/consent/X11Desktop.h"
#include "tests/support/EventLoop.h"
#include "tests/support/FakeAlertPresenter.h"
#include "tests/support/PresentationStandinProcess.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/PrivatePulseServer.h"
#include "tests/support/PrivateXvfb.h"
#include "tests/support/TestFiles.h"

namespace brivaro::app {
namespace {

using brv::consent::Access;
using Pane = PrivacyConsentController::PrivacyPane;

constexpr const char* kKeynote = PrivacyConsentController::kKeynoteBundleIdentifier;

// What the system answers, set by the test. A refused camera cannot be had
// from a real device node without another user (the tests run as root),
// which is why the media answers come from here.
class ScriptedProbes final : public brv::consent::ConsentProbes {
public:
    // These are atomic so that a test can change an answer while a controller already holds the
    // probes, without a lock around the reads.
    std::atomic<Access> microphone{Access::Granted};
    std::atomic<Access> camera{Access::Granted};
    std::atomic<bool> hasDisplay{true};
    // One named window out of one makes the screen test pass by default, so a test that sets
    // nothing here sees a nag only for the microphone or camera it refuses.
    std::atomic<unsigned long> named{1}, total{1};

    Access microphoneAccess() override { return microphone; }
    Access cameraAccess() override { return camera; }
    // This reports only whether there is a display. The share of named windows is a separate
    // answer, so a screen can be Granted here and still be judged refused from the counts, as with
    // 0 named of 5.
    Access screenAccess() override { return hasDisplay ? Access::Granted : Access::Denied; }
    // No display gives no count at all, which is different from a count of zero windows.
    std::optional<brv::consent::WindowCount> onScreenWindows() override {
        if (!hasDisplay) return std::nullopt;
        return brv::consent::WindowCount{named, total};
    }
};

class PrivacyConsentControllerTest : public ::testing::Test {
protected:
    // The settings file lies in the test's temporary folder, so each test starts without stored
    // values. Derived fixtures call this first because makeController dereferences the settings.
    void SetUp() override { settings_ = std::make_unique<brv::UserDefaults>((dir_.path() / "settings.ini").string()); }

    // Builds a controller and replaces the one before it. The default bus is an unconnected
    // connection and the default name map is empty, so tests that do not concern automation need
    // no bus daemon. Alerts, opened pages and settings belong to the fixture and carry over, so a
    // test that loops over cases sees what earlier cases left there.
    PrivacyConsentController& makeController(std::shared_ptr<brv::consent::ConsentProbes> probes,
                                             QDBusConnection bus = QDBusConnection(QString()),
                                             std::map<std::string, std::string> busNames = {}) {
        // The new controller is fully built before the assignment destroys the old one, so for a
        // moment both exist with the same clock, settings and alerts.
        controller_ = std::make_unique<PrivacyConsentController>(PrivacyConsentController::Collaborators{
            clock_, *settings_, alerts_, std::move(probes), std::move(bus), std::move(busNames),
            [this](Pane pane) { opened_.push_back(pane); }});
        return *controller_;
    }

    // Waits until the states read at creation are in.
    void waitForInitialStates() {
        // Both halves are needed, as the media states and the screen state are tested separately.
        // A timeout fails here and returns only from this helper; the calling test goes on to its
        // next line.
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
            return controller_->mediaConsentStatusKnown() &&
                   controller_->screenRecordingConsentState() != kBRVConsentNotDetermined;
        }));
    }

    // Requests the media consents and answers each nag with `button` as it
    // shows; the titles shown and the completion's answer.
    std::pair<std::vector<std::string>, std::optional<bool>> request(bool nag, std::size_t button = 1) {
        std::optional<bool> answer;
        // Alerts pile up in the presenter over the whole test, so the titles of this request start
        // at the count taken here.
        const std::size_t before = alerts_.shown.size();
        // The completion writes into a local of this function. It must not run before the call
        // returns, which the check below makes sure of, so callers can rely on always being
        // answered later.
        controller_->requestMediaConsentNagIfDenied(nag, [&](bool full) { answer = full; });
        EXPECT_FALSE(answer.has_value()) << "the completion ran inside the call";
        // Each turn waits for either an alert or the final answer. With an alert pending it is
        // answered, which lets the controller go on to its next nag; with all three consents
        // refused the body runs three times before the answer comes. A timeout ends the loop too
        // and leaves the answer empty, which then fails the caller's comparison.
        while (brv::test::runEventLoopUntil([&] { return alerts_.hasPending() || answer.has_value(); }) &&
               !answer.has_value()) {
            // Button 1 is Cancel and button 0 is the one that opens the settings page, in the
            // order of the alert's button list.
            alerts_.answer(button);
        }
        std::vector<std::string> titles;
        for (std::size_t i = before; i < alerts_.shown.size(); ++i) titles.push_back(alerts_.shown[i].title);
        return {titles, answer};
    }

    brv::test::TempDir dir_{"consent"};
    brv::ManualClock clock_;
    std::unique_ptr<brv::UserDefaults> settings_;
    brivaro::test::FakeAlertPresenter alerts_;
    std::vector<Pane> opened_;
    // Declared last so that it is destroyed first, while the clock, settings, alerts and page list
    // it was built with still exist.
    std::unique_ptr<PrivacyConsentController> controller_;
};

// The three titles are compared as whole strings and in the order of the nags: microphone, camera,
// screen.
const std::string kMicrophoneTitle = "Brivaro needs access to the microphone";
const std::string kCameraTitle = "Brivaro needs access to the camera";
const std::string kScreenTitle = "Brivaro needs the permission of the screen recording";

// One refusal is enough to make the final answer false, and a nag is shown for each refused
// consent. The screen counts as granted with 3 windows named of 4, and as refused with 1 of 4 or 0
// of 3.
TEST_F(PrivacyConsentControllerTest, NagsForEachRefusalInOrderAndReportsAfterTheLast) {
    struct Case {
        const char* name;
        Access microphone, camera;
        unsigned long named, total;
        std::vector<std::string> nags;
        bool full;
    };
    const std::vector<Case> cases{
        {"all granted", Access::Granted, Access::Granted, 3, 4, {}, true},
        {"microphone refused", Access::Denied, Access::Granted, 3, 4, {kMicrophoneTitle}, false},
        {"camera and screen refused", Access::Granted, Access::Denied, 1, 4, {kCameraTitle, kScreenTitle}, false},
        {"all refused", Access::Denied, Access::Denied, 0, 3, {kMicrophoneTitle, kCameraTitle, kScreenTitle}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets new probes, filled before the controller is made, because the controller
        // starts reading the states at creation.
        auto probes = std::make_shared<ScriptedProbes>();
        probes->named = c.named;
        probes->total = c.total;
        probes->microphone = c.microphone;
        probes->camera = c.camera;
        makeController(probes);
        auto [nags, full] = request(true);
        EXPECT_EQ(nags, c.nags);
        EXPECT_EQ(full, c.full);
        // The page list is shared by all cases, so it stays empty only if Cancel opened nothing in
        // this case and in those before it.
        EXPECT_TRUE(opened_.empty()) << "Cancel opened a settings page";
    }
}

TEST_F(PrivacyConsentControllerTest, WithoutNaggingARefusalOnlyReportsFalse) {
    auto probes = std::make_shared<ScriptedProbes>();
    makeController(probes);
    // The granted states have to be in first. Refusing the microphone afterwards then shows that a
    // request asks the probes again and does not answer from what was read at creation.
    waitForInitialStates();
    probes->microphone = Access::Denied;
    auto [nags, full] = request(false);
    EXPECT_TRUE(nags.empty());
    // The optional must hold false; an empty one, meaning no answer came, would fail as well.
    EXPECT_EQ(full, false);
    EXPECT_EQ(controller_->microphoneConsentState(), kBRVConsentDenied);
    // The next request sees the microphone allowed again.
    probes->microphone = Access::Granted;
    EXPECT_EQ(request(true).second, true);
    EXPECT_EQ(controller_->microphoneConsentState(), kBRVConsentGranted);
}

TEST_F(PrivacyConsentControllerTest, NagTextsAndTheChangeButtonOpensThePane) {
    auto probes = std::make_shared<ScriptedProbes>();
    probes->microphone = Access::Denied;
    makeController(probes);
    auto [nags, full] = request(true, 0);
    // Only the microphone is refused, so exactly one alert is expected. The assertion stops the
    // test before the index below could reach into an empty list.
    ASSERT_EQ(alerts_.shown.size(), 1U);
    const AppAlert& alert = alerts_.shown[0];
    EXPECT_EQ(alert.title, kMicrophoneTitle);
    EXPECT_EQ(alert.informativeText,
              "Brivaro can’t make recordings unless you grant permission for access to your microphone.");
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Change Security & Privacy Preferences", "Cancel"}));
    EXPECT_EQ(alert.style, AppAlert::Style::Warning);
    EXPECT_EQ(alert.presentation, AppAlert::Presentation::Modal);
    EXPECT_EQ(opened_, (std::vector<Pane>{Pane::Microphone}));

    // The automation nags show whatever the state, and open the automation page.
    controller_->nagForPowerPointConsent();
    // The alert is already pending when the call returns, without a turn of the event loop.
    ASSERT_TRUE(alerts_.hasPending());
    EXPECT_EQ(alerts_.shown.back().title, "Brivaro needs access to PowerPoint");
    EXPECT_EQ(alerts_.shown.back().informativeText,
              "Brivaro can’t record with these settings unless you grant permission for Automation control of "
              "PowerPoint.\n\nPlease change the setting and then restart Brivaro.");
    alerts_.answer(0);
    // The page may open only after the event loop has run. The expected size is 2 because the
    // microphone page from the first half is still in the list.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return opened_.size() == 2; }));
    EXPECT_EQ(opened_.back(), Pane::Automation);
}

TEST_F(PrivacyConsentControllerTest, StatesAreUnknownUntilTheSystemAnswers) {
    auto probes = std::make_shared<ScriptedProbes>();
    PrivacyConsentController& controller = makeController(probes);
    // No event loop has run yet, so nothing has been answered even though the probes grant
    // everything. An unknown state must not count as consent, hence false for the full consent
    // too.
    EXPECT_FALSE(controller.mediaConsentStatusKnown());
    EXPECT_FALSE(controller.hasFullMediaConsent());
    waitForInitialStates();
    EXPECT_TRUE(controller.hasFullMediaConsent());
}

// With 0 of 5 windows named, or with no display, the screen is refused unless the setting skips
// the test; then it counts as granted in both situations.
TEST_F(PrivacyConsentControllerTest, ScreenTestSkippedBySettingOrRefusedWithoutDisplay) {
    struct Case {
        const char* name;
        bool skip;
        bool hasDisplay;
        BRVConsentState expected;
    };
    const std::vector<Case> cases{
        {"skipped: no window named", true, true, kBRVConsentGranted},
        {"no window named", false, true, kBRVConsentDenied},
        {"skipped: no display", true, false, kBRVConsentGranted},
        {"no display", false, false, kBRVConsentDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written for every case, false included, since the settings outlive the controller of the
        // case before. It must be set before the controller is made, which tests the screen at
        // creation.
        settings_->setBool(inputkeys::kSkipTestScreenRecordingConsent, c.skip);
        auto probes = std::make_shared<ScriptedProbes>();
        probes->named = 0;
        probes->total = 5;
        probes->hasDisplay = c.hasDisplay;
        // Capturing starts before the controller exists, so that a screen test run at creation
        // would be in the log.
        brv::test::LogCapture log;
        makeController(probes);
        waitForInitialStates();
        EXPECT_EQ(controller_->screenRecordingConsentState(), c.expected);
        // A skipped test must not run at all. Looking at the state alone would not show whether it
        // ran and had its result overridden.
        if (c.skip) {
            EXPECT_EQ(log.all().find("testScreenRecordingConsent"), std::string::npos) << log.all();
        }
        auto [nags, full] = request(true);
        // Microphone and camera are granted here, so any nag can only be the one for the screen.
        EXPECT_EQ(nags.empty(), c.skip);
    }
}

// The real system's probes: a sound server, no camera nodes, and windows on
// an X server of the test's own.
class RealProbesTest : public PrivacyConsentControllerTest {
protected:
    void SetUp() override {
        PrivacyConsentControllerTest::SetUp();
        const std::string why = xvfb_.start(320, 240);
        // Start gives back the reason it failed, or an empty string when the server runs. A skip
        // leaves SetUp at once, and the test body is then not run.
        if (!why.empty()) GTEST_SKIP() << "no X server: " << why;
        desktop_ = std::make_unique<brv::test::X11Desktop>(xvfb_.displayName());
        ASSERT_TRUE(desktop_->isOpen());
    }

    // Everything the probes are pointed at belongs to the test: the given sound server address,
    // the temporary folder and the private display. The desktop and devices of the machine running
    // the tests therefore do not decide the outcome.
    std::shared_ptr<brv::consent::ConsentProbes> probes(const std::string& pulseServer) {
        return brv::consent::makeSystemConsentProbes({pulseServer, dir_.path().string(), xvfb_.displayName()});
    }

    brv::test::PrivateXvfb xvfb_;
    // Declared after the X server so that this client is destroyed before the server it is
    // connected to.
    std::unique_ptr<brv::test::X11Desktop> desktop_;
};

TEST_F(RealProbesTest, PrivateSoundServerAndAMostlyNamedScreenGiveFullConsent) {
    if (auto why = brv::test::PrivatePulseServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    brv::test::PrivatePulseServer pulse;
    ASSERT_EQ(pulse.start(), "");
    // Two windows get their name through different arguments and the third has none. Both kinds
    // must count as named, which gives the 2 of 3 expected in the log line below.
    desktop_->openWindow("Slides", std::nullopt);
    desktop_->openWindow(std::nullopt, "Notes");
    desktop_->openWindow(std::nullopt, std::nullopt);
    brv::test::LogCapture log;
    makeController(probes(pulse.serverString()));
    auto [nags, full] = request(true);
    EXPECT_TRUE(nags.empty());
    EXPECT_EQ(full, true);
    EXPECT_EQ(log.count("testScreenRecordingConsent with name = 2, total = 3, result = 1"), 1U) << log.all();
}

// Half of the windows is enough: 1 of 4 is refused and 3 of 6 is granted. A screen without windows
// offers nothing to judge by and counts as granted.
TEST_F(RealProbesTest, ScreenConsentFollowsTheShareOfNamedWindows) {
    struct Case {
        const char* name;
        int named, unnamed;
        BRVConsentState expected;
    };
    // Cumulative: each case adds windows to those of the one before.
    const std::vector<Case> cases{
        {"no windows", 0, 0, kBRVConsentGranted},
        {"1 named of 4", 1, 3, kBRVConsentDenied},
        {"3 named of 6", 2, 0, kBRVConsentGranted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.named; ++i) desktop_->openWindow("Named", std::nullopt);
        for (int i = 0; i < c.unnamed; ++i) desktop_->openWindow(std::nullopt, std::nullopt);
        // No sound server at this address: the microphone is not refused.
        makeController(probes("unix:" + (dir_.path() / "no-server").string()));
        waitForInitialStates();
        EXPECT_EQ(controller_->screenRecordingConsentState(), c.expected);
    }
}

// The presentation programs on a bus of the test's own.
class AutomationConsentTest : public PrivacyConsentControllerTest {
protected:
    // The bus was started when the fixture was constructed; an empty address means that it did not
    // come up. The connection is opened only after that check, which is why it is an optional.
    void SetUp() override {
        PrivacyConsentControllerTest::SetUp();
        if (bus_.address().isEmpty()) GTEST_SKIP() << "no bus daemon";
        connection_ = QDBusConnection::connectToBus(bus_.address(), "consent-test");
        ASSERT_TRUE(connection_->isConnected());
    }
    void TearDown() override {
        // The order matters: the controller holds a copy of the connection, and Qt closes a named
        // connection only once all copies are gone. TearDown also runs after a skipped SetUp, when
        // there is nothing to reset.
        controller_.reset();
        connection_.reset();
        QDBusConnection::disconnectFromBus("consent-test");
    }

    // Keynote gets the bus name the test picks, and PowerPoint a different one derived from it, so
    // that a program started under the first name is not taken for both.
    void watch(const std::string& keynoteBusName) {
        makeController(std::make_shared<ScriptedProbes>(), *connection_,
                       {{kKeynote, keynoteBusName},
                        {PrivacyConsentController::kPowerPointBundleIdentifier, keynoteBusName + ".PowerPoint"}});
    }

    // Asks once and runs the event loop until the answer is in. An empty result means that no
    // answer came in time, and it equals none of the states the tests expect.
    std::optional<BRVConsentState> askKeynote() {
        std::optional<BRVConsentState> consent;
        controller_->automationConsentForKeynote([&](BRVConsentState state) { consent = state; });
        EXPECT_FALSE(consent.has_value()) << "the completion ran inside the call";
        brv::test::runEventLoopUntil([&] { return consent.has_value(); });
        return consent;
    }

    // A program under this name is on the bus but the bus lets nobody reach it.
    const std::string deniedBusName_ = "com.brivaro.test.DeniedKeynote" + std::to_string(getpid());
    // Members are initialised in the order they are declared, so the denied name must stand above
    // the bus, whose policy text is built from it.
    brv::test::PrivateBus bus_{std::nullopt, "    <deny send_destination=\"" + deniedBusName_ + "\"/>\n"};
    std::optional<QDBusConnection> connection_;
};

TEST_F(AutomationConsentTest, ProgramOnTheBusMayBeDrivenAndOneAbsentIsUnknown) {
    brv::test::PresentationStandinProcess standin(bus_.address());
    ASSERT_TRUE(standin.isReady()) << standin.output();
    brv::test::LogCapture log;
    watch(standin.serviceName());
    EXPECT_EQ(askKeynote(), kBRVConsentGranted);
    EXPECT_EQ(log.count("Automation permitted for com.apple.iWork.Keynote."), 1U) << log.all();

    // Killing the process takes its name off the bus. The same question then gives an unknown
    // state and not a refusal.
    standin.kill();
    EXPECT_EQ(askKeynote(), kBRVConsentNotDetermined);
    EXPECT_EQ(log.count("com.apple.iWork.Keynote not running, automation consent unknown."), 1U) << log.all();
}

TEST_F(AutomationConsentTest, ProgramThatNeverAnswersCountsAsNotRunningAfterFiveSeconds) {
    brv::test::PresentationStandinProcess standin(bus_.address());
    ASSERT_TRUE(standin.isReady()) << standin.output();
    // A paused process keeps its bus name but cannot reply, so the question stays open until the
    // controller's own time limit ends it.
    standin.pause();
    brv::test::LogCapture log;
    watch(standin.serviceName());
    std::optional<BRVConsentState> consent;
    controller_->automationConsentForKeynote([&](BRVConsentState state) { consent = state; });
    // The limit runs on the manual clock: at 4.9 s there must be no answer yet, and at 5.1 s the
    // limit has passed. No real five seconds go by.
    brv::test::advanceInSteps(clock_, 4.9);
    EXPECT_FALSE(consent.has_value());
    brv::test::advanceInSteps(clock_, 0.2);
    EXPECT_EQ(consent, kBRVConsentNotDetermined);
    EXPECT_EQ(log.count("AEDeterminePermissionToAutomateTarget for com.apple.iWork.Keynote timed out."), 1U)
        << log.all();
    // The answer that comes late is dropped; the next question is answered.
    standin.resume();
    // Emptied so that a late reply reaching the first completion would fill it again. The second
    // question uses a variable of its own inside askKeynote.
    consent.reset();
    EXPECT_EQ(askKeynote(), kBRVConsentGranted);
    EXPECT_FALSE(consent.has_value());
    // Both questions would log this line if the late reply were still handled, so a count of one
    // shows that it was dropped.
    EXPECT_EQ(log.count("AEDeterminePermissionToAutomateTarget(com.apple.iWork.Keynote, 0): 0"), 1U) << log.all();
}

// The stand-in as a program that starts while the controller watches, under
// a bus name the test picks.
class LaunchedProgram {
public:
    // Returns once the program has printed its first line or failed to. The private bus address
    // goes in through the environment, replacing any session bus of the machine. Waiting on the
    // process does not run the test's event loop, so the controller's reaction to the new name is
    // seen only when the test runs the loop afterwards.
    LaunchedProgram(const QString& busAddress, const std::string& busName) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
        process_.setProcessEnvironment(environment);
        process_.start(STANDIN_PROGRAM_PATH, {"--name", QString::fromStdString(busName)});
        // A safety net: the line comes as soon as the name is taken.
        while (output_.find('\n') == std::string::npos && process_.waitForReadyRead(20000)) {
            // Output may arrive in pieces, so it is collected until a line end is found. The wait
            // also gives up when the program exits or stays silent for 20 seconds.
            output_ += process_.readAllStandardOutput().toStdString();
        }
    }
    ~LaunchedProgram() {
        // The program does not outlive the test: it is killed, then waited for so that the process
        // object is not destroyed while it runs.
        process_.kill();
        process_.waitForFinished(5000);
    }
    // Only output that begins with this word counts, so an error line printed first makes the test
    // fail at its assertion.
    bool ready() const { return output_.rfind("ready ", 0) == 0; }

private:
    QProcess process_;
    std::string output_;
};

TEST_F(AutomationConsentTest, ProgramStartingWithConsentBringsNoNag) {
    const std::string busName = "com.brivaro.test.Keynote" + std::to_string(getpid());
    brv::test::LogCapture log;
    // Watching has to begin before the launch, because the test is about a name that appears on
    // the bus while the controller is already watching.
    watch(busName);
    LaunchedProgram program(bus_.address(), busName);
    ASSERT_TRUE(program.ready());
    ASSERT_TRUE(brv::test::runEventLoopUntil(
        [&] { return log.count("Automation permitted for com.apple.iWork.Keynote.") == 1; }));
    // The log line shows that the controller has reached its decision, so an empty alert list here
    // does not just mean that it was too early to look.
    EXPECT_TRUE(alerts_.shown.empty());
}

// The program starts, but the bus refuses us the way to it: the nag.
TEST_F(AutomationConsentTest, ProgramStartingWithoutConsentBringsItsNag) {
    brv::test::LogCapture log;
    watch(deniedBusName_);
    LaunchedProgram program(bus_.address(), deniedBusName_);
    ASSERT_TRUE(program.ready());
    // No question is asked by the test; the alert has to come from the controller noticing the new
    // name by itself.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return alerts_.shown.size() == 1; })) << log.all();
    EXPECT_EQ(alerts_.shown[0].title, "Brivaro needs access to Keynote");
    EXPECT_EQ(log.count("Automation of com.apple.iWork.Keynote not permitted."), 1U) << log.all();
}

}  // namespace
}  // namespace brivaro::app
