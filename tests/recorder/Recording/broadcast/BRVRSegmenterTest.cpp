// The segmenter's wire format against bytes written by hand, and its cut
// rules at the edges of the target duration.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recorder/Recording/BRVErrors.h"
#include "recorder/Recording/BRVRSegmenter.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/recorder/Recording/broadcast/SegmenterTestSupport.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestBytes.h"

namespace {

using brv::test::bytes;
using brv::test::CollectingSegmenterDelegate;
using brv::test::encodedSample;

// Times count units of 100 ns, so a frame of 333,333 lasts about a thirtieth of a second.
constexpr int64_t kTarget = 90'000'000;  // 9 s
constexpr int64_t kFrame = 333'333;

// The FIFOs' waits are not what these tests look at: a clock nobody moves.
brv::ManualClock& segmentWaitClock() {
    static brv::ManualClock clock;
    return clock;
}

struct SegmenterRig {
    std::unique_ptr<BRVRSegmenter> segmenter;
    std::shared_ptr<CollectingSegmenterDelegate> delegate = std::make_shared<CollectingSegmenterDelegate>();

    // The order matters: a start without any media parameters is refused, and the start is what
    // registers the stream with the delegate, so both must be set before it. A medium left out
    // here is absent from the block header, and the cut does not wait for it.
    SegmenterRig(bool video, bool audio, int64_t target = kTarget) {
        segmenter = BRVRSegmenter::create(target, segmentWaitClock(), nullptr);
        if (video) {
            EXPECT_TRUE(segmenter->setVideoParams(600'000, 1280, 720, nullptr));
        }
        if (audio) {
            EXPECT_TRUE(segmenter->setAudioParams(96'000, 2, 44'100, nullptr));
        }
        segmenter->setDelegate(delegate);
        EXPECT_TRUE(segmenter->startWithError(nullptr));
    }
    // A failure is recorded here, so callers may ignore the result. A sample dropped because the
    // FIFO is full still counts as success; only droppedSamples() shows it.
    bool video(int64_t start, bool key, size_t size = 10) {
        brv::Error error;
        const bool ok = segmenter->processVideoSample(encodedSample(size), start, kFrame, key, &error);
        EXPECT_TRUE(ok) << error.message();
        return ok;
    }
    bool audio(int64_t start, size_t size = 6) {
        brv::Error error;
        const bool ok = segmenter->processAudioSample(encodedSample(size, 0xCD, false), start, 232'199, &error);
        EXPECT_TRUE(ok) << error.message();
        return ok;
    }
};

struct ListedSample {
    bool audio;
    int64_t start;
    bool operator==(const ListedSample&) const = default;
};

// The samples of a block, read by their headers.
std::vector<ListedSample> listSamples(const std::string& block) {
    std::vector<ListedSample> out;
    // Samples begin after the eight-byte block header. Each has a 20-byte header of its own: a
    // four-byte word, then the start and the duration with eight bytes each.
    size_t at = 8;
    while (at + 20 <= block.size()) {
        uint32_t word = 0;
        int64_t start = 0;
        // The fields are copied out because a sample can begin at any offset, where a direct read
        // could be misaligned. The wire is little-endian, so this reading relies on a host that is
        // too.
        std::memcpy(&word, block.data() + at, 4);
        std::memcpy(&start, block.data() + at + 4, 8);
        out.push_back({(word & 0x8000'0000u) != 0, start});
        // The top bit marks audio, the next one a key frame, and the low 30 bits hold the payload
        // size. A word of 0xC000012C is thus an audio key sample of 300 bytes, and the next header
        // follows 320 bytes later.
        at += 20 + (word & 0x3FFF'FFFFu);
    }
    // Stray bytes at the end, or a size that points past it, leave the position different from the
    // block's length.
    EXPECT_EQ(at, block.size());
    return out;
}

TEST(BRVRSegmenterTest, AudioOnlyBlockMatchesTheWireFormatByteForByte) {
    SegmenterRig rig(false, true);
    brv::Error error;
    ASSERT_TRUE(rig.segmenter->processAudioSample(encodedSample(300, 0x5A, false), 0, 232'199, &error));
    // 88,000,001 is past the target less 0.2 s: this sample opens the next segment.
    ASSERT_TRUE(rig.segmenter->processAudioSample(encodedSample(4, 0x11, false), 88'000'001, 232'199, &error));

    // Only the first segment is out. The sample that caused the cut sits in the second, which is
    // still open.
    const auto segments = rig.delegate->segments();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].streamId, 96'000);
    EXPECT_EQ(segments[0].start, 0);
    // The duration runs up to the start of the next segment, not to the end of the last sample,
    // which lasts only 232,199.
    EXPECT_EQ(segments[0].duration, 88'000'001);
    const std::string expected = bytes({0x00, 0x02, 0x04, 0,    0, 0, 0, 0,     // no video, stereo, 44.1 kHz
                                        0x2C, 0x01, 0x00, 0xC0,                 // 300 bytes, key, audio
                                        0,    0,    0,    0,    0, 0, 0, 0,     // start 0
                                        0x07, 0x8B, 0x03, 0x00, 0, 0, 0, 0}) +  // duration 232,199
                                 std::string(300, '\x5A');
    EXPECT_EQ(segments[0].block, expected);
}

TEST(BRVRSegmenterTest, VideoSampleHeadersCarryTheKeyFrameBitAndLittleEndianTimes) {
    SegmenterRig rig(true, false);
    ASSERT_TRUE(rig.video(0, true, 5000));
    // A start whose four low bytes all differ exposes any wrong byte order. At 50,595,078 it is
    // also early enough not to end the segment.
    ASSERT_TRUE(rig.video(0x0304'0506, false, 5000));
    // This key frame is here only to cut the segment and does not appear in the block.
    ASSERT_TRUE(rig.video(kTarget, true, 1));

    const auto segments = rig.delegate->segments();
    ASSERT_EQ(segments.size(), 1u);
    const std::string& block = segments[0].block;
    ASSERT_EQ(block.size(), 8u + 2 * (20 + 5000));
    EXPECT_EQ(block.substr(0, 8), bytes({0x01, 0, 0, 0, 0, 0, 0, 0}));
    // The size 5000 is 0x1388, written 88 13, and 0x40 in the fourth byte is the key frame bit.
    // The second header differs there by a zero.
    EXPECT_EQ(block.substr(8, 20), bytes({0x88, 0x13, 0x00, 0x40, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                          0x15, 0x16, 0x05, 0,    0, 0, 0, 0}));
    EXPECT_EQ(block.substr(8 + 5020, 20),
              bytes({0x88, 0x13, 0x00, 0x00, 0x06, 0x05, 0x04, 0x03, 0, 0, 0, 0, 0x15, 0x16, 0x05, 0, 0, 0, 0, 0}));
}

TEST(BRVRSegmenterTest, AKeyFrameCutsOnlyAfterTheTargetLessAFifthOfASecond) {
    struct Case {
        // The limit is 90,000,000 - 2,000,000 = 88,000,000, and a key frame has to lie beyond it:
        // one exactly on the limit stays in the segment.
        int64_t offset;
        bool cuts;
    } cases[] = {{88'000'000, false}, {88'000'001, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        SegmenterRig rig(true, false);
        // A start other than zero shows that the limit is measured from the segment's own start
        // and not from time zero.
        const int64_t s = 10'000'000;
        rig.video(s, true);
        rig.video(s + kFrame, false);
        rig.video(s + c.offset, true);
        const auto segments = rig.delegate->segments();
        ASSERT_EQ(segments.size(), c.cuts ? 1u : 0u);
        if (c.cuts) {
            EXPECT_EQ(segments[0].start, s);
            EXPECT_EQ(segments[0].duration, c.offset);
            // The cutting key frame is missing from this list because it opens the next segment.
            EXPECT_EQ(listSamples(segments[0].block), (std::vector<ListedSample>{{false, s}, {false, s + kFrame}}));
        }
    }
}

TEST(BRVRSegmenterTest, WithoutKeyFramesAFrameAfterTwiceTheTargetForcesTheCut) {
    SegmenterRig rig(true, false);
    const int64_t s = 5'000'000;
    brv::test::LogCapture log;
    rig.video(s, true);
    // Exactly twice the target is still within the limit; one unit more forces the cut.
    rig.video(s + 180'000'000, false);
    EXPECT_TRUE(rig.delegate->segments().empty());
    rig.video(s + 180'000'001, false);
    const auto segments = rig.delegate->segments();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].duration, 180'000'001);
    // The message gives the limit as a length, 2 x 90,000,000, but the cut as an absolute time:
    // 5,000,000 + 180,000,001 = 185,000,001.
    EXPECT_EQ(log.count("checkVideoSegmentBoundary: I-frame is not available for 180000000 HNS. Create a new "
                        "segment starting with P-frame at TC=185000001 HNS."),
              1u)
        << log.all();
    // The next segment begins with that frame, which is no key frame.
    rig.video(s + 180'000'001 + 88'000'001, true);
    // The limits now count from the forced cut, so a key frame 88,000,001 after it ends the second
    // segment, which holds just the one forced frame.
    ASSERT_EQ(rig.delegate->segments().size(), 2u);
    EXPECT_EQ(listSamples(rig.delegate->segments()[1].block), (std::vector<ListedSample>{{false, s + 180'000'001}}));
}

TEST(BRVRSegmenterTest, WithAudioTheCutWaitsForTheFirstAudioSampleAtOrAfterIt) {
    SegmenterRig rig(true, true);
    rig.audio(0);  // audio before the first frame belongs to the first segment
    rig.audio(50);
    rig.video(100, true);
    rig.video(100 + kFrame, false);
    rig.audio(4'000'000);
    const int64_t cut = 100 + 88'000'001;
    // This frame sets the cut, but nothing can go out yet: audio that belongs before the cut may
    // still arrive. Video from here on is held for the next segment.
    rig.video(cut, true);
    rig.video(cut + kFrame, false);
    // One unit before the cut still belongs to the first segment, although it arrives after the
    // video that set the cut.
    rig.audio(cut - 1);
    EXPECT_TRUE(rig.delegate->segments().empty()) << "audio has not reached the cut";
    rig.audio(cut);
    const auto segments = rig.delegate->segments();
    ASSERT_EQ(segments.size(), 1u);
    // The first video frame sets the segment's start, even though the block also carries audio
    // from time 0.
    EXPECT_EQ(segments[0].start, 100);
    EXPECT_EQ(segments[0].duration, 88'000'001);
    // All the video of a block comes first and then all its audio, each in order of time; the two
    // are not interleaved.
    EXPECT_EQ(listSamples(segments[0].block),
              (std::vector<ListedSample>{
                  {false, 100}, {false, 100 + kFrame}, {true, 0}, {true, 50}, {true, 4'000'000}, {true, cut - 1}}));
    EXPECT_EQ(segments[0].block.substr(0, 8), bytes({0x01, 0x02, 0x04, 0, 0, 0, 0, 0}));

    // The rest goes out at the end of the stream: the samples at the cut and
    // after, up to the newest start plus 10 ms.
    rig.audio(cut + 232'199);
    ASSERT_TRUE(rig.segmenter->flushOnEndStreamWithError(nullptr));
    const auto all = rig.delegate->segments();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].start, cut);
    // The newest start is the video frame at cut + 333,333, later than the audio at cut + 232,199.
    // Adding 10 ms gives a duration of 433,333.
    EXPECT_EQ(all[1].duration, kFrame + 100'000);
    EXPECT_EQ(listSamples(all[1].block),
              (std::vector<ListedSample>{{false, cut}, {false, cut + kFrame}, {true, cut}, {true, cut + 232'199}}));
}

TEST(BRVRSegmenterTest, TheLastSegmentNeedsTwoSamplesOfEachMedium) {
    struct Case {
        int videoSamples;
        int audioSamples;
        bool delivered;
    } cases[] = {{2, 2, true}, {1, 2, false}, {2, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.videoSamples << " video, " << c.audioSamples << " audio");
        SegmenterRig rig(true, true);
        for (int i = 0; i < c.videoSamples; ++i) rig.video(1000 + i * kFrame, i == 0);
        for (int i = 0; i < c.audioSamples; ++i) rig.audio(1000 + i * 232'199);
        ASSERT_TRUE(rig.segmenter->flushOnEndStreamWithError(nullptr));
        const auto segments = rig.delegate->segments();
        ASSERT_EQ(segments.size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            EXPECT_EQ(segments[0].start, 1000);
            EXPECT_EQ(segments[0].duration, kFrame + 100'000) << "newest start (video) + 10 ms - segment start";
        }
        // Samples after the end are taken and ignored.
        rig.video(500'000'000, true);
        // The helpers also expect success here, so a late sample must be ignored without an error.
        rig.audio(500'000'000);
        EXPECT_EQ(rig.delegate->segments().size(), segments.size());
    }
}

TEST(BRVRSegmenterTest, SegmentsTileTheTimeLineAndARefusedOneLosesOnlyItself) {
    SegmenterRig rig(false, true);
    rig.delegate->setAccept(false);
    int64_t t = 0;
    for (; t < 400'000'000; t += 232'199) {
        rig.audio(t);
        // The collector lists refused segments too, so a size of one means that the first has just
        // been turned down. From then on segments are accepted, and the checks below include the
        // refused one.
        if (rig.delegate->segments().size() == 1) rig.delegate->setAccept(true);
    }
    const auto segments = rig.delegate->segments();
    // Samples come every 232,199, and the 379th step, at 88,003,421, is the first beyond
    // 88,000,000. Four such segments end at 352,013,684, before the loop stops at 400,000,000.
    ASSERT_GE(segments.size(), 4u);
    for (size_t i = 1; i < segments.size(); ++i) {
        EXPECT_EQ(segments[i].start, segments[i - 1].start + segments[i - 1].duration);
        EXPECT_GT(segments[i].duration, kTarget - 2'000'000);
        // The sample before the cut was still within the limit, so a segment can exceed it by no
        // more than one sample step.
        EXPECT_LE(segments[i].duration, kTarget - 2'000'000 + 232'199);
    }
}

TEST(BRVRSegmenterTest, FifoCapacitiesFollowBitrateAndTargetWithTheirFloors) {
    struct Case {
        int32_t videoBitrate, audioBitrate;
        // Capacity is the bitrate times the target in seconds: 1,500,000 x 9 = 13,500,000. The
        // video floor gives 786,432 x 9 = 7,077,888. For audio the floor is 96,000, so the 64,000
        // in the last row also yields 864,000.
        int32_t videoCapacity, audioCapacity;
    } cases[] = {
        {600'000, 96'000, 7'077'888, 864'000},        // video below its floor of 786,432 bit/s
        {1'500'000, 128'000, 13'500'000, 1'152'000},  // both above their floors
        {1, 64'000, 7'077'888, 864'000},
    };
    for (const Case& c : cases) {
        // Each row needs a new segmenter, because parameters can be set only once.
        auto segmenter = BRVRSegmenter::create(kTarget, segmentWaitClock(), nullptr);
        ASSERT_TRUE(segmenter->setVideoParams(c.videoBitrate, 640, 360, nullptr));
        ASSERT_TRUE(segmenter->setAudioParams(c.audioBitrate, 2, 48'000, nullptr));
        EXPECT_EQ(segmenter->videoBufferCapacity(), c.videoCapacity) << c.videoBitrate;
        EXPECT_EQ(segmenter->audioBufferCapacity(), c.audioCapacity) << c.audioBitrate;
    }
}

TEST(BRVRSegmenterTest, RefusesSecondParametersUnknownRatesAndAStartWithoutMedia) {
    auto segmenter = BRVRSegmenter::create(kTarget, segmentWaitClock(), nullptr);
    brv::Error error;
    // The refused start does no lasting harm: the same segmenter takes its parameters afterwards
    // and starts further down.
    EXPECT_FALSE(segmenter->startWithError(&error));
    EXPECT_EQ(error.code(), BRVRErrorUnexpectedCondition);
    ASSERT_TRUE(segmenter->setVideoParams(600'000, 640, 360, nullptr));
    EXPECT_FALSE(segmenter->setVideoParams(600'000, 640, 360, &error));
    EXPECT_EQ(error.code(), BRVRErrorSegmenterVideoParamsTwice);
    ASSERT_TRUE(segmenter->setAudioParams(96'000, 2, 44'100, nullptr));
    EXPECT_FALSE(segmenter->setAudioParams(96'000, 2, 44'100, &error));
    EXPECT_EQ(error.code(), BRVRErrorSegmenterAudioParamsTwice);
    for (int32_t rate : {96'000, 88'200, 64'000}) {
        // A segmenter that already has audio parameters would fail with the error for setting them
        // twice and never show the one for the rate.
        auto other = BRVRSegmenter::create(kTarget, segmentWaitClock(), nullptr);
        EXPECT_FALSE(other->setAudioParams(96'000, 2, rate, &error)) << rate;
        EXPECT_EQ(error.code(), BRVRErrorSegmenterSampleRate);
    }
    // The stream id is the video bitrate when there is video.
    auto delegate = std::make_shared<CollectingSegmenterDelegate>();
    segmenter->setDelegate(delegate);
    ASSERT_TRUE(segmenter->startWithError(nullptr));
    ASSERT_EQ(delegate->registrations().size(), 1u);
    EXPECT_EQ(delegate->registrations()[0].id, 600'000);
    EXPECT_EQ(delegate->registrations()[0].audioBitrate, 96'000);
}

// A dead microphone: the level has audio parameters but no audio comes. Its
// segments still go out, cut on video once the audio lags a whole target.
TEST(BRVRSegmenterTest, WithoutAnyAudioSegmentsAreStillCutByTime) {
    SegmenterRig rig(true, true);
    // A minute of video in steps of one frame, with a key frame at every sixth, so cuts can fall
    // about every 0.2 s. The first key frame beyond 88,000,000 comes at 89,999,910.
    for (int64_t t = 0; t <= 60 * 10'000'000LL; t += kFrame) {
        rig.video(t, (t / kFrame) % 6 == 0, 2000);
    }
    const auto segments = rig.delegate->segments();
    ASSERT_GE(segments.size(), 4u);
    for (size_t i = 1; i < segments.size(); ++i) {
        // Cutting without audio must leave no gap or overlap between segments.
        EXPECT_EQ(segments[i].start, segments[i - 1].start + segments[i - 1].duration);
    }
    EXPECT_EQ(rig.segmenter->droppedSamples(), 0);
}

// The encoder that feeds a segmenter also writes the recording's files: a
// full FIFO drops the sample from the broadcast at once instead of waiting.
TEST(BRVRSegmenterTest, AFullFifoDropsTheSampleWithoutWaiting) {
    SegmenterRig rig(true, false, 1'000'000);  // FIFO of 78,640 bytes
    brv::test::LogCapture log;
    // Each sample takes 20 + 5000 bytes. Fifteen make 75,300 and fit, while a sixteenth would need
    // 80,320, so the last five are dropped. None is a key frame and the starts reach only 19,000,
    // so no cut empties the FIFO in between.
    for (int i = 0; i < 20; ++i) rig.video(i * 1000, false, 5000);
    EXPECT_EQ(rig.segmenter->droppedSamples(), 5);
    EXPECT_NE(log.all().find("video buffer full"), std::string::npos) << log.all();
    rig.video(2'000'001, false, 10);  // past twice the target: the cut
    const auto segments = rig.delegate->segments();
    ASSERT_EQ(segments.size(), 1u);
    // The block holds the 15 samples that fitted and no trace of the dropped ones. The frame that
    // forced the cut belongs to the next segment.
    EXPECT_EQ(listSamples(segments[0].block).size(), 15u);
}

// The uploader's delivery waits for its own queue, and audio and video come
// from different encoder threads: a sample that arrives while a segment is
// being handed over is taken at once, and its segment follows in cut order.
TEST(BRVRSegmenterTest, ASampleFromAnotherThreadIsTakenWhileASegmentIsDelivered) {
    SegmenterRig rig(false, true);
    // The thread is created inside the delivery hook but must outlive it, so that it can be joined
    // after the delivery has ended.
    std::optional<std::thread> other;
    std::atomic<bool> otherReturned{false};
    bool takenDuringDelivery = false;
    rig.delegate->runDuringNextDelivery([&] {
        other.emplace([&] {
            // This lies 88,000,001 after the first cut, just enough for another one, so a second
            // segment becomes ready while the first is still being handed over.
            rig.audio(2 * 88'000'001);  // cuts the second segment
            otherReturned = true;
        });
        // The delivery is held open until the other thread has returned. If the segmenter blocked
        // other callers during a delivery, that could not happen and the result would be false.
        takenDuringDelivery = brv::test::waitUntil([&] { return otherReturned.load(); });
    });
    rig.audio(0);
    rig.audio(88'000'001);  // cuts the first segment: its delivery runs the hook
    // Joining first ensures that the other thread has finished with the rig before its segments
    // are read and the rig is destroyed.
    other->join();

    EXPECT_TRUE(takenDuringDelivery) << "the other thread waited for the delivery to end";
    const auto segments = rig.delegate->segments();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].start, 0);
    EXPECT_EQ(segments[1].start, 88'000'001);
    EXPECT_EQ(segments[1].duration, 88'000'001);
}

}  // namespace
