#pragma once

// Settings the application controller reads besides the shared ones.

namespace brivaro::app::shellkeys {

// Absent or true: the recording hot keys are registered at start.
inline constexpr const char* kHotkeysEnabled = "HOTKEYS_ENABLED";
// The support site whose articles Help opens (https only).
inline constexpr const char* kSupportSiteUrl = "SupportSiteUrl";
inline constexpr const char* kDefaultSupportSiteUrl = "https://support.brivaro.com";
// A CA bundle trusted besides the system's (the demo's and the tests' server).
inline constexpr const char* kCABundlePath = "CABundlePath";

}  // namespace brivaro::app::shellkeys
