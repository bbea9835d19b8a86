#pragma once

#include <cstdint>
#include <memory>

#include "recorder/App/HotkeyRegistration.h"

namespace brv {
class UserDefaults;
}

namespace brv::hotkeys {
class GlobalHotKeys;
}

namespace brivaro::app {

class RecordingWindow;

// The recording's three system-wide keys (Ctrl+Alt with R, S and P unless
// the settings name others): each press drives the recording window, and
// only while that window lets hot keys act. Main queue only.
class HotkeyController final : public HotkeyRegistration {
public:
    // The number each key's presses are known by.
    enum HotKeyIdentity : uint32_t { kStartHotKey = 1, kStopHotKey = 2, kPauseHotKey = 3 };
    // The key codes taken when a setting is missing or 0: R, S and P.
    static constexpr uint32_t kDefaultStartHotKeyCode = 15;
    static constexpr uint32_t kDefaultStopHotKeyCode = 1;
    static constexpr uint32_t kDefaultPauseHotKeyCode = 35;

    // Reads the three key codes once: a setting changed later counts from
    // the next launch.
    HotkeyController(brv::UserDefaults& settings, RecordingWindow& recordingWindow,
                     std::unique_ptr<brv::hotkeys::GlobalHotKeys> hotKeys);
    ~HotkeyController() override;
    HotkeyController(const HotkeyController&) = delete;
    HotkeyController& operator=(const HotkeyController&) = delete;

    void registerHotkeys() override;
    void unregisterHotkeys() override;
    bool isRegistered() const override;

    uint32_t startHotKeyCode() const { return startHotKeyCode_; }
    uint32_t stopHotKeyCode() const { return stopHotKeyCode_; }
    uint32_t pauseHotKeyCode() const { return pauseHotKeyCode_; }

private:
    bool grab(uint32_t keyCode, HotKeyIdentity identity);
    void hotKeyPressed(uint32_t identity);

    uint32_t startHotKeyCode_;
    uint32_t stopHotKeyCode_;
    uint32_t pauseHotKeyCode_;
    RecordingWindow& recordingWindow_;
    std::unique_ptr<brv::hotkeys::GlobalHotKeys> hotKeys_;
    // Which keys this controller holds now.
    bool startRegistered_ = false;
    bool stopRegistered_ = false;
    bool pauseRegistered_ = false;
};

}  // namespace brivaro::app
