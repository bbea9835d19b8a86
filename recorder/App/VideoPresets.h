#pragma once

#include <optional>
#include <string>

#include "recorder/Recording/BRVRVideoQualitySettings.h"

namespace brivaro::app {

// 320x180 at 15 fps on one level: pictures small enough that encoding stays
// cheap on a shared machine, for a recording made to show or test the files'
// way rather than their quality (the road, the demo).
inline constexpr const char* kSmallVideoPreset = "small";

// The preset of that name for a primary or secondary stream: "small", or one
// of the engine's catalogue identifiers (with the settings' overrides for the
// stream's kind). Nothing for any other name.
std::optional<BRVRVideoQualitySettings> videoPresetNamed(const std::string& name, bool primary);

}  // namespace brivaro::app
