/*
 * Checks that samples get new time stamps from the host clock instead of their own. A retiming
 * object takes its origin and timescale from the first sample, or its origin from an already
 * running object it is paired with, and stamps each copy with the origin plus the time elapsed
 * since. A manual clock makes elapsed time exact, so the tests compare tick values without
 * tolerance.
 */
#include <gtest/gtest.h>

#include "base/Clock.h"
#include "recorder/Recording/BRVRRetiming.h"
#include "tests/Groundwork/support/LogCapture.h"

namespace {

using brv::media::FormatDescription;
using brv::media::MediaTime;
using brv::media::SampleBuffer;
using brv::media::SampleBufferPtr;

// Each buffer holds 441 frames of 4 bytes (two 16-bit channels), which is 10 ms at 44,100 Hz.
SampleBufferPtr audioAt(int64_t value, int32_t timescale = 44100) {
    static const auto format = FormatDescription::pcmS16Interleaved(44100, 2);
    return SampleBuffer::makePCM(format, MediaTime::make(value, timescale), std::vector<uint8_t>(4 * 441));
}

// The four bytes are only a placeholder and no real 16x16 picture; these tests look at times, not
// at pixels.
SampleBufferPtr videoAt(int64_t value, int32_t timescale) {
    static const auto format = FormatDescription::rawVideo(brv::media::PixelFormat::YUV420P, 16, 16);
    brv::media::SampleTiming timing;
    timing.presentationTime = MediaTime::make(value, timescale);
    timing.duration = MediaTime::make(1, 30);
    return SampleBuffer::makeData(format, timing, 1, std::vector<uint8_t>(4));
}

TEST(BRVRRetimingTest, OutputTimeIsTheFirstTimePlusTheHostTimeElapsed) {
    brv::ManualClock clock;
    auto audio = BRVRRetiming::create(audioAt(1000), nullptr, nullptr, clock);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->initialPresentationTime(), MediaTime::make(1000, 44100));
    clock.advance(2.0);
    // The sample's own time stamp plays no part.
    const auto out = audio->copySample(audioAt(5));
    ASSERT_TRUE(out);
    // 1000 + 2 s × 44,100 ticks = 89,200.
    EXPECT_EQ(out->presentationTime().value, 89200);
    EXPECT_EQ(out->presentationTime().timescale, 44100);
    EXPECT_EQ(out->decodeTime(), out->presentationTime());
    EXPECT_EQ(out->numSamples(), 441);
    EXPECT_EQ(audio->count(), 1u);
}

// Pairing keeps two streams on one time line: the second origin is the first origin plus the time
// between the two creations, expressed in the second stream's timescale. In the first case
// 0.52267573696 s becomes 522,675,736 ns, cut off rather than rounded up. In the second, 6000/600
// is 10 s, and 10.25 s × 44,100 is 452,025.
TEST(BRVRRetimingTest, APairedObjectStartsFromTheFirstObjectsOriginInDoublePrecision) {
    struct Case {
        const char* name;
        SampleBufferPtr first;
        double later;
        SampleBufferPtr second;
        MediaTime expected;
    };
    const Case cases[] = {
        // 1000/44100 + 0.5 s = 0.52267573696... s; single precision would give 522,675,744.
        {"audio first, camera half a second later", audioAt(1000), 0.5, videoAt(777, 1'000'000'000),
         MediaTime::make(522'675'736, 1'000'000'000)},
        {"a quarter second after 10 s", videoAt(6000, 600), 0.25, audioAt(3, 44100), MediaTime::make(452'025, 44100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        brv::ManualClock clock;
        auto first = BRVRRetiming::create(c.first, nullptr, nullptr, clock);
        // The clock has to move between the two creations, since this gap is what the second
        // origin must contain.
        clock.advance(c.later);
        auto second = BRVRRetiming::create(c.second, first.get(), nullptr, clock);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->initialPresentationTime().value, c.expected.value);
        EXPECT_EQ(second->initialPresentationTime().timescale, c.expected.timescale);
    }
}

TEST(BRVRRetimingTest, ANanosecondTimescaleStaysExactPastTheNineSecondPoint) {
    brv::ManualClock clock;
    auto video = BRVRRetiming::create(videoAt(0, 1'000'000'000), nullptr, nullptr, clock);
    ASSERT_TRUE(video);
    // 1e9 × elapsed ns leaves 64 bits at 9.223372036 s.
    const struct {
        double advanceTo;
        int64_t expected;
    } points[] = {{9.0, 9'000'000'000}, {9.25, 9'250'000'000}, {10.0, 10'000'000'000}, {3600.0, 3'600'000'000'000}};
    double at = 0;
    for (const auto& p : points) {
        clock.advance(p.advanceTo - at);  // steps a double holds exactly
        at = p.advanceTo;
        // The incoming timescale of 30 does not carry over: the result is counted in the
        // nanoseconds of the sample the object was created with.
        const auto out = video->copySample(videoAt(1, 30));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->presentationTime().value, p.expected) << p.advanceTo;
        EXPECT_EQ(out->duration(), MediaTime::make(1, 30)) << "durations stay";
    }
}

TEST(BRVRRetimingTest, SamplesInABurstFollowTheirArrivalAndNeverRepeatATime) {
    brv::ManualClock clock;
    auto audio = BRVRRetiming::create(audioAt(0), nullptr, nullptr, clock);
    const auto a = audio->copySample(audioAt(0));
    // No time has passed, so the computed tick would be 0 again; the copy gets the last tick plus
    // one instead.
    const auto b = audio->copySample(audioAt(441));  // same instant
    clock.advance(0.01);
    const auto c = audio->copySample(audioAt(882));
    EXPECT_EQ(a->presentationTime().value, 0);
    EXPECT_EQ(b->presentationTime().value, 1);
    // 0.01 s is 441 ticks. The extra tick given to the sample before does not add up, or this
    // would be 442.
    EXPECT_EQ(c->presentationTime().value, 441);
}

TEST(BRVRRetimingTest, LogsTheFirstNineSamplesAndEveryThousandth) {
    brv::ManualClock clock;
    brv::test::LogCapture log;
    auto audio = BRVRRetiming::create(audioAt(0), nullptr, nullptr, clock);
    for (int i = 0; i < 2000; ++i) audio->copySample(audioAt(i));
    size_t lines = 0;
    // rfind with position 0 matches only at the start of the line, so this adds 1 for a line with
    // the prefix and 0 otherwise.
    for (const auto& line : log.lines()) lines += line.rfind("BRVRRetiming (ct, ns, in, out): ", 0) == 0;
    // Samples 1 to 9, then 1000 and 2000.
    EXPECT_EQ(lines, 11u);
    // The thousandth sample is the one with i = 999. The clock stands still, so its output tick
    // also reaches 999, one step per sample.
    EXPECT_EQ(log.count("BRVRRetiming (ct, ns, in, out): 1000, 0, 999 / 44100, 999 / 44100"), 1u) << log.all();
}

TEST(BRVRRetimingTest, WithoutASampleThereIsNoObject) {
    brv::ManualClock clock;
    brv::Error error;
    EXPECT_EQ(BRVRRetiming::create(nullptr, nullptr, &error, clock), nullptr);
    EXPECT_EQ(error.code(), -3);
}

}  // namespace
