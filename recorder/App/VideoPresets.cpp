/*
 * Turns a preset name into video settings: the small preset is built here and tested first, and
 * any other name is looked up in the engine's table for the stream's kind.
 */
#include "recorder/App/VideoPresets.h"

namespace brivaro::app {
namespace {

BRVRVideoQualitySettings smallPreset() {
    BRVRVideoQualitySettings preset;
    preset.setIdentifier(BRVRVideoQualitySettings::StandardMotion);
    // Spread over 320 * 180 = 57600 pixels at 15 fps, this is about 0.35 bits per pixel.
    preset.setBitrate(300000);
    preset.setPixelCount(320 * 180);
    preset.setFramerate(15.0);
    preset.setMBRCount(1);
    preset.setMBRMinBitPerPixel(0.1);
    preset.setMBRMinPixelCountFactor(0.25);
    preset.setMBRMinLimitBitrate(150000);
    preset.setMBRMinLimitPixelCount(0);
    return preset;
}

}  // namespace

std::optional<BRVRVideoQualitySettings> videoPresetNamed(const std::string& name, bool primary) {
    if (name == kSmallVideoPreset) return smallPreset();
    const auto table = BRVRVideoQualitySettings::videoQualitySettingsForIdentifier(
        name, primary ? BRVRVideoQualityDeviceTypePrimary : BRVRVideoQualityDeviceTypeSecondary);
    if (!table) return std::nullopt;
    // Returns a copy, so a caller's changes don't reach the engine's entry.
    return *table;
}

}  // namespace brivaro::app
