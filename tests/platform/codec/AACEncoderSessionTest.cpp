#include <gtest/gtest.h>

#include "codec/AACEncoderSession.h"
#include "tests/platform/codec/support/CodecTestSupport.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/error.h>
}

using namespace brv;
using namespace brv::codec;

namespace {

// Sends `frames` of tone in encoder frames (the last may be short), ends the
// input and collects every packet with its time and duration.
std::vector<std::vector<uint8_t>> encodeTone(AACEncoderSession& s, int frames, std::vector<int64_t>* pts,
                                             std::vector<int64_t>* durations = nullptr) {
    std::vector<std::vector<uint8_t>> packets;
    AVPacket* pkt = av_packet_alloc();
    auto drain = [&] {
        int r;
        while ((r = s.receivePacket(pkt)) == 0) {
            packets.emplace_back(pkt->data, pkt->data + pkt->size);
            pts->push_back(pkt->pts);
            if (durations) durations->push_back(pkt->duration);
            av_packet_unref(pkt);
        }
        return r;
    };
    const auto tone = test::makeTone(frames, s.channels(), s.sampleRate(), 0);
    for (int done = 0; done < frames;) {
        const int n = std::min(s.frameSize(), frames - done);
        EXPECT_EQ(s.sendFrame(tone.data() + size_t(done) * 2 * s.channels(), n), 0);
        done += n;
        EXPECT_EQ(drain(), AVERROR(EAGAIN));
    }
    EXPECT_EQ(s.sendEnd(), 0);
    EXPECT_EQ(drain(), AVERROR_EOF);
    av_packet_free(&pkt);
    return packets;
}

TEST(AACEncoderSessionTest, OneSecondOfToneDecodesBack) {
    int status = -1;
    auto s = AACEncoderSession::create(44100, 2, 96000, &status);
    ASSERT_TRUE(s) << status;
    EXPECT_EQ(s->frameSize(), 1024);
    const auto& fd = s->formatDescription();
    ASSERT_TRUE(fd);
    // AudioSpecificConfig: object type 2 (LC), frequency index 4 (44100), 2 channels.
    EXPECT_EQ(fd->audioSpecificConfig().size() >= 2 ? fd->audioSpecificConfig()[0] : 0, 0x12);
    EXPECT_EQ(fd->audioSpecificConfig().size() >= 2 ? fd->audioSpecificConfig()[1] : 0, 0x10);

    std::vector<int64_t> pts, durations;
    const auto packets = encodeTone(*s, 44100, &pts, &durations);
    // 44100 samples are 43 whole frames and a short one; the priming adds one.
    ASSERT_EQ(packets.size(), 45u);
    EXPECT_EQ(s->initialPadding(), 1024);
    for (size_t i = 0; i < pts.size(); ++i) {
        EXPECT_EQ(pts[i], int64_t(i) * 1024 - 1024);
        // Every packet codes 1024 samples; the last one holds only the rest.
        EXPECT_EQ(durations[i], i + 1 < pts.size() ? 1024 : (44100 + 1024) - 44 * 1024);
    }

    const auto decoded = test::decodeAAC(fd->audioSpecificConfig(), packets);
    EXPECT_EQ(decoded.errors, 0);
    EXPECT_EQ(decoded.channels, 2);
    EXPECT_EQ(decoded.sampleRate, 44100);
    EXPECT_EQ(decoded.samples, 45 * 1024);
    EXPECT_GT(decoded.peak, 0.3) << "the tone (half scale) must survive";

    // After the end a reset starts a new stream.
    ASSERT_EQ(s->reset(), 0);
    pts.clear();
    EXPECT_EQ(encodeTone(*s, 2048, &pts).size(), 3u);
}

TEST(AACEncoderSessionTest, RefusesBadSettingsAndFrames) {
    int status = 0;
    EXPECT_FALSE(AACEncoderSession::create(44100, 0, 96000, &status));
    EXPECT_LT(status, 0);
    EXPECT_FALSE(AACEncoderSession::create(1000, 2, 96000, &status));
    auto s = AACEncoderSession::create(44100, 2, 96000, &status);
    ASSERT_TRUE(s);
    std::vector<uint8_t> pcm(4 * 2048);
    EXPECT_LT(s->sendFrame(pcm.data(), 2048), 0) << "more than one frame";
    EXPECT_LT(s->sendFrame(nullptr, 10), 0);
}

}  // namespace
