#pragma once

// The settings the hot keys and the privacy consent checks read. Stored
// settings are read by these texts: never change one.

namespace brivaro::app::inputkeys {

// Key codes of the recording hot keys (Ctrl+Alt with the key); missing or 0
// takes the default key.
inline constexpr const char* kStartHotKeyCode = "StartHotKeyCode";
inline constexpr const char* kStopHotKeyCode = "StopHotKeyCode";
inline constexpr const char* kPauseHotKeyCode = "PauseHotKeyCode";
// Screen recording counts as permitted without looking at the windows.
inline constexpr const char* kSkipTestScreenRecordingConsent = "SkipTestScreenRecordingConsent";

}  // namespace brivaro::app::inputkeys
