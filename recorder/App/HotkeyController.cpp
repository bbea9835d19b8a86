/*
 * Grabs up to three system-wide keys and turns their presses into calls on the recording window.
 * The key codes are fixed at construction; registerHotkeys() installs the press handler and takes
 * the keys, and hotKeyPressed() acts on the number a press carries. Three flags record which grabs
 * succeeded, and both a repeated registration and isRegistered() work from them. When the start
 * and stop codes are equal, one key does both jobs and the stop key is not taken.
 */
#include "recorder/App/HotkeyController.h"

#include <optional>

#include "Groundwork/BRVLog.h"
#include "dispatch/Dispatch.h"
#include "hotkeys/GlobalHotKeys.h"
#include "recorder/App/InputSettingsKeys.h"
#include "recorder/App/RecordingWindow.h"
#include "settings/UserDefaults.h"

namespace brivaro::app {

namespace {

// A code of 0 cannot pick the key whose code is 0: 0 is what a missing
// setting reads as.
uint32_t keyCodeSetting(const brv::UserDefaults& settings, const char* key, uint32_t fallback) {
    const long long stored = settings.integerForKey(key);
    return stored == 0 ? fallback : static_cast<uint32_t>(stored);
}

}  // namespace

HotkeyController::HotkeyController(brv::UserDefaults& settings, RecordingWindow& recordingWindow,
                                   std::unique_ptr<brv::hotkeys::GlobalHotKeys> hotKeys)
    : startHotKeyCode_(keyCodeSetting(settings, inputkeys::kStartHotKeyCode, kDefaultStartHotKeyCode)),
      stopHotKeyCode_(keyCodeSetting(settings, inputkeys::kStopHotKeyCode, kDefaultStopHotKeyCode)),
      pauseHotKeyCode_(keyCodeSetting(settings, inputkeys::kPauseHotKeyCode, kDefaultPauseHotKeyCode)),
      recordingWindow_(recordingWindow),
      hotKeys_(std::move(hotKeys)) {}

HotkeyController::~HotkeyController() = default;

bool HotkeyController::grab(uint32_t keyCode, HotKeyIdentity identity) {
    // A key another program holds does not fire here; the hot keys layer
    // logs which one.
    brv::Error ignored;
    return hotKeys_->registerHotKey(brv::hotkeys::HotKey{keyCode, identity}, &ignored);
}

void HotkeyController::registerHotkeys() {
    BRV_CHECK_OWNER(brv::dispatch::mainQueue());
    groundwork::BRVLog("%s registering hotkeys", __func__);
    hotKeys_->setPressedHandler([this](uint32_t identity) { hotKeyPressed(identity); });
    // A flag stays false when its grab fails, so a further call tries only the keys not yet held.
    if (!startRegistered_) startRegistered_ = grab(startHotKeyCode_, kStartHotKey);
    // With equal codes the start key serves both.
    if (!stopRegistered_ && stopHotKeyCode_ != startHotKeyCode_) stopRegistered_ = grab(stopHotKeyCode_, kStopHotKey);
    if (!pauseRegistered_) pauseRegistered_ = grab(pauseHotKeyCode_, kPauseHotKey);
}

void HotkeyController::unregisterHotkeys() {
    BRV_CHECK_OWNER(brv::dispatch::mainQueue());
    groundwork::BRVLog("%s unregistering hotkeys", __func__);
    for (HotKeyIdentity identity : {kStartHotKey, kStopHotKey, kPauseHotKey}) hotKeys_->unregisterHotKey(identity);
    // Without this reset the next registerHotkeys() would take the keys for held and grab none.
    startRegistered_ = false;
    stopRegistered_ = false;
    pauseRegistered_ = false;
}

bool HotkeyController::isRegistered() const {
    BRV_CHECK_OWNER(brv::dispatch::mainQueue());
    // One failed grab makes this false, though the other keys stay held. Equal codes need no stop
    // flag: with 15 for both, the start and pause flags decide.
    return startRegistered_ && (stopRegistered_ || stopHotKeyCode_ == startHotKeyCode_) && pauseRegistered_;
}

void HotkeyController::hotKeyPressed(uint32_t identity) {
    BRV_CHECK_OWNER(brv::dispatch::mainQueue());
    if (!recordingWindow_.processHotkeys()) return;
    switch (identity) {
    case kPauseHotKey:
        // A pause press is dropped while the button is disabled, so the key obeys the same
        // condition as the button.
        if (recordingWindow_.pauseButtonEnabled()) recordingWindow_.pauseRecording();
        break;
    case kStopHotKey: recordingWindow_.stopRecordingWithError(std::nullopt); break;
    case kStartHotKey:
        // One key for both: it starts when idle and stops while recording.
        if (stopHotKeyCode_ == startHotKeyCode_) {
            recordingWindow_.startStopRecording();
        } else {
            recordingWindow_.startRecordingAfterCheckIfOkayToStartandShowAlerts();
        }
        break;
    default: break;
    }
}

}  // namespace brivaro::app
