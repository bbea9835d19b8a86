/*
 * Checks the synthetic audio and video sources by value. Each test obtains the same content by two
 * routes and compares the bytes, then checks single samples or frame numbers against known
 * answers.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "capture/TestPattern.h"
#include "capture/ToneGenerator.h"

namespace {

using brv::capture::TestPattern;
using brv::capture::ToneGenerator;

TEST(ToneGeneratorTest, BuffersJoinWithoutASeamAndEachChannelHasItsTone) {
    ToneGenerator tone(44100, {{441.0, 1000.0}, {882.0, 500.0}});
    // Frames 0 to 199 in one call must equal 0 to 72 followed by 73 to 199. 73 is no multiple of
    // either period (100 and 50 frames), so a phase restarting with each call would show at the
    // join.
    const auto whole = tone.bytes(0, 200);
    auto joined = tone.bytes(0, 73);
    const auto rest = tone.bytes(73, 127);
    joined.insert(joined.end(), rest.begin(), rest.end());
    EXPECT_EQ(whole, joined);

    // 441 Hz at 44.1 kHz: a quarter period is 25 frames, its peak the amplitude.
    const auto* s = reinterpret_cast<const int16_t*>(whole.data());
    EXPECT_EQ(s[0], 0);
    // Channels are interleaved: frame n of channel c is at s[2 * n + c].
    EXPECT_EQ(s[2 * 25], 1000);
    EXPECT_EQ(s[2 * 25 + 1], 0) << "882 Hz is at its half period";
    EXPECT_EQ(s[2 * 75], -1000);

    const auto buffer = tone.buffer(10, 100, brv::media::MediaTime::make(5, 44100));
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->numSamples(), 100);
    EXPECT_EQ(buffer->presentationTime(), brv::media::MediaTime::make(5, 44100));
}

TEST(TestPatternTest, PicturesChangeEveryFrameRepeatAfterThePatternLengthAndMatchThePackedForm) {
    TestPattern pattern(64, 48);
    std::vector<uint8_t> a, b, c, fromPicture;
    pattern.packed(0, &a);
    pattern.packed(1, &b);
    pattern.packed(TestPattern::kPatternFrames, &c);
    // One luma byte per pixel plus two quarter-size chroma planes: 4608 bytes.
    EXPECT_EQ(a.size(), 64u * 48 * 3 / 2);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, c);

    const auto picture = pattern.picture(1);
    ASSERT_TRUE(picture);
    const AVFrame* f = picture->avFrame();
    // Rows are copied singly because linesize may include padding that the packed form lacks.
    for (int y = 0; y < 48; ++y)
        fromPicture.insert(fromPicture.end(), f->data[0] + y * f->linesize[0], f->data[0] + y * f->linesize[0] + 64);
    for (int plane = 1; plane <= 2; ++plane) {
        for (int y = 0; y < 24; ++y) {
            fromPicture.insert(fromPicture.end(), f->data[plane] + y * f->linesize[plane],
                               f->data[plane] + y * f->linesize[plane] + 32);
        }
    }
    EXPECT_EQ(fromPicture, b);
}

}  // namespace
