/*
 * Checks the value types that carry media through the program: rational times, format
 * descriptions, sample buffers and pixel buffers. Times are compared and added across timescales
 * without first being turned into seconds. The buffer tests compare data pointers, because equal
 * bytes alone would not show that packets and pictures are shared instead of copied. Creation with
 * unusable arguments gives an empty pointer, which the tests check beside the successful cases.
 */
#include <gtest/gtest.h>

#include "media/SampleBuffer.h"

extern "C" {
#include <libavcodec/packet.h>
}

using namespace brv::media;

namespace {

struct CompareCase {
    MediaTime a, b;
    int expected;
};

TEST(MediaTimeTest, ComparesAcrossTimescales) {
    // Expected is the sign of a minus b. For 1001/30000 against 1/30 the cross products are 1001 *
    // 30 = 30030 and 1 * 30000 = 30000, so the first is later. An invalid time sorts before the
    // valid one and equals another invalid time.
    const CompareCase cases[] = {
        {MediaTime::make(1, 2), MediaTime::make(500, 1000), 0},
        {MediaTime::make(1001, 30000), MediaTime::make(1, 30), 1},
        {MediaTime::make(-30, 1), MediaTime::make(0, 44100), -1},
        {MediaTime::invalid(), MediaTime::make(0, 1), -1},
        {MediaTime::invalid(), MediaTime::invalid(), 0},
        // Large values must not overflow in the cross multiplication.
        {MediaTime::make(INT64_C(9000000000000000000), 1000000000), MediaTime::make(9000000000, 1), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MediaTime::compare(c.a, c.b), c.expected) << c.a.description() << " vs " << c.b.description();
        // Swapping the operands must flip the sign, or sorting by this comparison would be
        // inconsistent.
        EXPECT_EQ(MediaTime::compare(c.b, c.a), -c.expected);
    }
}

TEST(MediaTimeTest, ArithmeticAndScaling) {
    // 1 s + 1024 frames at 44.1 kHz, in the larger timescale.
    const MediaTime sum = MediaTime::make(1, 1) + MediaTime::make(1024, 44100);
    EXPECT_EQ(sum.timescale, 44100);
    // One second is 44100 units of 1/44100 s, and 44100 + 1024 = 45124.
    EXPECT_EQ(sum.value, 45124);
    const MediaTime diff = MediaTime::make(3, 1) - MediaTime::make(-30, 1);
    EXPECT_EQ(diff, MediaTime::make(33, 1));
    // An invalid operand makes the sum invalid; it does not count as zero.
    EXPECT_FALSE((MediaTime::make(1, 1) + MediaTime::invalid()).isValid());
    // Rounds to nearest, halves away from zero.
    EXPECT_EQ(MediaTime::make(1, 3).convertScale(1000).value, 333);
    // 1/2000 s is 0.5 ms, exactly a half, so it becomes 1, and the negative case below becomes -1
    // rather than 0.
    EXPECT_EQ(MediaTime::make(1, 2000).convertScale(1000).value, 1);
    EXPECT_EQ(MediaTime::make(-1, 2000).convertScale(1000).value, -1);
    EXPECT_FALSE(MediaTime::make(1, 0).isValid());
    EXPECT_DOUBLE_EQ(MediaTime::make(1000, 29970).seconds(), 1000.0 / 29970.0);
}

TEST(FormatDescriptionTest, AvcDecoderConfigurationRecordLayout) {
    const std::vector<uint8_t> sps = {0x67, 0x4D, 0x40, 0x2A, 0xAB};
    const std::vector<uint8_t> pps = {0x68, 0xEE, 0x3C, 0x80};
    auto fd = FormatDescription::h264(1280, 720, {sps}, {pps});
    ASSERT_TRUE(fd);
    // version 1, profile/compatibility/level from the SPS, 4-byte lengths,
    // one SPS and one PPS, each behind a 16-bit length.
    const std::vector<uint8_t> expected = {0x01, 0x4D, 0x40, 0x2A, 0xFF, 0xE1, 0x00, 0x05, 0x67, 0x4D,
                                           0x40, 0x2A, 0xAB, 0x01, 0x00, 0x04, 0x68, 0xEE, 0x3C, 0x80};
    // The 20 bytes add up as 6 for the header up to the SPS count, 2 + 5 for the SPS, 1 for the
    // PPS count and 2 + 4 for the PPS.
    EXPECT_EQ(fd->avcDecoderConfigurationRecord(), expected);
    // Without an SPS the description still exists and its record is empty, whereas the zero width
    // and the last argument of 3 below give no description at all.
    EXPECT_TRUE(FormatDescription::h264(1280, 720, {}, {pps})->avcDecoderConfigurationRecord().empty());
    EXPECT_FALSE(FormatDescription::h264(0, 720, {sps}, {pps}));
    EXPECT_FALSE(FormatDescription::h264(1280, 720, {sps}, {pps}, 3));
}

TEST(SampleBufferTest, PcmFramesAndDuration) {
    auto fd = FormatDescription::pcmS16Interleaved(44100, 2);
    // A frame is 4 bytes, two channels of 16 bits, so these 6000 bytes are 1500 frames and last
    // 1500/44100 s.
    auto b = SampleBuffer::makePCM(fd, MediaTime::make(5, 1), std::vector<uint8_t>(1500 * 4));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->numSamples(), 1500);
    EXPECT_EQ(b->duration(), MediaTime::make(1500, 44100));
    EXPECT_EQ(b->size(), 6000u);
    EXPECT_EQ(b->decodeTime(), MediaTime::make(5, 1));  // none given: the presentation time
    // A partial frame is refused, as is PCM with a compressed format.
    EXPECT_FALSE(SampleBuffer::makePCM(fd, MediaTime::make(0, 1), std::vector<uint8_t>(6)));
    EXPECT_FALSE(SampleBuffer::makePCM(FormatDescription::aac(44100, 2, {0x12, 0x10}), MediaTime::make(0, 1),
                                       std::vector<uint8_t>(8)));
}

TEST(SampleBufferTest, PacketDataIsSharedNotCopied) {
    AVPacket* pkt = av_packet_alloc();
    ASSERT_EQ(av_new_packet(pkt, 16), 0);
    for (int i = 0; i < 16; ++i) pkt->data[i] = static_cast<uint8_t>(i);
    auto fd = FormatDescription::aac(44100, 2, {0x12, 0x10});
    auto b = SampleBuffer::makeData(fd, {MediaTime::make(0, 44100), {}, MediaTime::make(1024, 44100)}, 1, pkt, true);
    ASSERT_TRUE(b);
    // The same address means that the buffer took a reference to the packet's data.
    EXPECT_EQ(b->data(), pkt->data);
    av_packet_free(&pkt);  // the buffer keeps its own reference
    EXPECT_EQ(b->data()[15], 15);

    // Retiming gives a second buffer over the same bytes; the original keeps its own time, as the
    // last check shows.
    auto retimed = b->withTiming({MediaTime::make(7, 1), {}, MediaTime::make(1024, 44100)});
    EXPECT_EQ(retimed->data(), b->data());
    EXPECT_EQ(retimed->presentationTime(), MediaTime::make(7, 1));
    EXPECT_EQ(b->presentationTime(), MediaTime::make(0, 44100));
}

TEST(PixelBufferTest, CreateAndWrapShareThePicture) {
    struct Case {
        PixelFormat format;
        AVPixelFormat av;
    };
    for (const Case c : {Case{PixelFormat::YUV420P, AV_PIX_FMT_YUV420P}, Case{PixelFormat::NV12, AV_PIX_FMT_NV12},
                         Case{PixelFormat::BGRA, AV_PIX_FMT_BGRA}, Case{PixelFormat::YUYV422, AV_PIX_FMT_YUYV422},
                         Case{PixelFormat::UYVY422, AV_PIX_FMT_UYVY422}, Case{PixelFormat::RGB24, AV_PIX_FMT_RGB24}}) {
        auto pb = PixelBuffer::create(c.format, 64, 48);
        ASSERT_TRUE(pb);
        EXPECT_EQ(pb->avFrame()->format, c.av);
        // Wrapping refers to the same planes and has to map the FFmpeg format back to the one the
        // picture was created with.
        auto wrapped = PixelBuffer::wrap(pb->avFrame());
        ASSERT_TRUE(wrapped);
        EXPECT_EQ(wrapped->avFrame()->data[0], pb->avFrame()->data[0]);
        EXPECT_EQ(wrapped->pixelFormat(), c.format);
    }
    EXPECT_FALSE(PixelBuffer::create(PixelFormat::BGRA, 0, 48));
    EXPECT_FALSE(PixelBuffer::create(PixelFormat::BGRA, 100000, 48));
    // Compressed pictures are decoded before they become a PixelBuffer.
    EXPECT_EQ(toAVPixelFormat(PixelFormat::MJPEG), AV_PIX_FMT_NONE);
    EXPECT_FALSE(PixelBuffer::create(PixelFormat::MJPEG, 64, 48));
    AVFrame* rgb = av_frame_alloc();
    rgb->format = AV_PIX_FMT_GRAY8;
    rgb->width = 8;
    rgb->height = 8;
    // The frame gets real planes, so the refusal below is due to its format and not to missing
    // data. It stays the test's to free.
    ASSERT_EQ(av_frame_get_buffer(rgb, 0), 0);
    EXPECT_FALSE(PixelBuffer::wrap(rgb));  // not a format of ours
    av_frame_free(&rgb);
}

}  // namespace
