/*
 * Checks the two detectors for dead input: silent audio and video frames of nearly one colour. The
 * audio check looks for a single non-zero byte, while the video check converts pixels to Lab and
 * compares the extremes found inside a window that leaves out the edge. Both return a verdict and
 * put a distinct code in the error. The video tests use the settings fixture because a stored
 * setting can switch that check off.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "recorder/Recording/BRVRAudioSampleChecker.h"
#include "recorder/Recording/BRVRVideoSampleChecker.h"
#include "tests/recorder/Recording/encoders/EngineSettingsFixture.h"

namespace {

using brv::media::FormatDescription;
using brv::media::MediaTime;
using brv::media::PixelBuffer;
using brv::media::PixelFormat;
using brv::media::SampleBuffer;
using brv::media::SampleBufferPtr;

SampleBufferPtr pcm(std::vector<uint8_t> bytes) {
    static const auto format = FormatDescription::pcmS16Interleaved(44100, 2);
    return SampleBuffer::makePCM(format, MediaTime::make(0, 44100), std::move(bytes));
}

TEST(BRVRAudioSampleCheckerTest, OnlyBuffersWithoutANonZeroBytePassNot) {
    std::vector<uint8_t> lastByte(4096, 0);
    // The only non-zero byte is the last one, so a scan that stops short of the end would call
    // this buffer silent.
    lastByte.back() = 1;
    struct Case {
        const char* name;
        SampleBufferPtr sample;
        bool passes;
        long code;
    };
    // An empty buffer counts as silent and shares its code, while a missing sample has a code of
    // its own.
    const Case cases[] = {
        {"one non-zero byte at the end", pcm(lastByte), true, 0},
        {"all zero", pcm(std::vector<uint8_t>(4096, 0)), false, -22002},
        {"empty", pcm({}), false, -22002},
        {"no sample", nullptr, false, -5},
    };
    BRVRAudioSampleChecker checker;
    for (const auto& c : cases) {
        // A new error for each case, so a code of 0 means that this call reported nothing.
        brv::Error error;
        EXPECT_EQ(checker.checkSample(c.sample, &error), c.passes) << c.name;
        EXPECT_EQ(error.code(), c.code) << c.name;
    }
}

// A BGRA frame of one colour with some pixels painted.
SampleBufferPtr frame(uint32_t background, std::vector<std::tuple<int, int, uint32_t>> dots = {}) {
    auto pixels = PixelBuffer::create(PixelFormat::BGRA, 16, 12);
    // The pixels are written through the raw frame first; the buffer is handed over to the sample
    // at the end.
    AVFrame* f = pixels->mutableFrame();
    // Rows are found through linesize, because a row may be padded beyond its 16 × 4 = 64 bytes.
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 16; ++x) std::memcpy(f->data[0] + y * f->linesize[0] + 4 * x, &background, 4);
    for (const auto& [x, y, color] : dots) std::memcpy(f->data[0] + y * f->linesize[0] + 4 * x, &color, 4);
    brv::media::SampleTiming timing;
    timing.presentationTime = MediaTime::make(0, 30);
    timing.duration = MediaTime::make(1, 30);
    return SampleBuffer::makeVideo(FormatDescription::rawVideo(PixelFormat::BGRA, 16, 12), timing, std::move(pixels));
}

// On a little-endian machine these words lie in memory as B, G, R, A. The two greys differ by 8
// levels of 255 per channel, which must still count as one colour.
constexpr uint32_t kBlack = 0xFF000000, kWhite = 0xFFFFFFFF, kGrey = 0xFF808080, kGreyish = 0xFF888888;

class BRVRVideoSampleCheckerTest : public brv::test::EngineSettingsFixture {};

TEST_F(BRVRVideoSampleCheckerTest, AFrameOfNearlyOneColourFailsAndAFrameWithWhiteAndBlackPasses) {
    struct Case {
        const char* name;
        SampleBufferPtr sample;
        bool passes;
    };
    // The dots at (3, 3) and (9, 7) lie inside the window, the one at (0, 0) outside it. That last
    // frame therefore fails although it does contain white.
    const Case cases[] = {
        {"one colour", frame(kGrey), false},
        {"two close greys", frame(kGrey, {{5, 5, kGreyish}}), false},
        {"a white and a black pixel inside the window", frame(kGrey, {{3, 3, kWhite}, {9, 7, kBlack}}), true},
        {"a white pixel on the edge the window leaves out", frame(kGrey, {{0, 0, kWhite}}), false},
    };
    BRVRVideoSampleChecker checker;
    for (const auto& c : cases) {
        brv::Error error;
        EXPECT_EQ(checker.checkSample(c.sample, &error), c.passes) << c.name;
        EXPECT_EQ(error.code(), c.passes ? 0 : -22003) << c.name;
    }
    brv::Error error;
    // Pure black is 0 in all three Lab components, which makes the numbers in the message exact.
    ASSERT_FALSE(checker.checkSample(frame(kBlack), &error));
    EXPECT_EQ(
        error.localizedDescription(),
        "All of the pixels in this video frame have same color. (min=Lab(0.0, 0.0, 0.0), max=Lab(0.0, 0.0, 0.0))");
}

// A grey 16x12 frame in one of the packed layouts cameras deliver, with
// bright pixels at the given places (grey chroma throughout).
SampleBufferPtr packedFrame(PixelFormat format, uint8_t grey, std::vector<std::tuple<int, int, uint8_t>> dots) {
    auto pixels = PixelBuffer::create(format, 16, 12);
    AVFrame* f = pixels->mutableFrame();
    // Writes one pixel. In the 4:2:2 layouts two neighbours share four bytes: for x = 3 the pair
    // starts at byte 4, so YUYV has luma at 6 and chroma at 5 and 7, UYVY luma at 7 and chroma at
    // 4 and 6. Chroma of 128 is neutral, so brightness alone varies.
    auto put = [&](int x, int y, uint8_t luma) {
        uint8_t* row = f->data[0] + y * f->linesize[0];
        switch (format) {
        case PixelFormat::RGB24: std::memset(row + 3 * x, luma, 3); break;
        case PixelFormat::YUYV422:
            row[2 * x] = luma;  // Y0 Cb Y1 Cr
            row[(x / 2) * 4 + 1] = row[(x / 2) * 4 + 3] = 128;
            break;
        default:
            row[2 * x + 1] = luma;  // Cb Y0 Cr Y1
            row[(x / 2) * 4] = row[(x / 2) * 4 + 2] = 128;
            break;
        }
    };
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 16; ++x) put(x, y, grey);
    // Painted after the grey fill, which would otherwise cover the dots.
    for (const auto& [x, y, luma] : dots) put(x, y, luma);
    brv::media::SampleTiming timing;
    timing.presentationTime = MediaTime::make(0, 30);
    timing.duration = MediaTime::make(1, 30);
    return SampleBuffer::makeVideo(FormatDescription::rawVideo(format, 16, 12), timing, std::move(pixels));
}

TEST_F(BRVRVideoSampleCheckerTest, PackedCameraLayoutsAreReadPixelByPixel) {
    BRVRVideoSampleChecker checker;
    // One set of numbers serves all three layouts: 235 and 16 are white and black in video-range
    // luma, and as RGB levels they are still far apart. The grey of 126 lies about midway.
    for (const PixelFormat format : {PixelFormat::YUYV422, PixelFormat::UYVY422, PixelFormat::RGB24}) {
        const int f = static_cast<int>(format);
        brv::Error error;
        EXPECT_FALSE(checker.checkSample(packedFrame(format, 126, {}), &error)) << f;
        EXPECT_EQ(error.code(), -22003) << f;
        // Odd columns: the second pixel of a 4:2:2 pair.
        error = {};
        // A reader that took one luma value per pair would skip columns 3 and 9 and see plain
        // grey. The error was cleared first, so the -22003 from the grey frame cannot linger.
        EXPECT_TRUE(checker.checkSample(packedFrame(format, 126, {{3, 3, 235}, {9, 7, 16}}), &error)) << f;
        EXPECT_EQ(error.code(), 0) << f;
    }
}

TEST_F(BRVRVideoSampleCheckerTest, WhiteAndBlackLieAboutAHundredApart) {
    // Lab lightness runs from 0 for black to 100 for white and both have almost no colour
    // component, so the distance is practically the lightness difference.
    const double d = BRVRVideoSampleChecker::colorDifference(BRVRVideoSampleChecker::labFromRGB(255, 255, 255),
                                                             BRVRVideoSampleChecker::labFromRGB(0, 0, 0));
    EXPECT_NEAR(d, 100.0, 1.0);
}

TEST_F(BRVRVideoSampleCheckerTest, WithTheRedAlertSettingOffEveryFramePasses) {
    // Stored before the checker is built, so the test holds whether the setting is read at
    // construction or at each check. The grey frame used below is one that fails with the check
    // on.
    storeSetting("shouldRedAlertOnMonochromeVideoFrame", 0);
    BRVRVideoSampleChecker checker;
    brv::Error error;
    EXPECT_TRUE(checker.checkSample(frame(kGrey), &error));
    EXPECT_EQ(error.code(), 0);
}

}  // namespace
