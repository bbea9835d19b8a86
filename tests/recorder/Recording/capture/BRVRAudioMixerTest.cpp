/*
 * Checks how primary audio is mixed with system audio, first through the static mixing function on
 * a hand-filled ring, then through a running mixer with its own thread. In the threaded tests,
 * buffers appended by the test come back through a collecting delegate, which the test waits on
 * before it looks at the samples. Time is a manual clock, so a mixer that waits for system audio
 * moves on only when the test advances it, and the test must first see the thread waiting. Most
 * inputs are ramps or constants, so each mixed value tells which system frame it came from.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "base/Clock.h"
#include "recorder/Recording/BRVRAudioMixer.h"
#include "settings/UserDefaults.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestFiles.h"

namespace {

using brv::media::FormatDescription;
using brv::media::MediaTime;
using brv::media::SampleBuffer;
using brv::media::SampleBufferPtr;

// Stereo frames; both channels of frame i hold value(i).
SampleBufferPtr pcm(int64_t start, int frames, const std::function<int16_t(int)>& value) {
    static const auto format = FormatDescription::pcmS16Interleaved(44100, 2);
    // Four bytes a frame: two channels of 16 bits.
    std::vector<uint8_t> bytes(static_cast<size_t>(frames) * 4);
    auto* s = reinterpret_cast<int16_t*>(bytes.data());
    for (int i = 0; i < frames; ++i) s[2 * i] = s[2 * i + 1] = value(i);
    return SampleBuffer::makePCM(format, MediaTime::make(start, 44100), std::move(bytes));
}

// Reads one channel only, which is enough because pcm writes the same value to both.
std::vector<int16_t> left(const SampleBufferPtr& b) {
    std::vector<int16_t> out;
    const auto* s = reinterpret_cast<const int16_t*>(b->data());
    for (size_t i = 0; i < b->size() / 4; ++i) out.push_back(s[2 * i]);
    return out;
}

TEST(BRVRAudioMixerMixTest, SumsAreClampedAndTheVolumeNeverFallsBelowAFifth) {
    struct Case {
        int16_t primary, system;
        float volume;
        int16_t mixed;
    };
    // The sum is primary + system * volume, with the volume raised to at least 0.2: at volume 0,
    // 100 + 1000 * 0.2 = 300. 30000 + 10000 is held at 32767, and -1.5 becomes -1 because
    // truncation goes toward zero.
    const Case cases[] = {
        {30000, 10000, 1.0f, 32767}, {-30000, -10000, 1.0f, -32768}, {0, 3, 0.5f, 1},  // 1.5 truncated
        {100, 1000, 0.0f, 300},      {100, 1000, 0.5f, 600},         {0, -3, 0.5f, -1},
    };
    for (const auto& c : cases) {
        BRVRRingBuffer* ring = BRVRRingBufferCreateWithCapacity(64);
        const auto system = pcm(0, 4, [&](int) { return c.system; });
        BRVRRingBufferAppend(ring, system->data(), system->size());
        std::deque<SampleBufferPtr> queue{pcm(77, 4, [&](int) { return c.primary; })};
        const auto mixed = BRVRAudioMixer::nextMixedPrimaryAudioSampleBuffer(queue, ring, c.volume);
        ASSERT_TRUE(mixed);
        EXPECT_EQ(left(mixed), std::vector<int16_t>(4, c.mixed))
            << c.primary << " + " << c.system << " at " << c.volume;
        // The time is that of the primary buffer, 77, and not the 0 of the system audio.
        EXPECT_EQ(mixed->presentationTime(), MediaTime::make(77, 44100));
        EXPECT_TRUE(BRVRRingBufferIsEmpty(ring));
        BRVRRingBufferDestroy(ring);
    }
}

TEST(BRVRAudioMixerMixTest, LessSystemAudioLeavesTheTailUnmixedAndMoreStaysForTheNextBuffer) {
    BRVRRingBuffer* ring = BRVRRingBufferCreateWithCapacity(64);
    const auto system = pcm(0, 6, [](int i) { return static_cast<int16_t>(10 * (i + 1)); });
    // Six frames are 24 bytes. The first mix takes 16 and leaves 8, which are the two frames 50
    // and 60 that open the second mix; its last two frames stay at the primary's 1.
    BRVRRingBufferAppend(ring, system->data(), system->size());
    std::deque<SampleBufferPtr> queue{pcm(0, 4, [](int) { return 1; }), pcm(4, 4, [](int) { return 1; })};
    EXPECT_EQ(left(BRVRAudioMixer::nextMixedPrimaryAudioSampleBuffer(queue, ring, 1.0f)),
              (std::vector<int16_t>{11, 21, 31, 41}));
    EXPECT_EQ(BRVRRingBufferGetDataLength(ring), 8u);
    EXPECT_EQ(left(BRVRAudioMixer::nextMixedPrimaryAudioSampleBuffer(queue, ring, 1.0f)),
              (std::vector<int16_t>{51, 61, 1, 1}));
    // Each call took one buffer off the queue, so the third finds it empty and gives null.
    EXPECT_EQ(BRVRAudioMixer::nextMixedPrimaryAudioSampleBuffer(queue, ring, 1.0f), nullptr);
    BRVRRingBufferDestroy(ring);
}

// Collects what the mixer delivers. Deliveries come from the mixing thread while the test reads,
// so the list is touched only under the mutex.
class Mixed : public BRVRAudioMixerDelegate {
public:
    void audioMixerDidMixSampleBuffer(BRVRAudioMixer*, const SampleBufferPtr& buffer) override {
        std::lock_guard lock(mutex_);
        buffers_.push_back(buffer);
        changed_.notify_all();
    }
    // A bound on a hang, not a delay the program waits.
    bool waitFor(size_t n) {
        std::unique_lock lock(mutex_);
        // The count is a running total since construction, and the predicate also sees buffers
        // that came before the wait began.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return buffers_.size() >= n; });
    }
    std::vector<SampleBufferPtr> buffers() {
        // Returns a copy of the list, so the test can index it while deliveries go on.
        std::lock_guard lock(mutex_);
        return buffers_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SampleBufferPtr> buffers_;
};

class BRVRAudioMixerTest : public ::testing::Test {
protected:
    brv::test::TempDir dir_;
    brv::UserDefaults defaults_{(dir_.path() / "defaults.ini").string()};
    brv::ManualClock clock_;
    Mixed mixed_;

    // The adjustment is stored before the mixer is built, so it is in place whenever the mixer
    // reads it. The mixer points at the fixture's members and must be gone before they are.
    std::unique_ptr<BRVRAudioMixer> make(int adjustment = 0) {
        defaults_.setInteger(BRVRAudioMixer::kAdjustmentKey, adjustment);
        return std::make_unique<BRVRAudioMixer>(&mixed_, clock_,
                                                BRVRAudioMixer::Environment{&defaults_, [] { return 1.0f; }});
    }
    // Until the mixing thread waits on the clock: moving the clock before it
    // has taken its deadline would leave it waiting for a time that never
    // comes. The thread may start late on a loaded machine; the bound is on
    // a hang.
    void untilWaiting() {
        brv::test::waitUntil([&] { return clock_.waiters() > 0; });
        ASSERT_GT(clock_.waiters(), 0) << "the mixing thread never waited";
    }
};

// The primary is silent and the volume 1, so each mixed frame equals the system frame used for it.
// At -1000, 1999 primary frames use up 2000 system frames; at 1000, 2001 primary frames need only
// 2000. Both therefore end on system frame 1999.
TEST_F(BRVRAudioMixerTest, DriftCorrectionDropsOrDuplicatesOneFrameInEveryN) {
    struct Case {
        int adjustment;
        int primaryFrames;
        std::vector<int16_t> around999;  // mixed frames 998..1001
        int16_t last;
    };
    const Case cases[] = {
        {-1000, 1999, {998, 1000, 1001, 1002}, 1999},  // frame 999 left out
        {1000, 2001, {998, 999, 1000, 1000}, 1999},    // frame 1000 twice
        {0, 2000, {998, 999, 1000, 1001}, 1999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adjustment);
        Mixed mixed;
        defaults_.setInteger(BRVRAudioMixer::kAdjustmentKey, c.adjustment);
        {
            BRVRAudioMixer mixer(&mixed, clock_, {&defaults_, [] { return 1.0f; }});
            // System audio goes in first: a lone primary buffer without it would wait on a clock
            // this test never advances.
            mixer.appendSystemAudioSampleBuffer(pcm(0, 2000, [](int i) { return static_cast<int16_t>(i); }));
            mixer.appendPrimaryAudioSampleBuffer(pcm(0, c.primaryFrames, [](int) { return 0; }));
            ASSERT_TRUE(mixed.waitFor(1));
        }
        const auto frames = left(mixed.buffers().at(0));
        ASSERT_EQ(frames.size(), static_cast<size_t>(c.primaryFrames));
        EXPECT_EQ(std::vector<int16_t>(frames.begin() + 998, frames.begin() + 1002), c.around999);
        EXPECT_EQ(frames.back(), c.last);
    }
}

TEST_F(BRVRAudioMixerTest, ASystemBufferLongerThanTheRingGivesOnlyItsNewestBytes) {
    auto mixer = make();
    // 44100 * 0.2 = 8820 frames of 4 bytes, which is 35280 bytes.
    ASSERT_EQ(mixer->systemAudioCapacity(), 35280u);  // 200 ms
    // 10000 frames exceed the ring by 1180, so frames 0 to 1179 are lost and the first one left is
    // 1180.
    mixer->appendSystemAudioSampleBuffer(pcm(0, 10000, [](int i) { return static_cast<int16_t>(i); }));
    mixer->appendPrimaryAudioSampleBuffer(pcm(0, 8820, [](int) { return 0; }));
    ASSERT_TRUE(mixed_.waitFor(1));
    const auto frames = left(mixed_.buffers()[0]);
    EXPECT_EQ(frames.front(), 1180);
    EXPECT_EQ(frames.back(), 9999);
}

TEST_F(BRVRAudioMixerTest, ALonePrimaryBufferWaitsATenthOfASecondForSystemAudioASecondOneGoesAtOnce) {
    auto mixer = make();
    const auto a = pcm(0, 441, [](int i) { return static_cast<int16_t>(i); });
    mixer->appendPrimaryAudioSampleBuffer(a);
    untilWaiting();
    // The thread is known to be waiting here, so an empty list means the buffer is held back, not
    // merely late.
    EXPECT_TRUE(mixed_.buffers().empty());
    clock_.advance(0.1);
    ASSERT_TRUE(mixed_.waitFor(1));
    EXPECT_EQ(left(mixed_.buffers()[0]), left(a)) << "unchanged without system audio";

    mixer->appendPrimaryAudioSampleBuffer(pcm(441, 441, [](int) { return 1; }));
    // The second buffer releases the first without any clock movement. The second is then alone
    // itself and is held until the clock advances by another tenth.
    mixer->appendPrimaryAudioSampleBuffer(pcm(882, 441, [](int) { return 2; }));
    ASSERT_TRUE(mixed_.waitFor(2));
    untilWaiting();
    EXPECT_EQ(mixed_.buffers().size(), 2u);
    clock_.advance(0.1);
    ASSERT_TRUE(mixed_.waitFor(3));
}

TEST_F(BRVRAudioMixerTest, AfterStopAppendsAreIgnoredAndWhatWasQueuedIsStillDelivered) {
    auto mixer = make();
    for (int i = 0; i < 3; ++i) mixer->appendPrimaryAudioSampleBuffer(pcm(441 * i, 441, [](int) { return 5; }));
    mixer->stop();
    mixer->appendPrimaryAudioSampleBuffer(pcm(2000, 441, [](int) { return 6; }));
    // Destroying the mixer takes the place of waitFor: the list is read right after it, so the
    // queued buffers must have been delivered by the time the destructor returns.
    mixer.reset();
    const auto buffers = mixed_.buffers();
    ASSERT_EQ(buffers.size(), 3u);
    // Times 0, 441 and 882 show that the order was kept; the buffer appended after the stop would
    // have been a fourth, at 2000.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(buffers[i]->presentationTime(), MediaTime::make(441 * i, 44100));
}

}  // namespace
