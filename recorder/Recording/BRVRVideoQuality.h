#pragma once

#include <cstdint>
#include <vector>

#include "base/Error.h"
#include "recorder/Recording/BRVRVideoQualityLevel.h"

class BRVRVideoQualitySettings;

// The bitrate ladder of a video stream: level 0 is the full frame at the top
// bitrate; each further level has fewer pixels and a lower bitrate.
class BRVRVideoQuality {
public:
    BRVRVideoQuality() = delete;

    // Fills `levels` (emptied first) from the preset and the output size. Fails
    // when either pointer is null or the preset's PixelCount is not
    // width × height; the list is then left as it was.
    static bool calculateMBRQualityLevels(std::vector<BRVRVideoQualityLevel>* levels,
                                          const BRVRVideoQualitySettings* settings, int32_t width, int32_t height,
                                          brv::Error* error = nullptr);
};

// Appends the levels with pixelCount and bitrate set.
void ComputeMBRLevelsVersion3(std::vector<BRVRVideoQualityLevel>& levels, int32_t bitrate, int32_t minLimitBitrate,
                              int32_t pixelCount, int32_t minLimitPixelCount, int32_t levelCount, double minBitPerPixel,
                              double minPixelCountFactor, double framerate);
// Sets the level's width and height from its pixelCount and the output size.
void ComputeScaledDimensions(BRVRVideoQualityLevel& level, int32_t width, int32_t height);
// The square root of framerate / 30.
double BitrateScaleFromFramerate(double framerate);
// Rounds (halves away from zero), caps at `highest`, then raises to `lowest`.
int32_t RoundAndCap(int32_t lowest, int32_t highest, double value);
// Width toward zero to an even number, height toward zero to a multiple of 8.
void SnapResolution(int32_t& width, int32_t& height);
