#pragma once

// Settings the application controller reads besides the shared ones.

namespace brivaro::app::shellkeys {

// The support site whose articles Help opens (https only).
inline constexpr const char* kSupportSiteUrl = "SupportSiteUrl";
inline constexpr const char* kDefaultSupportSiteUrl = "https://support.brivaro.com";
// A CA bundle trusted besides the system's (the demo's and the tests' server).
inline constexpr const char* kCABundlePath = "CABundlePath";

}  // namespace brivaro::app::shellkeys
