#pragma once

// The settings the Preferences window owns beside the shared ones of
// recorder/Services/SettingsKeys.h. Stored settings are read by these texts:
// never change one.

namespace brivaro::app::preferencekeys {

// 1 once the settings have the form of this version; 0 (absent) before it.
inline constexpr const char* kPreferenceVersion = "PreferenceVersion";
// The recording hot keys are registered.
inline constexpr const char* kHotkeysEnabled = "HOTKEYS_ENABLED";
// The quality preset of the primary and of the secondary video sources.
inline constexpr const char* kVideoQualityPrimaryDevice = "VideoQuality_PrimaryDevice";
inline constexpr const char* kVideoQualitySecondaryDevice = "VideoQuality_SecondaryDevice";
// The capture engine reads it: no preview of a screen capture.
inline constexpr const char* kScreenCapturePreviewWorkaroundEnabled = "ScreenCapturePreviewWorkaroundEnabled";
// The recording window's media configuration: the latest unless support says otherwise.
inline constexpr const char* kUseLatestMediaConfiguration = "UseLatestMediaConfiguration";

}  // namespace brivaro::app::preferencekeys
