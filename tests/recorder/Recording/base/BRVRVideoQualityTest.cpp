/*
 * Checks how a preset and an output size become a ladder of encoder levels, from the full size and
 * bitrate down to the smallest worthwhile one. The calculation validates its arguments first, then
 * empties the caller's list and fills it from the top level downwards. Size, bitrate and level
 * count all have lower limits, so a ladder may hold fewer levels than the settings allow. Expected
 * values are written out as numbers so that a change in rounding or snapping shows up.
 */
#include "recorder/Recording/BRVRVideoQuality.h"

#include <gtest/gtest.h>

#include "recorder/Recording/BRVRVideoQualitySettings.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/recorder/Recording/base/PresetFixture.h"

namespace {

// pixelCount is the target the level was computed for and can differ from width * height: 904x504
// is 455,616 pixels for a target of 460,800.
struct Expected {
    int32_t width, height, bitrate, pixelCount;
};

void expectLadder(const std::vector<BRVRVideoQualityLevel>& levels, const std::vector<Expected>& expected,
                  const std::string& label) {
    // A size mismatch returns from this helper at once, which keeps levels[i] below within bounds.
    // The calling test carries on.
    ASSERT_EQ(levels.size(), expected.size()) << label;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(levels[i].width(), expected[i].width) << label << " level " << i;
        EXPECT_EQ(levels[i].height(), expected[i].height) << label << " level " << i;
        EXPECT_EQ(levels[i].bitrate(), expected[i].bitrate) << label << " level " << i;
        EXPECT_EQ(levels[i].pixelCount(), expected[i].pixelCount) << label << " level " << i;
    }
}

// The pixel count is derived from width and height, and the ladder calculation has to be given a
// size with the same product. A minPixelCountFactor of 1.0 means the levels may not shrink.
BRVRVideoQualitySettings settings(int32_t bitrate, int32_t width, int32_t height, double framerate, int32_t count,
                                  double minPixelCountFactor = 0.25) {
    BRVRVideoQualitySettings s;
    s.setBitrate(bitrate);
    s.setPixelCount(width * height);
    s.setFramerate(framerate);
    s.setMBRCount(count);
    s.setMBRMinBitPerPixel(0.047);
    s.setMBRMinPixelCountFactor(minPixelCountFactor);
    s.setMBRMinLimitBitrate(200000);
    s.setMBRMinLimitPixelCount(76800);
    return s;
}

using BRVRVideoQualityPresetTest = PresetFixture;

// The HighMotion preset at its own size: three levels on a machine with more
// than four cores, two on one with four or fewer.
TEST_F(BRVRVideoQualityPresetTest, HighMotionLadderDependsOnTheCoreCount) {
    struct Case {
        long cores;
        std::vector<Expected> ladder;
    };
    // The smallest level has a quarter of the pixels, 230,400, and 230,400 * 30 * 0.047 = 324,864
    // bit/s. With three levels the middle one has half the pixels: 1280x720 scaled by the square
    // root of 0.5 is about 905x509, which snaps to 904x504.
    const Case cases[] = {
        {8, {{1280, 720, 1500000, 921600}, {904, 504, 716576, 460800}, {640, 360, 324864, 230400}}},
        {4, {{1280, 720, 1500000, 921600}, {640, 360, 324864, 230400}}},
    };
    for (const auto& c : cases) {
        setCores(c.cores);
        // The level count is stored in the table record, so the new core count has no effect
        // without this reset.
        BRVRVideoQualitySettings::resetTablesForTesting();
        auto preset = BRVRVideoQualitySettings::videoQualitySettingsForIdentifier(BRVRVideoQualitySettings::HighMotion,
                                                                                  BRVRVideoQualityDeviceTypePrimary);
        ASSERT_TRUE(preset);
        std::vector<BRVRVideoQualityLevel> levels;
        brv::Error error;
        ASSERT_TRUE(BRVRVideoQuality::calculateMBRQualityLevels(&levels, preset.get(), 1280, 720, &error))
            << error.message();
        expectLadder(levels, c.ladder, std::to_string(c.cores) + " cores");
    }
}

TEST(BRVRVideoQuality, LaddersOfTheEdgeCases) {
    struct Case {
        const char* label;
        BRVRVideoQualitySettings settings;
        int32_t width, height;
        std::vector<Expected> ladder;
    };
    // Lowest bitrates follow pixels * 30 * 0.047 with a floor of 200,000. For 720x576 unshrunk
    // that is 584,755: too close to 600,000 to add a level, but far enough below 1,500,000.
    // StandardMotion's quarter size would need 146,188 and is raised to 200,000, leaving room for
    // two levels where three were allowed.
    const std::vector<Case> cases = {
        {"one level allowed", settings(1500000, 1280, 720, 30, 1), 1280, 720, {{1280, 720, 1500000, 921600}}},
        {"no level count", settings(1500000, 1280, 720, 30, 0), 1280, 720, {{1280, 720, 1500000, 921600}}},
        {"bitrate below the floor is raised",
         settings(150000, 1280, 720, 30, 3),
         1280,
         720,
         {{1280, 720, 200000, 921600}}},
        {"top too low for a second level",
         settings(250000, 1280, 720, 30, 3),
         1280,
         720,
         {{1280, 720, 250000, 921600}}},
        {"no size reduction, small step",
         settings(600000, 720, 576, 30, 3, 1.0),
         720,
         576,
         {{720, 576, 600000, 414720}}},
        {"no size reduction, large step",
         settings(1500000, 720, 576, 30, 3, 1.0),
         720,
         576,
         {{720, 576, 1500000, 414720}, {720, 576, 584755, 414720}}},
        {"StandardMotion falls back to two levels",
         settings(600000, 720, 576, 30, 3),
         720,
         576,
         {{720, 576, 600000, 414720}, {360, 288, 200000, 103680}}},
    };
    for (const auto& c : cases) {
        // Two stale entries are there on purpose: a call that appended without clearing would fail
        // the size check.
        std::vector<BRVRVideoQualityLevel> levels(2);  // emptied first
        ASSERT_TRUE(BRVRVideoQuality::calculateMBRQualityLevels(&levels, &c.settings, c.width, c.height)) << c.label;
        expectLadder(levels, c.ladder, c.label);
    }
}

// 320x180 has 57,600 pixels, below the minimum of 76,800. A quarter of it is raised to that
// minimum, so the lowest level ends up larger than the top one.
TEST(BRVRVideoQuality, OutputBelowThePixelFloorGrowsDownTheLadder) {
    auto s = settings(600000, 320, 180, 30, 3);
    std::vector<BRVRVideoQualityLevel> levels;
    ASSERT_TRUE(BRVRVideoQuality::calculateMBRQualityLevels(&levels, &s, 320, 180));
    ASSERT_GE(levels.size(), 2u);
    EXPECT_EQ(levels[0].width(), 320);
    // 180 is not a multiple of eight and snaps down to 176, while pixelCount keeps the unsnapped
    // 57,600.
    EXPECT_EQ(levels[0].height(), 176);
    EXPECT_EQ(levels[0].pixelCount(), 57600);
    EXPECT_EQ(levels.back().pixelCount(), 76800);
    EXPECT_GT(levels.back().width() * levels.back().height(), 57600);
}

TEST(BRVRVideoQuality, FullSizeIsSnappedToEvenWidthAndHeightOfEight) {
    auto s = settings(1500000, 1440, 900, 30, 1);
    std::vector<BRVRVideoQualityLevel> levels;
    ASSERT_TRUE(BRVRVideoQuality::calculateMBRQualityLevels(&levels, &s, 1440, 900));
    EXPECT_EQ(levels[0].width(), 1440);
    // 900 snaps down to 896, which is 112 * 8; 1440 is already even.
    EXPECT_EQ(levels[0].height(), 896);
    EXPECT_EQ(levels[0].pixelCount(), 1440 * 900);  // the target, not the snapped size
}

TEST(BRVRVideoQuality, BadArgumentsFailAndLeaveTheListAlone) {
    brv::test::LogCapture capture;
    auto s = settings(1500000, 1280, 720, 30, 3);
    std::vector<BRVRVideoQualityLevel> levels(1);
    // A marker value: if a failing call cleared or refilled the list, the 7 would be gone.
    levels[0].setBitrate(7);
    struct Case {
        std::vector<BRVRVideoQualityLevel>* levels;
        const BRVRVideoQualitySettings* settings;
        int32_t width;
        long code;
        const char* text;
    };
    // The third case passes 1920 x 720, which does not match the 921,600 pixels in the settings.
    // Null arguments give -4, a failed condition -2.
    const Case cases[] = {
        {nullptr, &s, 1280, -4, "Value is Nil: levels"},
        {&levels, nullptr, 1280, -4, "Value is Nil: settings"},
        {&levels, &s, 1920, -2,
         "False. Detail error information is not avilable. settings.PixelCount == width * height"},
    };
    for (const auto& c : cases) {
        brv::Error error;
        EXPECT_FALSE(BRVRVideoQuality::calculateMBRQualityLevels(c.levels, c.settings, c.width, 720, &error));
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.localizedDescription(), c.text);
        ASSERT_EQ(levels.size(), 1u);
        EXPECT_EQ(levels[0].bitrate(), 7);
    }
    // Exactly one log line per failing call, so an error is not logged again on its way out.
    EXPECT_EQ(capture.lines().size(), 3u);  // each failure logged where it arose
}

TEST(BRVRVideoQuality, ArithmeticHelpers) {
    // Halves round away from zero in both directions, and the limits are applied to the rounded
    // value.
    EXPECT_EQ(RoundAndCap(0, 100, 49.5), 50);
    EXPECT_EQ(RoundAndCap(-100, 100, -49.5), -50);
    EXPECT_EQ(RoundAndCap(0, 100, 150.0), 100);
    EXPECT_EQ(RoundAndCap(200, 100, 150.0), 200);  // the lowest wins when the limits cross
    EXPECT_DOUBLE_EQ(BitrateScaleFromFramerate(30.0), 1.0);
    // The scale is the square root of the framerate over 30: 120 / 30 = 4, whose root is 2.
    EXPECT_DOUBLE_EQ(BitrateScaleFromFramerate(120.0), 2.0);
    // Both are changed in place and only downwards: the width to an even number, the height to a
    // multiple of eight (63 * 8 = 504).
    int32_t w = 905, h = 509;
    SnapResolution(w, h);
    EXPECT_EQ(w, 904);
    EXPECT_EQ(h, 504);
}

}  // namespace
