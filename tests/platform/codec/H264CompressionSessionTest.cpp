/*
 * Runs H264CompressionSession end to end and checks what its output callback delivers. Frames go
 * in through encodeFrame, results arrive through the callback given to create, and completeFrames
 * has to return before those results are read. The longer tests pass the collected bytes, with the
 * session's avcC record, to a libavcodec helper to prove that they decode. The rest cover refused
 * input, the bound on queued frames, rejected settings and the matching ffmpeg arguments.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "codec/H264Bitstream.h"
#include "codec/H264CompressionSession.h"
#include "tests/platform/codec/support/CodecTestSupport.h"

using namespace brv;
using namespace brv::codec;
using media::MediaTime;

namespace {

struct Output {
    int status;
    media::SampleBufferPtr buffer;
};

class H264SessionFixture : public ::testing::Test {
protected:
    // The callback stores into this fixture, so the session must not outlive it; the tests keep it
    // in a local, which is destroyed first. An ASSERT cannot be used in a function that returns a
    // value, so callers still have to test the pointer.
    std::unique_ptr<H264CompressionSession> make(int width, int height) {
        H264SessionSettings s;
        s.width = width;
        s.height = height;
        s.averageBitRate = 400000;
        s.expectedFrameRate = 30;
        s.maxKeyFrameIntervalSeconds = 30;
        int status = -1;
        auto session = H264CompressionSession::create(
            s,
            [this](int st, const media::SampleBufferPtr& b) {
                // Output may arrive on another thread than the test's. The tests read outputs
                // without this lock, so they may do so only after completeFrames().
                std::lock_guard lock(mutex);
                outputs.push_back({st, b});
            },
            &status);
        EXPECT_EQ(status, 0);
        return session;
    }

    // NAL unit types of a length-prefixed access unit.
    static std::vector<int> nalTypes(const media::SampleBufferPtr& b) {
        // Walks the unit by its 4-byte big-endian lengths. For the bytes 00 00 00 02 65 88 the
        // length is 2, the type is 0x65 & 0x1F = 5, and pos moves from 0 to 6, the end. A -1 in
        // the result marks broken framing, such as one to three bytes left over.
        std::vector<int> types;
        size_t pos = 0;
        while (pos + 4 <= b->size()) {
            const uint8_t* p = b->data() + pos;
            const uint32_t len = (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
            // A zero length leaves no header byte to read, and a length past the end would run out
            // of the buffer. Either one discards the types found so far and returns just -1.
            if (len == 0 || pos + 4 + len > b->size()) return {-1};
            types.push_back(p[4] & 0x1F);
            pos += 4 + len;
        }
        if (pos != b->size()) types.push_back(-1);
        return types;
    }

    std::mutex mutex;
    std::vector<Output> outputs;
};

TEST_F(H264SessionFixture, ScaledFramesDecodeBackWithTheirTimes) {
    auto session = make(320, 240);
    ASSERT_TRUE(session);
    const auto& fd = session->formatDescription();
    ASSERT_TRUE(fd);
    ASSERT_EQ(fd->sps().size(), 1u);
    ASSERT_EQ(fd->pps().size(), 1u);
    // Byte 0 is the NAL header, whose low five bits give the type, 7 for a sequence parameter set.
    // Byte 1 is the profile, byte 2 the constraint flags and byte 3 ten times the level.
    EXPECT_EQ(fd->sps()[0][0] & 0x1F, 7);
    EXPECT_EQ(fd->sps()[0][1], 77);  // Main profile
    EXPECT_EQ(fd->sps()[0][3], 42);  // level 4.2
    // PPS: pic_parameter_set_id ue(v) = 0 and seq_parameter_set_id ue(v) = 0
    // are one bit "1" each; the next bit is entropy_coding_mode_flag (CABAC).
    ASSERT_GE(fd->pps()[0].size(), 2u);
    // Byte 0 is again the NAL header, so the three bits are the top of byte 1. With CABAC they
    // read 111, or 0xE0; with CAVLC they would read 110, or 0xC0.
    EXPECT_EQ(fd->pps()[0][1] & 0xE0, 0xE0) << "CABAC entropy coding";

    // Capture times in nanoseconds, from a source twice the size and in
    // another pixel format: the session scales and converts.
    for (int i = 0; i < 30; ++i) {
        const auto t = MediaTime::make(INT64_C(5000000000) + i * INT64_C(33333333), 1000000000);
        // Key frames are requested at 0 and 20 only. The 30 frames last one second, far less than
        // the 30 s key frame interval, so another IDR frame would be one nobody asked for.
        ASSERT_EQ(
            session->encodeFrame(test::makeTestPicture(media::PixelFormat::BGRA, 640, 480, i), t, i == 0 || i == 20),
            0);
    }
    session->completeFrames();
    EXPECT_NE(session->encodeFrame(test::makeTestPicture(media::PixelFormat::YUV420P, 320, 240, 0),
                                   MediaTime::make(9, 1), false),
              0)
        << "a completed session takes no more frames";

    ASSERT_EQ(outputs.size(), 30u);
    std::vector<std::vector<uint8_t>> units;
    for (size_t i = 0; i < outputs.size(); ++i) {
        ASSERT_EQ(outputs[i].status, 0);
        const auto& b = outputs[i].buffer;
        EXPECT_EQ(b->presentationTime(), MediaTime::make(INT64_C(5000000000) + i * INT64_C(33333333), 1000000000));
        EXPECT_EQ(b->decodeTime(), b->presentationTime()) << "no frame reordering";
        const auto types = nalTypes(b);
        EXPECT_EQ(std::count(types.begin(), types.end(), -1), 0) << "frame " << i;
        EXPECT_EQ(std::count(types.begin(), types.end(), 7), 0) << "parameter sets stay out of band";
        // Type 5 is a slice of an IDR picture. A picture may be split into several slices, hence
        // more than zero rather than exactly one.
        const bool idr = std::count(types.begin(), types.end(), 5) > 0;
        EXPECT_EQ(idr, i == 0 || i == 20) << "frame " << i;
        EXPECT_EQ(b->isKeyframe(), idr) << "frame " << i;
        units.emplace_back(b->data(), b->data() + b->size());
    }
    const auto decoded = test::decodeH264(fd->avcDecoderConfigurationRecord(), units);
    EXPECT_EQ(decoded.frames, 30);
    EXPECT_EQ(decoded.width, 320);
    EXPECT_EQ(decoded.height, 240);
    EXPECT_EQ(decoded.errors, 0);
}

TEST_F(H264SessionFixture, CameraLayoutsAreConvertedBeforeEncoding) {
    for (const auto format : {media::PixelFormat::YUYV422, media::PixelFormat::UYVY422, media::PixelFormat::RGB24}) {
        outputs.clear();
        auto session = make(160, 120);
        ASSERT_TRUE(session);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(session->encodeFrame(test::makeTestPicture(format, 160, 120, i), MediaTime::make(i, 30), i == 0),
                      0)
                << static_cast<int>(format);
        }
        session->completeFrames();
        ASSERT_EQ(outputs.size(), 3u) << static_cast<int>(format);
        std::vector<std::vector<uint8_t>> units;
        for (const auto& o : outputs) {
            ASSERT_EQ(o.status, 0);
            units.emplace_back(o.buffer->data(), o.buffer->data() + o.buffer->size());
        }
        const auto decoded = test::decodeH264(session->formatDescription()->avcDecoderConfigurationRecord(), units);
        EXPECT_EQ(decoded.frames, 3) << static_cast<int>(format);
        EXPECT_EQ(decoded.errors, 0) << static_cast<int>(format);
    }
}

TEST_F(H264SessionFixture, InvalidateDropsAndRefuses) {
    auto session = make(160, 120);
    ASSERT_TRUE(session);
    // The first two refusals come while the session is still usable, so they are due to the
    // invalid time and the null picture. The last call has a good picture and time, which leaves
    // invalidate() as the reason.
    EXPECT_NE(session->encodeFrame(test::makeTestPicture(media::PixelFormat::YUV420P, 160, 120, 0),
                                   MediaTime::invalid(), false),
              0);
    EXPECT_NE(session->encodeFrame(nullptr, MediaTime::make(0, 1), false), 0);
    session->invalidate();
    EXPECT_NE(session->encodeFrame(test::makeTestPicture(media::PixelFormat::YUV420P, 160, 120, 0),
                                   MediaTime::make(0, 1), false),
              0);
}

// While the encoder is stuck (its output callback held), the session takes a
// bounded number of frames and then holds the caller instead of queueing more.
TEST(H264SessionBackPressureTest, ASlowEncoderHoldsTheCallerInsteadOfQueueingWithoutBound) {
    // The callback uses the gate and the counter by reference. They are declared before the
    // session so that they are destroyed after it.
    std::mutex gate;
    std::unique_lock held(gate);
    std::atomic<int> delivered{0};
    H264SessionSettings s;
    s.width = 160;
    s.height = 120;
    s.averageBitRate = 200000;
    s.expectedFrameRate = 30;
    s.maxKeyFrameIntervalSeconds = 30;
    int status = -1;
    auto session = H264CompressionSession::create(
        s,
        [&](int, const media::SampleBufferPtr&) {
            std::lock_guard wait(gate);
            ++delivered;
        },
        &status);
    ASSERT_TRUE(session);

    constexpr int kFrames = 12;
    std::atomic<int> submitted{0};
    std::thread producer([&] {
        for (int i = 0; i < kFrames; ++i) {
            session->encodeFrame(test::makeTestPicture(media::PixelFormat::YUV420P, 160, 120, i),
                                 MediaTime::make(i, 30), false);
            ++submitted;
        }
    });
    // The encoder holds at most a frame in work and a few in its own
    // pipeline; everything beyond the queue bound must wait for the gate.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // An EXPECT, since an ASSERT would leave the function with the thread still joinable, and
    // destroying such a thread ends the process.
    EXPECT_LT(submitted.load(), kFrames) << "frames queued without bound while the encoder was stuck";
    // The gate has to open before the join: the producer may be held in encodeFrame until a
    // callback gets this lock.
    held.unlock();
    producer.join();
    session->completeFrames();
    EXPECT_EQ(submitted.load(), kFrames);
    EXPECT_EQ(delivered.load(), kFrames);
}

TEST(H264SessionSettingsTest, RefusesWhatTheEncoderCannotTake) {
    struct Case {
        const char* name;
        int width, height;
        int64_t bitrate;
        double fps;
    };
    // Each row departs from a valid 320x240, 400000 bit/s, 30 fps setting in one field, so a
    // refusal points at that field.
    const Case cases[] = {{"odd width", 321, 240, 400000, 30},
                          {"zero height", 320, 0, 400000, 30},
                          {"no bitrate", 320, 240, 0, 30},
                          {"frame rate not a number", 320, 240, 400000, std::nan("")},
                          // Passes the checks here but the encoder counts it
                          // in kbit/s, so it refuses to open as "no bitrate".
                          {"bitrate below one kbit/s", 320, 240, 500, 30}};
    for (const auto& c : cases) {
        H264SessionSettings s;
        s.width = c.width;
        s.height = c.height;
        s.averageBitRate = c.bitrate;
        s.expectedFrameRate = c.fps;
        int status = 0;
        EXPECT_FALSE(H264CompressionSession::create(
            s, [](int, const media::SampleBufferPtr&) {}, &status))
            << c.name;
        EXPECT_LT(status, 0) << c.name;
    }
}

TEST(H264SessionSettingsTest, ComparisonArgumentsMatchTheSession) {
    H264SessionSettings s;
    s.averageBitRate = 1500000;
    s.expectedFrameRate = 30;
    s.maxKeyFrameIntervalSeconds = 30;
    const auto args = H264CompressionSession::ffmpegArguments(s);
    auto valueOf = [&](const std::string& key) {
        auto it = std::find(args.begin(), args.end(), key);
        return it != args.end() && it + 1 != args.end() ? *(it + 1) : std::string();
    };
    EXPECT_EQ(valueOf("-profile:v"), "main");
    EXPECT_EQ(valueOf("-level:v"), "4.2");
    EXPECT_EQ(valueOf("-b:v"), "1500000");
    EXPECT_EQ(valueOf("-bf"), "0");
    // ffmpeg takes the interval in frames: 30 s * 30 frames per second = 900.
    EXPECT_EQ(valueOf("-g"), "900");
}

}  // namespace
