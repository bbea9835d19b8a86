/*
 * Runs the camera format choice over small format lists and checks the winner, its frame duration
 * and the output size. A choice takes an ordered subtype preference, a pixel budget, a target rate
 * and a height limit. When no format meets the budget and the rate, later scans relax the rate,
 * then the size, then both. The scan number in the result tells how far the search went, and from
 * 3 on the picture is scaled down.
 */
#include <gtest/gtest.h>

#include "capture/SyntheticDeviceProvider.h"
#include "recorder/Recording/BRVRCameraFormatSelection.h"
#include "tests/Groundwork/support/LogCapture.h"

namespace {

using brv::capture::CaptureFormat;
using brv::capture::FrameRateRange;
using brv::capture::VideoSubtype;
using brv::media::MediaTime;

// The default range of 1 to 30 fps admits the 30 fps target, so a case that gives no ranges is
// decided by subtype and size alone.
CaptureFormat fmt(VideoSubtype s, int w, int h, std::vector<FrameRateRange> ranges = {FrameRateRange::between(1, 30)}) {
    return CaptureFormat::video(s, w, h, std::move(ranges));
}

// The target, 1/30 s in a 10 MHz timescale, is a little shorter than the
// range's 1/30 s: the fastest rate not faster than the target is 30 fps.
const MediaTime kThirtieth = MediaTime::make(1, 30);

TEST(BRVRCameraFormatSelectionTest, ChoosesAlongThePreferenceAndTheFallbacks) {
    const auto nv12_1080 = fmt(VideoSubtype::NV12, 1920, 1080);
    const auto nv12_720 = fmt(VideoSubtype::NV12, 1280, 720);
    const auto mjpeg_480 = fmt(VideoSubtype::MJPEG, 640, 480);
    const auto only60 = fmt(VideoSubtype::NV12, 1280, 720, {FrameRateRange::fixed(60), FrameRateRange::fixed(120)});
    const auto at15 = fmt(VideoSubtype::NV12, 1280, 720, {FrameRateRange::fixed(15)});
    struct Case {
        const char* name;
        std::vector<CaptureFormat> formats;
        int32_t pixelCount;
        int32_t maxHeight;
        // The expected winner, or nullopt when nothing may be chosen; the fields after it are then
        // not read, because the loop moves on.
        std::optional<CaptureFormat> format;
        MediaTime duration;
        // 1 means size and rate both fit, 2 that the rate was relaxed, 3 the size, 4 both.
        int scan;
        int width, height;
    };
    // A budget of 921,600 is exactly 1280 × 720, so that size still fits. With 414,720 it does
    // not, and scaling by the square root of 414,720 / 921,600, about 0.671, gives 858x482. The
    // budget is not a hard ceiling after scaling: 422 × 238 is 100,436 against 100,000. A height
    // of 1080 passes the limit of 1088 but not 1000, and no fallback lifts that limit.
    const Case cases[] = {
        {"fits at the rate", {nv12_1080, nv12_720}, 921'600, 1088, nv12_720, kThirtieth, 1, 1280, 720},
        {"all too large: the smallest, scaled",
         {nv12_1080, nv12_720},
         414'720,
         1088,
         nv12_720,
         kThirtieth,
         3,
         858,
         482},
        {"an earlier subtype beats a better fit",
         {nv12_720, mjpeg_480},
         921'600,
         1088,
         mjpeg_480,
         kThirtieth,
         1,
         640,
         480},
        {"taller than MaxHeight never", {nv12_1080}, 414'720, 1000, std::nullopt, {}, 0, 0, 0},
        {"of two equal ones the later", {nv12_720, at15}, 921'600, 1088, at15, MediaTime::make(1, 15), 1, 1280, 720},
        {"only faster than the target: rate relaxed, slowest offered",
         {only60},
         921'600,
         1088,
         only60,
         MediaTime::make(1, 60),
         2,
         1280,
         720},
        {"both relaxed", {only60}, 100'000, 1088, only60, MediaTime::make(1, 60), 4, 422, 238},
    };
    const auto preference = BRVRCameraFormatSelection::videoSubtypePreference(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto choice =
            BRVRCameraFormatSelection::choose(c.formats, preference, c.pixelCount, 30.0, c.maxHeight, "cam");
        // A mismatch ends the whole test, later cases included, because the checks below
        // dereference both optionals.
        ASSERT_EQ(choice.has_value(), c.format.has_value());
        if (!choice) continue;
        EXPECT_TRUE(choice->format == *c.format) << choice->format.description();
        EXPECT_EQ(choice->frameDuration, c.duration) << choice->frameDuration.description();
        EXPECT_EQ(choice->scan, c.scan);
        EXPECT_EQ(choice->outputWidth, c.width);
        EXPECT_EQ(choice->outputHeight, c.height);
        EXPECT_EQ(choice->resized, c.scan >= 3);
    }
}

TEST(BRVRCameraFormatSelectionTest, TheSyntheticCameraOf1280x720OnlyIsScaledTo858x482AndLogsTheResizer) {
    brv::ManualClock clock;
    brv::capture::SyntheticDeviceProvider provider(clock);
    const auto camera = provider.device(brv::capture::SyntheticDeviceProvider::k720pCameraID);
    brv::test::LogCapture log;
    const auto choice = BRVRCameraFormatSelection::choose(
        camera->formats(), BRVRCameraFormatSelection::videoSubtypePreference(true), 414'720, 30.0, 1088, "Cam");
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->outputWidth * choice->outputHeight, 413'556);
    EXPECT_EQ(log.count("Resizer is inserted:\n  (1280, 720) => (858, 482)"), 1u) << log.all();
    // Dropping the rate condition cannot help here, since 1280x720 is over 414,720 pixels at any
    // rate; the search has to go on to the scan that scales.
    EXPECT_EQ(log.count("No format satisfies pixel count & framerate constraint. Trying fallback ignoring "
                        "framerate.: device: Cam"),
              1u);
    EXPECT_EQ(log.count(" 01: '420v' 1280x720, { 1-30 fps }"), 1u) << "the formats are listed once";
}

// The same list yields a format under one preference and none under the other: the fallbacks relax
// rate and size, but do not admit a subtype that the preference lacks.
TEST(BRVRCameraFormatSelectionTest, TheAlternativeListLeavesMotionJpegOut) {
    const std::vector<CaptureFormat> formats = {fmt(VideoSubtype::MJPEG, 640, 480)};
    EXPECT_TRUE(BRVRCameraFormatSelection::selectFormat(
        formats, BRVRCameraFormatSelection::videoSubtypePreference(false), 921'600, 30, 1088, false, false));
    EXPECT_FALSE(BRVRCameraFormatSelection::choose(formats, BRVRCameraFormatSelection::videoSubtypePreference(true),
                                                   921'600, 30, 1088, "cam"));
}

TEST(BRVRCameraFormatSelectionTest, TwentyFramesASecondOrFasterTakeThe720Preset) {
    // The limit itself counts as fast enough: 1/20 s is 0.05 s and takes the larger preset, while
    // 1/19 s, about 0.053 s, falls to the low one, as does an invalid time.
    EXPECT_STREQ(BRVRCameraFormatSelection::sessionPresetForFrameDuration(MediaTime::make(1, 20)),
                 "AVCaptureSessionPreset1280x720");
    EXPECT_STREQ(BRVRCameraFormatSelection::sessionPresetForFrameDuration(MediaTime::make(1, 19)),
                 "AVCaptureSessionPresetLow");
    EXPECT_STREQ(BRVRCameraFormatSelection::sessionPresetForFrameDuration(MediaTime::invalid()),
                 "AVCaptureSessionPresetLow");
}

}  // namespace
