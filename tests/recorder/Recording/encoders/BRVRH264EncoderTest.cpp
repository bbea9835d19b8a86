/*
 * Tests the H.264 encoder at three levels: converting single hand-made frames to Annex B, running
 * real pictures through a session and decoding the result, and calling the session's output
 * callback directly. Each delivered frame reaches the delegate twice, as Annex B and as the
 * session's length-prefixed buffer, and a recording delegate keeps both for comparison. Where real
 * frames are encoded, the GOP setting is stored before the encoder is made, and stop comes before
 * the results are read because it delivers the frames still held inside.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "recorder/Recording/BRVErrors.h"
#include "recorder/Recording/BRVRH264Encoder.h"
#include "tests/platform/codec/support/CodecTestSupport.h"
#include "tests/recorder/Recording/encoders/EngineSettingsFixture.h"

using brv::media::FormatDescription;
using brv::media::MediaTime;
using brv::media::SampleBuffer;
using brv::media::SampleBufferPtr;
using Bytes = std::vector<uint8_t>;

namespace {

// Keeps deliveries in order of arrival, so entry i of the Annex B list, the length-prefixed list
// and its cookies belong to the same frame. The callbacks lock, but the tests read the lists
// without the lock and therefore do so only after stop or after calling the output callback
// themselves.
class RecordingDelegate : public BRVRH264EncoderDelegate {
public:
    struct AnnexB {
        SampleBufferPtr buffer;
        bool keyframe;
        int32_t cookie;
    };
    void deliverAnnexBBuffer(const SampleBufferPtr& buffer, bool keyframe, BRVRH264Encoder*, int32_t cookie) override {
        std::lock_guard lock(mutex);
        annexB.push_back({buffer, keyframe, cookie});
    }
    void deliverAVCCBuffer(const SampleBufferPtr& buffer, BRVRH264Encoder*, int32_t cookie) override {
        std::lock_guard lock(mutex);
        avcc.push_back(buffer);
        avccCookies.push_back(cookie);
    }
    std::mutex mutex;
    std::vector<AnnexB> annexB;
    std::vector<SampleBufferPtr> avcc;
    std::vector<int32_t> avccCookies;
};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes bytesOf(const SampleBufferPtr& b) { return Bytes(b->data(), b->data() + b->size()); }

const Bytes kSPS = {0x67, 0x4D, 0x40, 0x2A, 0x96, 0x54};
const Bytes kPPS = {0x68, 0xEE, 0x3C, 0x80};

// A slice of `size` bytes starting with the NAL header `header`.
Bytes nal(uint8_t header, size_t size) {
    Bytes b(size);
    // The size must be at least 1, since the header is written unconditionally.
    b[0] = header;
    // The pattern makes a shifted or lost byte show up in a comparison. It wraps at 256, and
    // within the first 256 bytes none after the header is zero, so no start code can appear inside
    // such a unit by accident.
    for (size_t i = 1; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7);
    return b;
}

// Four bytes, most significant first: 300 becomes 00 00 01 2C. A start code is four bytes too, so
// replacing one by the other keeps a frame's length.
Bytes lengthPrefix(size_t n) { return {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}; }

// A length-prefixed output frame as the session gives it: two NAL units of
// 100 and 20 bytes.
SampleBufferPtr handMadeOutput(MediaTime pts, MediaTime duration = MediaTime::invalid(), bool sessionKey = false) {
    // Presentation and decode time are the same. The duration is invalid by default, which makes
    // the conversion supply one. The last parameter is the session's own key frame mark, which is
    // separate from the flag passed to the conversion.
    auto fd = FormatDescription::h264(320, 240, {kSPS}, {kPPS});
    const Bytes data = cat({lengthPrefix(100), nal(0x41, 100), lengthPrefix(20), nal(0x01, 20)});
    return SampleBuffer::makeData(fd, {pts, pts, duration}, 1, data, sessionKey);
}

class H264EncoderFixture : public brv::test::EngineSettingsFixture {
protected:
    std::shared_ptr<BRVRH264Encoder> make(int32_t width = 320, int32_t height = 240, double fps = 29.97,
                                          int32_t cookie = 7) {
        brv::Error error;
        auto e = BRVRH264Encoder::create(400000, width, height, fps, cookie, &error);
        // A helper that returns a value cannot use ASSERT, so a failure is only recorded here and
        // each test asserts the pointer again before using it.
        EXPECT_TRUE(e) << error.message();
        if (e) e->setDelegate(&delegate);
        return e;
    }
    // A member of the fixture, so it outlives the encoders that the tests hold as locals.
    RecordingDelegate delegate;
};

TEST_F(H264EncoderFixture, AnnexBOfAFrameWithoutAndWithParameterSets) {
    auto encoder = make();
    ASSERT_TRUE(encoder);
    const Bytes startCode = {0x00, 0x00, 0x00, 0x01};
    // Expected behind the units of the frame, not in front of them.
    const Bytes accessUnitDelimiter = {0x00, 0x00, 0x00, 0x01, 0x09, 0x50};
    const Bytes units = cat({startCode, nal(0x41, 100), startCode, nal(0x01, 20)});

    struct Case {
        bool keyframe;
        Bytes expected;
    };
    // A key frame puts both parameter sets, each behind its own start code, before the units. That
    // adds 4 + 6 + 4 + 4 = 18 bytes, so the second case is 152 bytes long.
    const Case cases[] = {
        {false, cat({units, accessUnitDelimiter})},
        {true, cat({startCode, kSPS, startCode, kPPS, units, accessUnitDelimiter})},
    };
    for (const auto& c : cases) {
        SampleBufferPtr out;
        brv::Error error;
        ASSERT_TRUE(encoder->convertSampleBuffer(handMadeOutput(MediaTime::make(10, 1)), c.keyframe, &out, &error))
            << error.message();
        EXPECT_EQ(bytesOf(out), c.expected);
        EXPECT_EQ(out->numSamples(), 1);
        EXPECT_EQ(out->presentationTime(), MediaTime::make(10, 1));
        EXPECT_EQ(out->decodeTime(), MediaTime::make(10, 1));
        // No duration in the output: one frame time, 1000/29970 s.
        EXPECT_EQ(out->duration().value, 1000);
        EXPECT_EQ(out->duration().timescale, 29970);
    }
    // Two units with start codes, 4 + 100 + 4 + 20 = 128, and 6 bytes for the delimiter.
    EXPECT_EQ(cases[0].expected.size(), 134u);
    // The rate is kept as a whole number of thousandths, 29.97 becoming 29970, which also serves
    // as the timescale of the default duration.
    EXPECT_EQ(encoder->sourceFramerate1000(), 29970);

    // A duration the output has is kept.
    SampleBufferPtr out;
    ASSERT_TRUE(encoder->convertSampleBuffer(handMadeOutput(MediaTime::make(10, 1), MediaTime::make(1, 30)), false,
                                             &out, nullptr));
    EXPECT_EQ(out->duration(), MediaTime::make(1, 30));
}

TEST_F(H264EncoderFixture, AnnexBConversionRefusesBrokenInput) {
    auto encoder = make();
    ASSERT_TRUE(encoder);
    auto fd = FormatDescription::h264(320, 240, {kSPS}, {kPPS});
    // Lacking a PPS matters only when the frame is converted as a key frame, which is why that
    // case sets the flag.
    auto noPps = FormatDescription::h264(320, 240, {kSPS}, {});
    const MediaTime t = MediaTime::make(1, 1);
    struct Case {
        const char* name;
        SampleBufferPtr input;
        bool keyframe;
        long code;
        // When empty, only the error code is compared and the text is left open.
        std::string expected;
    };
    // The length cases break the framing in two ways: one prefix announces 200 bytes where 50
    // follow, the other leaves 2 bytes after a complete unit, too few for a prefix. In the
    // capacity case the input is 4 + 6 = 10 bytes, giving room for 266, while the first parameter
    // set with its start code already needs 304.
    const Case cases[] = {
        {"no buffer", nullptr, false, -3, "Argument is invalid. Expected: buffer != NULL"},
        {"empty", SampleBuffer::makeData(fd, {t, t, {}}, 1, Bytes{}), false, -1,
         "Unexpected condition is detected. Expected: cbInput > 0"},
        {"length past the end", SampleBuffer::makeData(fd, {t, t, {}}, 1, cat({lengthPrefix(200), nal(0x41, 50)})),
         false, -1, ""},
        {"length cut short", SampleBuffer::makeData(fd, {t, t, {}}, 1, cat({lengthPrefix(2), nal(0x41, 2), {0, 0}})),
         false, -1, ""},
        {"key frame without PPS", SampleBuffer::makeData(noPps, {t, t, {}}, 1, cat({lengthPrefix(2), nal(0x41, 2)})),
         true, -6, ""},
        // The output may take the input's length plus 256 bytes (or 6/5 of
        // it): parameter sets beyond that do not fit.
        {"parameter sets beyond the capacity",
         SampleBuffer::makeData(FormatDescription::h264(320, 240, {nal(0x67, 300)}, {kPPS}), {t, t, {}}, 1,
                                cat({lengthPrefix(6), nal(0x41, 6)})),
         true, -1, "Unexpected condition is detected. Expected: outputOffset + blockSize < cbOutput"},
    };
    for (const auto& c : cases) {
        SampleBufferPtr out;
        brv::Error error;
        EXPECT_FALSE(encoder->convertSampleBuffer(c.input, c.keyframe, &out, &error)) << c.name;
        // A failed conversion must not leave a partly written buffer behind for the caller.
        EXPECT_FALSE(out) << c.name;
        EXPECT_EQ(error.code(), c.code) << c.name;
        if (!c.expected.empty()) {
            EXPECT_EQ(error.localizedDescription(), c.expected) << c.name;
        }
    }
    brv::Error error;
    // Stands apart from the table because the loop passes a valid output pointer for each case.
    EXPECT_FALSE(encoder->convertSampleBuffer(handMadeOutput(t), false, nullptr, &error));
    EXPECT_EQ(error.localizedDescription(), "Argument is invalid. Expected: outBuffer != NULL");
}

TEST_F(H264EncoderFixture, InitializationChecksItsArguments) {
    struct Case {
        int32_t bitrate, width, height;
        double fps;
        const char* expected;  // null: accepted
    };
    // Each refused row breaks one argument, so the message shows which check fired. The limits are
    // exclusive: 100000 is refused and 100001 accepted. NaN fails because a comparison with it is
    // false, so the check has to be phrased as what must hold; testing for a rate of 0.01 or less
    // would let it through.
    const Case cases[] = {
        {100000, 320, 240, 30, "bitrate > 100000"},
        {100001, 320, 240, 30, nullptr},
        {400000, 0, 240, 30, "width > 0"},
        {400000, 320, -2, 30, "height > 0"},
        {400000, 320, 240, 0.01, "framerate > 0.01"},
        {400000, 320, 240, std::nan(""), "framerate > 0.01"},
    };
    for (const auto& c : cases) {
        brv::Error error;
        auto e = BRVRH264Encoder::create(c.bitrate, c.width, c.height, c.fps, 0, &error);
        if (!c.expected) {
            EXPECT_TRUE(e) << error.message();
            continue;
        }
        EXPECT_FALSE(e) << c.expected;
        EXPECT_EQ(error.code(), -3);
        EXPECT_EQ(error.localizedDescription(), std::string("Argument is invalid. Expected: ") + c.expected);
    }
}

// Indexes are for 100 frames at 30 per second. With 3 seconds, frame 90 lies exactly on the
// interval and frame 91 is the first beyond it. With 1 second, each forced frame comes 31 after
// the last: 0, 31, 62, 93, and the next would be 124, past the end.
struct GopCase {
    int gopSeconds;
    std::vector<size_t> forcedFrames;
};

class H264EncodeFixture : public H264EncoderFixture, public ::testing::WithParamInterface<GopCase> {};

// Real frames through the real session: forced key frames come out as IDR
// frames with the parameter sets in front, everything decodes back, and stop
// delivers the frames still inside the encoder.
TEST_P(H264EncodeFixture, ForcedKeyFramesAndDecodableStream) {
    const GopCase& gop = GetParam();
    storeSetting("H264GOPIntervalSeconds", gop.gopSeconds);
    auto encoder = make(320, 240, 30, 3);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(BRVRH264Encoder::h264GOPInterval(), MediaTime::make(gop.gopSeconds, 1));

    const int frames = 100;
    for (int i = 0; i < frames; ++i) {
        brv::Error error;
        // The pictures are twice the encoder's width and height, so the decoded size checked below
        // also shows that they were scaled.
        auto frame = brv::test::makeVideoFrame(brv::media::PixelFormat::BGRA, 640, 480, i, MediaTime::make(i, 30));
        ASSERT_TRUE(encoder->encodeSampleBuffer(frame, &error)) << error.message();
    }
    encoder->stop();

    ASSERT_EQ(delegate.annexB.size(), size_t(frames));
    ASSERT_EQ(delegate.avcc.size(), size_t(frames));
    std::vector<size_t> keyframes;
    std::vector<Bytes> stream;
    for (size_t i = 0; i < delegate.annexB.size(); ++i) {
        const auto& a = delegate.annexB[i];
        EXPECT_EQ(a.cookie, 3);
        EXPECT_EQ(delegate.avccCookies[i], 3);
        // Frame i comes out at place i with the time it went in with, so the output is neither
        // reordered nor restamped.
        EXPECT_EQ(a.buffer->presentationTime(), MediaTime::make(int64_t(i), 30));
        EXPECT_EQ(delegate.avcc[i]->presentationTime(), a.buffer->presentationTime());
        const Bytes b = bytesOf(a.buffer);
        // Stops the test before the iterator arithmetic on the last six bytes could leave the
        // buffer.
        ASSERT_GE(b.size(), 6u);
        EXPECT_EQ(Bytes(b.end() - 6, b.end()), (Bytes{0, 0, 0, 1, 0x09, 0x50})) << "frame " << i;
        const auto& fd = a.buffer->formatDescription();
        const Bytes withSets = cat({{0, 0, 0, 1}, fd->sps()[0], {0, 0, 0, 1}, fd->pps()[0]});
        // The size is compared first, because building the prefix from a shorter buffer would read
        // past its end.
        const bool startsWithSets =
            b.size() > withSets.size() && Bytes(b.begin(), b.begin() + withSets.size()) == withSets;
        // Checked in both directions: a frame reported as key must begin with the sets, and any
        // other frame must not.
        EXPECT_EQ(startsWithSets, a.keyframe) << "frame " << i;
        if (a.keyframe) {
            keyframes.push_back(i);
            EXPECT_TRUE(delegate.avcc[i]->isKeyframe()) << "a forced key frame is an IDR frame, frame " << i;
        }
        stream.push_back(b);
    }
    EXPECT_EQ(keyframes, gop.forcedFrames);
    // Times of forced key frames must not pile up: once stop has delivered the last output, none
    // may be left over.
    EXPECT_TRUE(encoder->keyFrameTimes().empty());

    const auto decoded = brv::test::decodeH264({}, stream);
    EXPECT_EQ(decoded.frames, frames);
    EXPECT_EQ(decoded.width, 320);
    EXPECT_EQ(decoded.height, 240);
    EXPECT_EQ(decoded.errors, 0);

    // Decoding from the second forced key frame on needs no earlier data.
    if (keyframes.size() > 1) {
        // The tail runs from frame 91 with 9 frames for the 3 second case, and from frame 31 with
        // 69 frames for the 1 second case. Losing even one would show that the forced frame still
        // depended on earlier ones.
        const std::vector<Bytes> tail(stream.begin() + keyframes[1], stream.end());
        EXPECT_EQ(brv::test::decodeH264({}, tail).frames, int(tail.size()));
    }
}

// A frame exactly one interval after the last forced one is not forced; the
// next one is.
INSTANTIATE_TEST_SUITE_P(GopIntervals, H264EncodeFixture,
                         ::testing::Values(GopCase{3, {0, 91}}, GopCase{1, {0, 31, 62, 93}}),
                         [](const auto& info) { return "Every" + std::to_string(info.param.gopSeconds) + "s"; });

TEST_F(H264EncoderFixture, KeyFrameTimesFollowPresentationTime) {
    auto encoder = make();
    ASSERT_TRUE(encoder);
    encoder->setDelegate(nullptr);  // outputs are converted and dropped
    // Starting far before zero lets a stream that begins at time 0 force its first frame: 0 -
    // (-30) is 30 seconds, well above the 1 and 3 second intervals used above.
    EXPECT_EQ(encoder->previousKeyFrameTime(), MediaTime::make(-30, 1));
    auto frameAt = [](MediaTime t) {
        return brv::test::makeVideoFrame(brv::media::PixelFormat::YUV420P, 320, 240, 0, t);
    };
    ASSERT_TRUE(encoder->encodeSampleBuffer(frameAt(MediaTime::make(10, 1)), nullptr));
    EXPECT_EQ(encoder->previousKeyFrameTime(), MediaTime::make(10, 1));
    // Time going backwards forces nothing.
    ASSERT_TRUE(encoder->encodeSampleBuffer(frameAt(MediaTime::make(2, 1)), nullptr));
    // The difference is 2 - 10 = -8 seconds, which is not above the interval, and the remembered
    // time must not move back either.
    EXPECT_EQ(encoder->previousKeyFrameTime(), MediaTime::make(10, 1));
    encoder->stop();
    // Holds without a delegate too, so clearing the list does not depend on someone receiving the
    // output.
    EXPECT_TRUE(encoder->keyFrameTimes().empty());
}

TEST_F(H264EncoderFixture, EncodeChecksAndStop) {
    auto encoder = make();
    ASSERT_TRUE(encoder);
    struct Case {
        const char* name;
        SampleBufferPtr buffer;
        long code;
        const char* expected;
    };
    // The second case feeds an already encoded frame back in: it has data and a valid time but no
    // picture. The third has a picture but no valid time.
    const Case cases[] = {
        {"no buffer", nullptr, -3, "Argument is invalid. Expected: buffer != NULL"},
        {"no picture", handMadeOutput(MediaTime::make(0, 1)), -5,
         "Value is NULL: imageBuffer = CMSampleBufferGetImageBuffer(buffer)"},
        {"no time", brv::test::makeVideoFrame(brv::media::PixelFormat::YUV420P, 320, 240, 0, MediaTime::invalid()), -1,
         "Unexpected condition is detected. Expected: CMTIME_IS_VALID( sampleTime )"},
    };
    for (const auto& c : cases) {
        brv::Error error;
        EXPECT_FALSE(encoder->encodeSampleBuffer(c.buffer, &error)) << c.name;
        EXPECT_EQ(error.code(), c.code) << c.name;
        EXPECT_EQ(error.localizedDescription(), c.expected) << c.name;
    }
    encoder->stop();
    encoder->stop();  // twice does nothing more
    EXPECT_FALSE(encoder->hasSession());
    brv::Error error;
    // The frame itself is valid here, so the refusal comes from the session being gone.
    EXPECT_FALSE(encoder->encodeSampleBuffer(
        brv::test::makeVideoFrame(brv::media::PixelFormat::YUV420P, 320, 240, 0, MediaTime::make(0, 1)), &error));
    EXPECT_EQ(error.code(), -6);
    EXPECT_TRUE(delegate.annexB.empty());
}

TEST_F(H264EncoderFixture, OutputsThatCannotBeDeliveredAreDropped) {
    auto encoder = make();
    ASSERT_TRUE(encoder);
    // Each of these three calls has a single defect: a failing status with a good buffer, a good
    // status with an invalid time, and a good status with no buffer.
    encoder->encoderCallbackWithStatus(-5, handMadeOutput(MediaTime::make(1, 1)));
    encoder->encoderCallbackWithStatus(0, handMadeOutput(MediaTime::invalid()));
    encoder->encoderCallbackWithStatus(0, nullptr);
    EXPECT_TRUE(delegate.annexB.empty());
    EXPECT_TRUE(delegate.avcc.empty());

    // A key frame the session made on its own is not reported as one and
    // gets no parameter sets.
    auto own = handMadeOutput(MediaTime::make(1, 1), MediaTime::invalid(), true);
    encoder->encoderCallbackWithStatus(0, own);
    ASSERT_EQ(delegate.annexB.size(), 1u);
    // Nothing was encoded in this test, so no forced key frame is pending, and the session's own
    // mark does not count.
    EXPECT_FALSE(delegate.annexB[0].keyframe);
    // The same 134 bytes as an ordinary frame; with these parameter sets in front it would be 152.
    EXPECT_EQ(delegate.annexB[0].buffer->size(), 134u);
    ASSERT_EQ(delegate.avcc.size(), 1u);
    EXPECT_EQ(delegate.avcc[0], own) << "the session's own output is passed on unchanged";
}

}  // namespace
