#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>

#include "recorder/Recording/BRVErrors.h"
#include "recorder/Recording/BRVRAACEncoder.h"
#include "tests/platform/codec/support/CodecTestSupport.h"

using brv::media::FormatDescription;
using brv::media::MediaTime;
using brv::media::SampleBuffer;
using brv::media::SampleBufferPtr;

namespace {

constexpr int kRate = 44100;

class PacketCollector : public BRVRAACEncoderDelegate {
public:
    void deliverAacBuffer(const SampleBufferPtr& buffer, BRVRAACEncoder*) override {
        std::lock_guard lock(mutex);
        packets.push_back(buffer);
    }
    std::mutex mutex;
    std::vector<SampleBufferPtr> packets;
};

BRVRAudioStreamDescription pcmDescription() {
    BRVRAudioStreamDescription d;
    d.mSampleRate = kRate;
    d.mFormatID = BRVRAudioFormatLinearPCM;
    d.mFormatFlags = BRVRAudioFormatFlagIsSignedInteger | BRVRAudioFormatFlagIsPacked;
    d.mBytesPerPacket = 4;
    d.mFramesPerPacket = 1;
    d.mBytesPerFrame = 4;
    d.mChannelsPerFrame = 2;
    d.mBitsPerChannel = 16;
    return d;
}

std::shared_ptr<BRVRAACEncoder> makeEncoder(PacketCollector* collector) {
    const auto d = pcmDescription();
    brv::Error error;
    auto e = BRVRAACEncoder::create(96000, &d, &error);
    EXPECT_TRUE(e) << error.message();
    if (e) e->setDelegate(collector);
    return e;
}

// `frames` of tone that start at frame `start` of the stream and carry it as
// their time.
SampleBufferPtr toneAt(int64_t start, int frames) {
    return SampleBuffer::makePCM(FormatDescription::pcmS16Interleaved(kRate, 2), MediaTime::make(start, kRate),
                                 brv::test::makeTone(frames, 2, kRate, start));
}

std::vector<int64_t> packetStarts(PacketCollector& collector) {
    std::lock_guard lock(collector.mutex);
    std::vector<int64_t> starts;
    for (const auto& p : collector.packets) starts.push_back(p->presentationTime().convertScale(kRate).value);
    return starts;
}

// Waits (briefly, for the encoder's own thread) until the loop has ended.
bool waitUntilStopped(const BRVRAACEncoder& e) {
    for (int i = 0; i < 2000 && e.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !e.running();
}

TEST(BRVRAACEncoderTest, ConstructionChecks) {
    struct Case {
        const char* name;
        uint32_t bitrate;
        std::function<void(BRVRAudioStreamDescription&)> change;
        bool noDescription;
        const char* expected;  // null: accepted
    };
    auto keep = [](BRVRAudioStreamDescription&) {};
    const Case cases[] = {
        {"63999", 63999, keep, false, "bitrate >= 64000 && bitrate <= 256000"},
        {"256001", 256001, keep, false, "bitrate >= 64000 && bitrate <= 256000"},
        {"64000", 64000, keep, false, nullptr},
        {"256000", 256000, keep, false, nullptr},
        {"no description", 96000, keep, true, "pSourceDescription != NULL"},
        {"not PCM", 96000, [](auto& d) { d.mFormatID = BRVRAudioFormatMPEG4AAC; }, false,
         "pSourceDescription->mFormatID == kAudioFormatLinearPCM"},
        {"non-interleaved", 96000, [](auto& d) { d.mFormatFlags |= BRVRAudioFormatFlagIsNonInterleaved; }, false,
         "(pSourceDescription->mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0"},
        {"float", 96000,
         [](auto& d) {
             d.mFormatFlags = BRVRAudioFormatFlagIsFloat | BRVRAudioFormatFlagIsPacked;
             d.mBytesPerFrame = 8;
             d.mBitsPerChannel = 32;
         },
         false, "(pSourceDescription->mFormatFlags & kAudioFormatFlagIsFloat) == 0"},
        {"24-bit", 96000,
         [](auto& d) {
             d.mBytesPerFrame = 6;
             d.mBitsPerChannel = 24;
         },
         false, "pSourceDescription->mBytesPerFrame == 2 * pSourceDescription->mChannelsPerFrame"},
    };
    for (const auto& c : cases) {
        auto d = pcmDescription();
        c.change(d);
        brv::Error error;
        auto e = BRVRAACEncoder::create(c.bitrate, c.noDescription ? nullptr : &d, &error);
        if (!c.expected) {
            ASSERT_TRUE(e) << c.name << ": " << error.message();
            EXPECT_EQ(e->bitrate(), c.bitrate) << "never clamped";
            EXPECT_FALSE(e->running());
            continue;
        }
        EXPECT_FALSE(e) << c.name;
        EXPECT_EQ(error.code(), -3) << c.name;
        EXPECT_EQ(error.localizedDescription(), std::string("Argument is invalid. Expected: ") + c.expected) << c.name;
    }
}

TEST(BRVRAACEncoderTest, TargetDescriptionIsAacLc) {
    PacketCollector collector;
    auto e = makeEncoder(&collector);
    ASSERT_TRUE(e);
    const auto& t = e->targetDescription();
    EXPECT_EQ(t.mSampleRate, kRate);
    EXPECT_EQ(t.mFormatID, BRVRAudioFormatMPEG4AAC);
    EXPECT_EQ(t.mFormatFlags, 2u);
    EXPECT_EQ(t.mBytesPerPacket, 0u);
    EXPECT_EQ(t.mFramesPerPacket, 1024u);
    EXPECT_EQ(t.mBytesPerFrame, 0u);
    EXPECT_EQ(t.mChannelsPerFrame, 2u);
    EXPECT_EQ(t.mBitsPerChannel, 0u);
    ASSERT_TRUE(e->targetFormat());
    EXPECT_FALSE(e->targetFormat()->audioSpecificConfig().empty());
}

TEST(BRVRAACEncoderTest, StartAndQueueingFollowTheRunningState) {
    PacketCollector collector;
    auto e = makeEncoder(&collector);
    ASSERT_TRUE(e);
    auto pcm = FormatDescription::pcmS16Interleaved(kRate, 2);
    auto buffer = SampleBuffer::makePCM(pcm, MediaTime::make(0, kRate), std::vector<uint8_t>(4096));

    brv::Error error;
    EXPECT_FALSE(e->encodeSampleBuffer(buffer, &error));
    EXPECT_EQ(error.code(), -21602);
    EXPECT_EQ(error.localizedDescription(), "AAC encoder is not in running state.");

    ASSERT_TRUE(e->startWithError(&error));
    EXPECT_FALSE(e->startWithError(&error));
    EXPECT_EQ(error.code(), -21603);
    EXPECT_EQ(error.localizedDescription(), "AAC encoder has already started.");
    EXPECT_TRUE(e->running()) << "a second start leaves the loop running";
    EXPECT_TRUE(e->encodeSampleBuffer(buffer, nullptr));

    e->stop();
    EXPECT_FALSE(e->running());
    error = {};
    EXPECT_FALSE(e->encodeSampleBuffer(buffer, &error));
    EXPECT_EQ(error.code(), -21602);
    e->stop();  // not running: nothing happens

    // A start after a stop runs a new loop.
    ASSERT_TRUE(e->startWithError(nullptr));
    EXPECT_TRUE(e->encodeSampleBuffer(buffer, nullptr));
    e->stop();
}

// Buffers of 1500 frames, each stamped a little after the previous one ends,
// so that a packet's time shows which buffer and offset it was taken from.
TEST(BRVRAACEncoderTest, PacketsCarryTheTimeOfTheirInputAndStopDrainsEverything) {
    PacketCollector collector;
    auto e = makeEncoder(&collector);
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->startWithError(nullptr));

    auto pcm = FormatDescription::pcmS16Interleaved(kRate, 2);
    const int perBuffer = 1500, buffers = 30, gap = 7;
    const int64_t base = 1000 * int64_t(kRate);
    auto bufferStart = [&](int k) { return base + int64_t(k) * (perBuffer + gap); };
    for (int k = 0; k < buffers; ++k) {
        auto b = SampleBuffer::makePCM(pcm, MediaTime::make(bufferStart(k), kRate),
                                       brv::test::makeTone(perBuffer, 2, kRate, int64_t(k) * perBuffer));
        ASSERT_TRUE(e->encodeSampleBuffer(b, nullptr));
    }
    // Stop right away: the queued PCM is still encoded and drained.
    e->stop();

    // Input request j takes 1024 frames from frame j*1024 on; its time is that
    // of the buffer it starts in plus the offset into it.
    const int totalFrames = perBuffer * buffers;  // 45000
    std::vector<int64_t> requestTimes;
    for (int64_t start = 0; start < totalFrames; start += 1024)
        requestTimes.push_back(bufferStart(int(start / perBuffer)) + start % perBuffer);
    ASSERT_EQ(requestTimes.size(), 44u);

    // One packet per request, stamped with that request's own time although the
    // encoder hands it out one request later; the packet that flushes the
    // priming comes last, right behind the last request.
    ASSERT_EQ(collector.packets.size(), 45u);
    for (size_t i = 0; i < collector.packets.size(); ++i) {
        const auto& p = collector.packets[i];
        const int64_t expected = i < requestTimes.size()
                                     ? requestTimes[i]
                                     : requestTimes.back() + int64_t(i + 1 - requestTimes.size()) * 1024;
        EXPECT_EQ(p->presentationTime(), MediaTime::make(expected, kRate)) << "packet " << i;
        EXPECT_EQ(p->duration(), MediaTime::make(1024, kRate)) << "packet " << i;
        EXPECT_FALSE(p->timing().decodeTime.isValid());
        EXPECT_EQ(p->numSamples(), 1);
        EXPECT_EQ(p->formatDescription(), e->targetFormat());
    }

    std::vector<std::vector<uint8_t>> packets;
    for (const auto& p : collector.packets) packets.emplace_back(p->data(), p->data() + p->size());
    const auto decoded = brv::test::decodeAAC(e->targetFormat()->audioSpecificConfig(), packets);
    EXPECT_EQ(decoded.errors, 0);
    EXPECT_EQ(decoded.samples, 45 * 1024);
    EXPECT_EQ(decoded.channels, 2);
    EXPECT_GT(decoded.peak, 0.3);
}

TEST(BRVRAACEncoderTest, APartialFrameEndsTheLoop) {
    PacketCollector collector;
    auto e = makeEncoder(&collector);
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->startWithError(nullptr));
    auto pcm = FormatDescription::pcmS16Interleaved(kRate, 2);
    // 1024 frames and two bytes: not a whole number of frames.
    auto broken =
        SampleBuffer::makeData(pcm, {MediaTime::make(0, kRate), {}, {}}, 1024, std::vector<uint8_t>(4096 + 2));
    ASSERT_TRUE(e->encodeSampleBuffer(broken, nullptr));
    ASSERT_TRUE(waitUntilStopped(*e));
    brv::Error error;
    EXPECT_FALSE(
        e->encodeSampleBuffer(SampleBuffer::makePCM(pcm, MediaTime::make(0, kRate), std::vector<uint8_t>(4)), &error));
    EXPECT_EQ(error.code(), -21602);
    EXPECT_TRUE(collector.packets.empty());
    e->stop();  // stopped without a request: nothing to do
}

// Appends made in turn from two threads are encoded in the order they were
// made: a packet's time is the time of the block it encodes.
TEST(BRVRAACEncoderTest, AppendsFromTwoThreadsInTurnKeepTheirOrder) {
    PacketCollector collector;
    auto e = makeEncoder(&collector);
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->startWithError(nullptr));
    constexpr int kBuffers = 40;
    std::atomic<int> turn{0};
    std::atomic<int> refused{0};
    auto appendEvery = [&](int first) {
        for (int k = first; k < kBuffers; k += 2) {
            while (turn.load() != k) std::this_thread::yield();
            if (!e->encodeSampleBuffer(toneAt(int64_t(k) * 1024, 1024), nullptr)) ++refused;
            turn.store(k + 1);
        }
    };
    std::thread odd(appendEvery, 1);
    appendEvery(0);
    odd.join();
    e->stop();
    EXPECT_EQ(refused.load(), 0);

    const auto starts = packetStarts(collector);
    ASSERT_EQ(starts.size(), size_t(kBuffers + 1)) << "one packet a block and the one that flushes the priming";
    for (size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(starts[i], int64_t(i) * 1024) << "packet " << i;
}

// Every stop waits for the flush, also one that overlaps another: the caller
// closes the files right after it returns.
TEST(BRVRAACEncoderTest, OverlappingStopsBothReturnAfterTheLastPacket) {
    for (int round = 0; round < 20; ++round) {
        PacketCollector collector;
        auto e = makeEncoder(&collector);
        ASSERT_TRUE(e);
        ASSERT_TRUE(e->startWithError(nullptr));
        constexpr int kBlocks = 12;
        // Half a block more, so the flush has a short block to encode too.
        for (int k = 0; k < kBlocks; ++k) ASSERT_TRUE(e->encodeSampleBuffer(toneAt(int64_t(k) * 1024, 1024), nullptr));
        ASSERT_TRUE(e->encodeSampleBuffer(toneAt(int64_t(kBlocks) * 1024, 512), nullptr));

        std::latch together(2);
        size_t seenByOther = 0;
        std::thread other([&] {
            together.arrive_and_wait();
            e->stop();
            seenByOther = packetStarts(collector).size();
        });
        together.arrive_and_wait();
        e->stop();
        const size_t seenHere = packetStarts(collector).size();
        other.join();

        const size_t expected = kBlocks + 2;  // the short block and the priming's
        ASSERT_EQ(seenHere, expected) << "round " << round;
        ASSERT_EQ(seenByOther, expected) << "round " << round;
        EXPECT_FALSE(e->running());
    }
}

// A stream that a bad buffer ended takes nothing queued behind it, nor the
// rest of a block it had begun, into the next stream.
TEST(BRVRAACEncoderTest, AStreamEndedByAnErrorLeavesNothingForTheNext) {
    PacketCollector collector;
    auto e = makeEncoder(&collector);
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->startWithError(nullptr));
    auto pcm = FormatDescription::pcmS16Interleaved(kRate, 2);
    ASSERT_TRUE(e->encodeSampleBuffer(toneAt(0, 1500), nullptr));
    auto broken = SampleBuffer::makeData(pcm, {MediaTime::make(1500, kRate), {}, {}}, 1, std::vector<uint8_t>(6));
    ASSERT_TRUE(e->encodeSampleBuffer(broken, nullptr));
    // Taken or refused, depending on how far the queue has come: either way
    // it belongs to the first stream.
    e->encodeSampleBuffer(toneAt(1501, 2048), nullptr);
    ASSERT_TRUE(waitUntilStopped(*e));

    const int64_t second = 100 * int64_t(kRate);
    ASSERT_TRUE(e->startWithError(nullptr));
    ASSERT_TRUE(e->encodeSampleBuffer(toneAt(second, 2048), nullptr));
    e->stop();

    std::vector<std::vector<uint8_t>> packets;
    for (const auto& p : collector.packets) {
        EXPECT_GE(p->presentationTime().convertScale(kRate).value, second);
        packets.emplace_back(p->data(), p->data() + p->size());
    }
    ASSERT_EQ(packets.size(), 3u);
    const auto decoded = brv::test::decodeAAC(e->targetFormat()->audioSpecificConfig(), packets);
    EXPECT_EQ(decoded.errors, 0);
    EXPECT_EQ(decoded.samples, 3 * 1024);
}

}  // namespace
