/*
 * Works out the ladder of sizes and bitrates for one video stream. The public entry checks its
 * input and empties the list, has the ladder filled with pixel counts and bitrates, then turns
 * each pixel count into a width and height. The ladder is first tried with the wanted number of
 * levels and then with one fewer each time, until its bitrate steps are wide enough or only the
 * top level is left.
 */
#include "recorder/Recording/BRVRVideoQuality.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "recorder/Recording/BRVErrors.h"
#include "recorder/Recording/BRVRVideoQualitySettings.h"

namespace {

// The smallest step in bits per second between neighbouring levels that makes
// a ladder worth its extra encoder.
constexpr int32_t kMinimumStep = 150000;

// Conversion toward zero to 32 bits; out-of-range values stop at the ends
// instead of being undefined.
int32_t trunc32(double v) {
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

}  // namespace

// 30 frames give 1, 60 about 1.414 and 120 give 2: four times the frames ask for twice the
// bitrate.
double BitrateScaleFromFramerate(double framerate) { return std::sqrt(framerate / 30.0); }

int32_t RoundAndCap(int32_t lowest, int32_t highest, double value) {
    int32_t v = trunc32(std::round(value));
    if (v > highest) v = highest;
    if (v < lowest) v = lowest;
    return v;
}

void SnapResolution(int32_t& width, int32_t& height) {
    // Integer division drops the remainder: 853 × 479 becomes 852 × 472.
    width = width / 2 * 2;
    height = height / 8 * 8;
}

void ComputeMBRLevelsVersion3(std::vector<BRVRVideoQualityLevel>& levels, int32_t bitrate, int32_t minLimitBitrate,
                              int32_t pixelCount, int32_t minLimitPixelCount, int32_t levelCount, double minBitPerPixel,
                              double minPixelCountFactor, double framerate) {
    const int32_t P = pixelCount;
    // Very large frames at high frame rates may go smaller at the bottom.
    double f = minPixelCountFactor;
    // 1920 × 1080 has 2,073,600 pixels, so at 60 frames a factor of 0.25 becomes 0.125.
    if (P >= 1764000 && framerate >= 45.0 && f > 0.125) f *= 0.5;
    const int32_t Pfloor = std::max(minLimitPixelCount, trunc32(f * P));
    const double s = BitrateScaleFromFramerate(framerate);
    // A rate below 30 frames does not lower the floor, but a higher one raises it: 200,000 at 60
    // frames becomes 282,842.
    const int32_t Bfloor = trunc32(std::max(1.0, s) * minLimitBitrate);
    // Lifting the top to the floor keeps Bfloor <= Btop, which the RoundAndCap calls below rely
    // on.
    const int32_t Btop = std::max(bitrate, Bfloor);

    // The list may already hold levels; the indexes below count from here, so those are left
    // alone.
    const size_t base = levels.size();
    BRVRVideoQualityLevel top;
    top.setPixelCount(P);
    top.setBitrate(Btop);
    levels.push_back(top);
    if (levelCount < 2) return;

    const double q = static_cast<double>(P) / static_cast<double>(Pfloor);
    for (int32_t n = levelCount; n >= 2; --n) {
        // The root spreads the whole reduction evenly over n - 1 divisions. From 921,600 to
        // 230,400 pixels with n = 3, q is 4 and k is 2, so the middle level has 460,800.
        const double k = std::pow(q, 1.0 / (n - 1));
        for (int32_t i = 1; i < n; ++i) {
            BRVRVideoQualityLevel level;
            // Each level rounds from the one before it, so rounding carries down.
            level.setPixelCount(trunc32(std::round(levels.back().pixelCount() / k)));
            levels.push_back(level);
        }
        const int32_t Plow = levels.back().pixelCount();
        // The lowest level gets its bitrate from its pixels: 230,400 at 30 frames and 0.1 bits per
        // pixel give 691,200.
        const int32_t Blow = RoundAndCap(Bfloor, Btop, Plow * s * 30.0 * minBitPerPixel);
        if (Plow != P) {
            // The middle levels lie on a straight line between the lowest and the top. With a top
            // of 2,500,000 in the example above, 460,800 pixels are halfway and get 1,595,600. The
            // differences are taken in 64 bits so they cannot overflow.
            const double m = static_cast<double>(static_cast<int64_t>(Btop) - Blow) /
                             static_cast<double>(static_cast<int64_t>(P) - Plow);
            for (int32_t i = 1; i < n - 1; ++i) {
                BRVRVideoQualityLevel& level = levels[base + i];
                level.setBitrate(RoundAndCap(Bfloor, Btop, (level.pixelCount() - Plow) * m + Blow));
            }
        }
        // Without a size reduction the middle levels keep 0 and the candidate
        // fails the step test below unless it has only two levels.
        levels.back().setBitrate(Blow);

        // Only the first and the last step are tested; with two levels they are the same one.
        const int64_t firstStep = static_cast<int64_t>(levels[base].bitrate()) - levels[base + 1].bitrate();
        const int64_t lastStep = static_cast<int64_t>(levels[base + n - 2].bitrate()) - levels[base + n - 1].bitrate();
        if (firstStep >= kMinimumStep && lastStep >= kMinimumStep) return;
        // Drops the failed candidate but keeps the top level, from which the next, shorter one
        // starts. After n = 2 fails, the top stays alone.
        levels.resize(base + 1);
    }
}

void ComputeScaledDimensions(BRVRVideoQualityLevel& level, int32_t width, int32_t height) {
    // One factor scales both sides, which keeps the shape of the picture. 460,800 pixels from 1280
    // × 720 give 905 × 509, snapped to 904 × 504; the level's pixel count keeps the unsnapped
    // value.
    const double a = std::sqrt(level.pixelCount() / (static_cast<double>(width) * static_cast<double>(height)));
    int32_t w = trunc32(std::floor(width * a));
    int32_t h = trunc32(std::floor(height * a));
    SnapResolution(w, h);
    level.setWidth(w);
    level.setHeight(h);
}

bool BRVRVideoQuality::calculateMBRQualityLevels(std::vector<BRVRVideoQualityLevel>* levels,
                                                 const BRVRVideoQualitySettings* settings, int32_t width,
                                                 int32_t height, brv::Error* error) {
    // The checks form one chain, so the settings are read only once both pointers are known not to
    // be null, and the failures share the logging and the error assignment at the end.
    brv::Error failure;
    if (!levels) {
        failure = BRVErrors::errorWithCode(BRVRErrorValueIsNil, "levels");
    } else if (!settings) {
        failure = BRVErrors::errorWithCode(BRVRErrorValueIsNil, "settings");
    } else if (settings->PixelCount() != static_cast<int32_t>(static_cast<int64_t>(width) * height)) {
        failure = BRVErrors::errorWithCode(BRVRErrorFalse, "settings.PixelCount == width * height");
    } else {
        levels->clear();
        ComputeMBRLevelsVersion3(*levels, settings->Bitrate(), settings->MBRMinLimitBitrate(), settings->PixelCount(),
                                 settings->MBRMinLimitPixelCount(), settings->MBRCount(), settings->MBRMinBitPerPixel(),
                                 settings->MBRMinPixelCountFactor(), settings->Framerate());
        for (auto& level : *levels) ComputeScaledDimensions(level, width, height);
        return true;
    }
    BRVR_LOG_ERROR_OBJECT(failure);
    brv::assignError(error, failure);
    return false;
}
