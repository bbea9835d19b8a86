/*
 * Presses real key combinations on a private X server and checks which calls a HotkeyController
 * makes on the recording window. The fixture starts the server, then opens a keyboard on it and a
 * settings store in a temporary folder. Tests write key codes to the settings before they build a
 * controller and register. A press goes from the keyboard through the server and the controller to
 * CountingRecordingWindow, which counts the question whether hot keys are allowed and logs each
 * action by name. Without a server or a usable keyboard the tests are skipped.
 */
#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hotkeys/GlobalHotKeys.h"
#include "recorder/App/HotkeyController.h"
#include "recorder/App/InputSettingsKeys.h"
#include "recorder/App/RecordingWindow.h"
#include "settings/UserDefaults.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/platform/hotkeys/XTestKeyboard.h"
#include "tests/support/EventLoop.h"
#include "tests/support/PrivateXvfb.h"
#include "tests/support/TestFiles.h"

namespace brivaro::app {
namespace {

using namespace std::chrono_literals;

// The recording window as the hot keys see it: what it lets them do, and
// every call they make.
class CountingRecordingWindow final : public RecordingWindow {
public:
    bool allowHotkeys = true;
    bool pauseEnabled = true;
    // Counts the questions, not the actions, so that press() also notices a key whose action is
    // refused. Mutable because processHotkeys is const.
    mutable int presses = 0;
    std::vector<std::string> calls;

    bool processHotkeys() const override {
        ++presses;
        return allowHotkeys;
    }
    bool pauseButtonEnabled() const override { return pauseEnabled; }
    void startStopRecording() override { calls.emplace_back("startStop"); }
    void pauseRecording() override { calls.emplace_back("pause"); }
    void stopRecordingWithError(const std::optional<brv::Error>& error) override {
        // The two names keep a stop with an error apart from a plain one; the stop key is expected
        // to pass no error.
        calls.emplace_back(error ? "stopWithError" : "stop");
    }
    void startRecordingAfterCheckIfOkayToStartandShowAlerts() override { calls.emplace_back("checkAndStart"); }

    bool isRecording() const override { return false; }
    void beforeDisplay() override {}
    void onDisplay(bool /*displayed*/) override {}
    void handleWindowDidChangeOcclusionState(bool /*visible*/) override {}
    void setPreSelectedSessionGroup(const brivaro::SimpleSessionGroup& /*folder*/) override {}
    void setPreSelectedSession(const brivaro::SimpleSession& /*session*/) override {}
    void setDefaultFolderController(brivaro::DefaultFolderController* /*controller*/) override {}
    void setDeckhandController(DeckhandExtraction* /*deckhand*/) override {}
    // Answers at once, as nothing is outstanding here; a caller that waits for the callback would
    // otherwise wait for good.
    void waitForOutstandingOperations(std::function<void()> done) override { done(); }
    void onPreferencesUpdated() override {}
};

class HotkeyControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty string means the server runs. The keyboard needs its display name, so the
        // server has to come first.
        const std::string why = xvfb_.start(640, 480);
        if (!why.empty()) GTEST_SKIP() << "no X server: " << why;
        keyboard_ = std::make_unique<brv::test::XTestKeyboard>(xvfb_.displayName());
        if (!keyboard_->reason().empty()) GTEST_SKIP() << keyboard_->reason();
        settings_ = std::make_unique<brv::UserDefaults>((dir_.path() / "settings.ini").string());
    }

    HotkeyController& makeController(const std::string& display = {}) {
        // The new controller is built before the assignment destroys the old one, and a reference
        // from an earlier call dangles afterwards. An empty display means the private server.
        controller_ = std::make_unique<HotkeyController>(
            *settings_, window_, brv::hotkeys::makeX11GlobalHotKeys(display.empty() ? xvfb_.displayName() : display));
        return *controller_;
    }

    // Types Ctrl+Alt+key and waits until the window has been asked about it.
    void press(KeySym key) {
        // Taken before the key is typed, since arrival is judged by a change from this number. A
        // time-out fails the test but returns from press() alone, so the caller's next lines still
        // run.
        const int before = window_.presses;
        keyboard_->hotKey(key);
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return window_.presses > before; }, 10s))
            << "the press of " << XKeysymToString(key) << " did not arrive";
    }

    // Members are destroyed in reverse order: the controller goes first, while the window and
    // settings it was given still exist, and the X server goes last.
    brv::test::PrivateXvfb xvfb_;
    brv::test::TempDir dir_{"hotkeys"};
    std::unique_ptr<brv::test::XTestKeyboard> keyboard_;
    std::unique_ptr<brv::UserDefaults> settings_;
    CountingRecordingWindow window_;
    std::unique_ptr<HotkeyController> controller_;
};

TEST_F(HotkeyControllerTest, SettingsPickTheKeysAndEachKeyDrivesItsAction) {
    struct Case {
        const char* name;
        std::map<std::string, long long> settings;
        KeySym start, stop, pause;
    };
    // A code of 0 counts as not set and gives the same R, S and P as a missing one. The settings
    // outlive each row, so the row that needs them missing has to stay first.
    const std::vector<Case> cases{
        {"missing", {}, XK_r, XK_s, XK_p},
        {"zero",
         {{inputkeys::kStartHotKeyCode, 0}, {inputkeys::kStopHotKeyCode, 0}, {inputkeys::kPauseHotKeyCode, 0}},
         XK_r,
         XK_s,
         XK_p},
        {"Q W E",
         {{inputkeys::kStartHotKeyCode, 12}, {inputkeys::kStopHotKeyCode, 13}, {inputkeys::kPauseHotKeyCode, 14}},
         XK_q,
         XK_w,
         XK_e},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [key, value] : c.settings) settings_->setInteger(key, value);
        HotkeyController& controller = makeController();
        controller.registerHotkeys();
        EXPECT_TRUE(controller.isRegistered());
        window_.calls.clear();
        press(c.pause);
        press(c.stop);
        press(c.start);
        EXPECT_EQ(window_.calls, (std::vector<std::string>{"pause", "stop", "checkAndStart"}));
        // Destroyed here so that the next row's controller is not built while this one still holds
        // its keys.
        controller_.reset();
    }
}

TEST_F(HotkeyControllerTest, PressesActOnlyWhileTheWindowLetsThem) {
    struct Case {
        bool allow;
        bool pauseEnabled;
        KeySym key;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {false, true, XK_r, {}}, {false, true, XK_s, {}},       {false, true, XK_p, {}},
        {true, false, XK_p, {}}, {true, false, XK_s, {"stop"}}, {true, true, XK_p, {"pause"}},
    };
    // One registration serves all rows, so the window's answers have to be asked for at each
    // press, not remembered from registering.
    makeController().registerHotkeys();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(XKeysymToString(c.key)) + (c.allow ? " allowed" : " not allowed") +
                     (c.pauseEnabled ? ", pause enabled" : ", pause disabled"));
        window_.allowHotkeys = c.allow;
        window_.pauseEnabled = c.pauseEnabled;
        window_.calls.clear();
        press(c.key);
        // An empty list proves a refusal, not a lost key: press() has already seen the question
        // arrive. A disabled pause button blocks P but not S.
        EXPECT_EQ(window_.calls, c.expected);
    }
}

TEST_F(HotkeyControllerTest, EqualStartAndStopCodesMakeOneKeyThatToggles) {
    settings_->setInteger(inputkeys::kStartHotKeyCode, 15);
    settings_->setInteger(inputkeys::kStopHotKeyCode, 15);
    HotkeyController& controller = makeController();
    controller.registerHotkeys();
    // Counts as registered with two keys held, R and P, because the shared code leaves no separate
    // stop key to take.
    EXPECT_TRUE(controller.isRegistered());
    press(XK_r);
    press(XK_r);
    EXPECT_EQ(window_.calls, (std::vector<std::string>{"startStop", "startStop"}));
    // S was never taken: another program may have it.
    EXPECT_TRUE(keyboard_->grabHotKey(XK_s));
}

TEST_F(HotkeyControllerTest, UnregisteringFreesTheKeysAndRegisteringTakesThemBack) {
    brv::test::LogCapture log;
    HotkeyController& controller = makeController();
    controller.registerHotkeys();
    controller.unregisterHotkeys();
    EXPECT_FALSE(controller.isRegistered());
    for (KeySym key : {XK_r, XK_s, XK_p}) {
        // X gives a key combination to one client at a time, so this grab succeeds only once the
        // controller has let go.
        EXPECT_TRUE(keyboard_->grabHotKey(key)) << XKeysymToString(key);
        // Given back at once, or the second registration below would find the key taken.
        keyboard_->ungrabHotKey(key);
    }
    controller.registerHotkeys();
    EXPECT_TRUE(controller.isRegistered());
    press(XK_s);
    EXPECT_EQ(window_.calls, (std::vector<std::string>{"stop"}));
    EXPECT_EQ(log.count("registerHotkeys registering hotkeys"), 2U) << log.all();
    EXPECT_EQ(log.count("unregisterHotkeys unregistering hotkeys"), 1U) << log.all();
}

TEST_F(HotkeyControllerTest, KeyAnotherProgramHoldsLeavesTheOthersWorking) {
    ASSERT_TRUE(keyboard_->grabHotKey(XK_p));
    HotkeyController& controller = makeController();
    controller.registerHotkeys();
    // False means that at least one key is missing, not that none is held: R still works below.
    EXPECT_FALSE(controller.isRegistered());
    press(XK_r);
    EXPECT_EQ(window_.calls, (std::vector<std::string>{"checkAndStart"}));
    // Once the other program lets go, registering again takes the missing key.
    keyboard_->ungrabHotKey(XK_p);
    // Registers again without unregistering first, so the keys already held must not get in the
    // way.
    controller.registerHotkeys();
    EXPECT_TRUE(controller.isRegistered());
    press(XK_p);
    EXPECT_EQ(window_.calls.back(), "pause");
}

TEST_F(HotkeyControllerTest, WithoutAnXDisplayNothingIsRegistered) {
    HotkeyController& controller = makeController(":4093");
    controller.registerHotkeys();
    EXPECT_FALSE(controller.isRegistered());
    // Unregistering has to be harmless when nothing was registered.
    controller.unregisterHotkeys();
    EXPECT_FALSE(controller.isRegistered());
}

}  // namespace
}  // namespace brivaro::app
