/*
 * Checks the X11 hot keys against a real server: the fixture starts a private Xvfb, connects a
 * second client that types through XTEST, then connects the hot keys under test to the same
 * display. A test registers key codes with ids, has the other client type Ctrl+Alt+key, and runs
 * the event loop until the handler has appended enough ids to pressed_. Because that wait ends as
 * soon as the count is reached, tests that expect silence type the silent key first and a working
 * one after it, then compare the whole list. The last test uses a display on which nothing is
 * expected to be available.
 */
#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "hotkeys/GlobalHotKeys.h"
#include "tests/platform/hotkeys/XTestKeyboard.h"
#include "tests/support/EventLoop.h"
#include "tests/support/PrivateXvfb.h"

namespace brv::hotkeys {
namespace {

using namespace std::chrono_literals;

class X11GlobalHotKeysTest : public ::testing::Test {
protected:
    // A skip or a fatal failure here returns early, and gtest then leaves out the test body, so
    // the bodies can use keyboard_ and hotKeys_ without checking for null.
    void SetUp() override {
        const std::string why = xvfb_.start(640, 480);
        if (!why.empty()) GTEST_SKIP() << "no X server: " << why;
        keyboard_ = std::make_unique<test::XTestKeyboard>(xvfb_.displayName());
        if (!keyboard_->reason().empty()) GTEST_SKIP() << keyboard_->reason();
        hotKeys_ = makeX11GlobalHotKeys(xvfb_.displayName());
        ASSERT_TRUE(hotKeys_->available());
        hotKeys_->setPressedHandler([this](uint32_t id) { pressed_.push_back(id); });
    }

    bool registerKey(uint32_t keyCode, uint32_t id, brv::Error* error = nullptr) {
        return hotKeys_->registerHotKey(HotKey{keyCode, id}, error);
    }

    // Types Ctrl+Alt+key and waits until the presses seen reach `count`.
    bool pressUntil(KeySym key, std::size_t count) {
        // The fake keys are through the server when hotKey() returns, but the press still has to
        // reach the other connection, hence the event loop. `count` is the total in pressed_, not
        // the number of new presses, so a test passes 1, 2, 3 in turn.
        keyboard_->hotKey(key);
        return test::runEventLoopUntil([&] { return pressed_.size() >= count; }, 10s);
    }

    // Declared first, so it is destroyed last: the hot keys and the keyboard close their side
    // while the server still runs.
    test::PrivateXvfb xvfb_;
    std::unique_ptr<test::XTestKeyboard> keyboard_;
    std::unique_ptr<GlobalHotKeys> hotKeys_;
    std::vector<uint32_t> pressed_;
};

TEST_F(X11GlobalHotKeysTest, EachKeyCodeFiresItsOwnKey) {
    struct Case {
        uint32_t keyCode;
        KeySym key;
    };
    // Letters and digits, with 0 among the key codes, so that 0 has to count as a key like the
    // others and not as "none".
    const std::vector<Case> cases{{15, XK_r}, {1, XK_s}, {35, XK_p}, {0, XK_a}, {46, XK_m}, {18, XK_1}, {29, XK_0}};
    for (uint32_t id = 0; id < cases.size(); ++id) {
        brv::Error error;
        ASSERT_TRUE(registerKey(cases[id].keyCode, 100 + id, &error)) << cases[id].keyCode << ": " << error.message();
    }
    // Typed in reverse order, so a table read off by one place shows.
    std::vector<uint32_t> expected;
    // The condition also steps down: with seven cases the body sees id 6 down to 0, and the
    // unsigned wrap after 0 comes only once the loop has ended.
    for (auto id = static_cast<uint32_t>(cases.size()); id-- > 0;) {
        ASSERT_TRUE(pressUntil(cases[id].key, expected.size() + 1)) << "code " << cases[id].keyCode;
        expected.push_back(100 + id);
    }
    // A press delivered twice would end a later wait too early, but it shows here as an extra id.
    EXPECT_EQ(pressed_, expected);
}

TEST_F(X11GlobalHotKeysTest, FiresWithNumLockAndCapsLockOn) {
    // X matches a key grab on the exact modifier state, and the locks are part of it: Ctrl+Alt
    // with NumLock on is another state than Ctrl+Alt alone. The steps go through no lock, NumLock,
    // both, and CapsLock.
    ASSERT_TRUE(registerKey(15, 1));
    ASSERT_TRUE(pressUntil(XK_r, 1)) << "no lock";
    ASSERT_TRUE(keyboard_->toggleLock(XK_Num_Lock));
    ASSERT_TRUE(pressUntil(XK_r, 2)) << "NumLock";
    ASSERT_TRUE(keyboard_->toggleLock(XK_Caps_Lock));
    ASSERT_TRUE(pressUntil(XK_r, 3)) << "NumLock and CapsLock";
    // toggleLock() answers whether the lock is on afterwards, so false means NumLock went off and
    // only CapsLock is left.
    ASSERT_FALSE(keyboard_->toggleLock(XK_Num_Lock));
    ASSERT_TRUE(pressUntil(XK_r, 4)) << "CapsLock";
    EXPECT_EQ(pressed_, (std::vector<uint32_t>{1, 1, 1, 1}));
}

TEST_F(X11GlobalHotKeysTest, RefusesCodesWithoutKeysAndIdsTwice) {
    struct Case {
        uint32_t keyCode;
        uint32_t id;
        long expected;
    };
    // Takes id 1, so that the last case below, a key code that does have a key, can fail only
    // because of its id.
    ASSERT_TRUE(registerKey(15, 1));
    // 10 and 24 lie between letters; 53 is a key that is not a letter or digit.
    const std::vector<Case> cases{{10, 2, HotKeysErrorUnknownKey},
                                  {24, 2, HotKeysErrorUnknownKey},
                                  {53, 2, HotKeysErrorUnknownKey},
                                  {100000, 2, HotKeysErrorUnknownKey},
                                  {1, 1, HotKeysErrorDuplicate}};
    for (const Case& c : cases) {
        // A new error for each case, so that a code left by the case before cannot pass for this
        // one's.
        brv::Error error;
        EXPECT_FALSE(hotKeys_->registerHotKey(HotKey{c.keyCode, c.id}, &error)) << c.keyCode;
        EXPECT_EQ(error.domain(), kHotKeysErrorDomain);
        EXPECT_EQ(error.code(), c.expected) << c.keyCode;
    }
    // The first registration has to outlive the refusals, including the one that tried to use its
    // id again.
    ASSERT_TRUE(pressUntil(XK_r, 1));
    EXPECT_EQ(pressed_, (std::vector<uint32_t>{1}));
}

TEST_F(X11GlobalHotKeysTest, KeyAnotherClientHoldsIsReportedAndTheOthersStillWork) {
    // This client grabs only plain Ctrl+Alt+P, without the lock variants, and that one grab has to
    // be enough for the registration below to be refused.
    ASSERT_TRUE(keyboard_->grabHotKey(XK_p));
    ASSERT_TRUE(registerKey(15, 1));
    ASSERT_TRUE(registerKey(1, 2));
    brv::Error error;
    EXPECT_FALSE(registerKey(35, 3, &error));
    EXPECT_EQ(error.code(), HotKeysErrorTaken);

    ASSERT_TRUE(pressUntil(XK_r, 1));
    // P goes to the client that holds it: the next press seen is S's.
    keyboard_->hotKey(XK_p);
    ASSERT_TRUE(pressUntil(XK_s, 2));
    EXPECT_EQ(pressed_, (std::vector<uint32_t>{1, 2}));

    // Once the other client lets go, the key can be ours after all.
    keyboard_->ungrabHotKey(XK_p);
    // The refused attempt must not have used up id 3, or this would fail as a duplicate.
    ASSERT_TRUE(registerKey(35, 3));
    ASSERT_TRUE(pressUntil(XK_p, 3));
    EXPECT_EQ(pressed_.back(), 3U);
}

TEST_F(X11GlobalHotKeysTest, UnregisteredKeyIsFreeForAnotherClientAndFiresNoMore) {
    ASSERT_TRUE(registerKey(35, 3));
    ASSERT_TRUE(registerKey(15, 1));
    // The refusal shows that the hot key holds a real grab at the server.
    EXPECT_FALSE(keyboard_->grabHotKey(XK_p));
    hotKeys_->unregisterHotKey(3);
    hotKeys_->unregisterHotKey(77);  // never registered: nothing happens
    // The two clients have separate connections, so this succeeds only if the release of P has
    // already reached the server and is not still waiting in a buffer.
    EXPECT_TRUE(keyboard_->grabHotKey(XK_p));
    // Let go again, so that the press of P below is not swallowed by this grab and would show if
    // the hot key were still there.
    keyboard_->ungrabHotKey(XK_p);

    keyboard_->hotKey(XK_p);
    ASSERT_TRUE(pressUntil(XK_r, 1));
    EXPECT_EQ(pressed_, (std::vector<uint32_t>{1}));
}

TEST_F(X11GlobalHotKeysTest, KeyboardMappingChangeMovesTheGrabWithTheKey) {
    ASSERT_TRUE(registerKey(15, 1));
    // The codes are looked up before the mapping changes and typed as codes afterwards, so the
    // typing does not depend on which mapping this client has read.
    const KeyCode before = keyboard_->keycodeOf(XK_r);
    const KeyCode control = keyboard_->keycodeOf(XK_Control_L), alt = keyboard_->keycodeOf(XK_Alt_L);
    const KeyCode after = keyboard_->moveKeyToFreeCode(XK_r);
    if (after == 0) GTEST_SKIP() << "the keyboard has no free key code";
    // The change reaches the hot keys through the server in its own time:
    // type until a press comes through (a bound, not a delay of the program's).
    bool fired = false;
    // At most 50 tries of 200 ms, about 10 seconds. A press made before the grab has moved is
    // lost, so typing once and waiting longer would not do.
    for (int attempt = 0; attempt < 50 && !fired; ++attempt) {
        keyboard_->chordOfCodes({control, alt, after});
        fired = test::runEventLoopUntil([&] { return !pressed_.empty(); }, 200ms);
    }
    ASSERT_TRUE(fired);
    EXPECT_EQ(pressed_, (std::vector<uint32_t>{1}));
    // The old code is R no more: only the press of the new one comes through.
    pressed_.clear();
    keyboard_->chordOfCodes({control, alt, before});
    keyboard_->chordOfCodes({control, alt, after});
    ASSERT_TRUE(test::runEventLoopUntil([&] { return !pressed_.empty(); }));
    // The wait ends at the first press; whatever is queued behind it is let in before the list is
    // compared, so that a second id would show.
    test::processEvents();
    EXPECT_EQ(pressed_, (std::vector<uint32_t>{1}));
}

TEST(X11GlobalHotKeysWithoutDisplayTest, NothingIsAvailableAndRegisteringSaysSo) {
    // An object comes back even without a usable display; callers learn of it from available() and
    // from the error, not from a null pointer.
    auto hotKeys = makeX11GlobalHotKeys(":4093");
    EXPECT_FALSE(hotKeys->available());
    brv::Error error;
    EXPECT_FALSE(hotKeys->registerHotKey(HotKey{15, 1}, &error));
    EXPECT_EQ(error.code(), HotKeysErrorNotAvailable);
    // No expectation follows: the call only has to return although nothing was registered.
    hotKeys->unregisterHotKey(1);
}

}  // namespace
}  // namespace brv::hotkeys
