#pragma once

// The video preset of the facade tests: pictures small enough
// that encoding stays cheap on a shared machine, for tests about the files'
// way rather than their quality.

#include "recorder/Recording/BRVRVideoQualitySettings.h"

namespace facadetest {

// 320x180 on one level.
inline BRVRVideoQualitySettings smallPreset(double framerate = 15.0) {
    BRVRVideoQualitySettings preset;
    preset.setIdentifier(BRVRVideoQualitySettings::StandardMotion);
    preset.setBitrate(300000);
    preset.setPixelCount(320 * 180);
    preset.setFramerate(framerate);
    preset.setMBRCount(1);
    preset.setMBRMinBitPerPixel(0.1);
    preset.setMBRMinPixelCountFactor(0.25);
    preset.setMBRMinLimitBitrate(150000);
    preset.setMBRMinLimitPixelCount(0);
    return preset;
}

}  // namespace facadetest
