#pragma once

#include <string>

#include "recorder/Recording/BRVRSampleChecker.h"

// Rejects video frames whose pixels all have nearly the same colour: the
// darkest and the brightest colour of the frame (each channel's minimum and
// maximum) lie less than 30 apart in the Lab colour space. With the setting
// shouldRedAlertOnMonochromeVideoFrame off frames are not examined and pass.
class BRVRVideoSampleChecker final : public BRVRSampleChecker {
public:
    struct Lab {
        double L = 0, a = 0, b = 0;
        std::string description() const;
    };

    bool checkSample(const brv::media::SampleBufferPtr& sample, brv::Error* error) override;

    // The Lab colour of an 8-bit device RGB colour (white point 0.95, 1.0, 1.09).
    static Lab labFromRGB(uint8_t r, uint8_t g, uint8_t b);
    static double colorDifference(const Lab& max, const Lab& min);

    const Lab& maxColor() const { return maxColor_; }
    const Lab& minColor() const { return minColor_; }

private:
    // True when the frame varies by at least `variation`, or cannot be
    // examined.
    bool imageHasBrightnessVariation(const brv::media::PixelBuffer& pixels, double variation);

    Lab maxColor_;
    Lab minColor_;
};
