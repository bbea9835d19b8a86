// Real H.264 from the engine's encoder, through the raw video writer, read
// back with the dump library and decoded with FFmpeg: the file holds every
// frame, at the level's size, decodable from its own sequence header.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "recorder/Recording/BRVRDefaults.h"
#include "recorder/Recording/BRVRH264Encoder.h"
#include "recorder/Recording/BRVRRawSampleFileWriter.h"
#include "settings/UserDefaults.h"
#include "tests/support/TestFiles.h"
#include "tests/tools/brvr-dump/RawSampleFileDump.h"

namespace {

using namespace brv::media;

// Writes each Annex B frame as one record, making the writer from the first
// frame's format description as the hub does.
class WritingDelegate : public BRVRH264EncoderDelegate {
public:
    explicit WritingDelegate(std::string path) : path_(std::move(path)) {}
    // Closing a file reads the wall time; nothing here waits on it.
    brv::ManualClock clock_;

    void deliverAnnexBBuffer(const SampleBufferPtr& buffer, bool keyframe, BRVRH264Encoder*, int32_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The writer needs the SPS and PPS, which come with the format description of an encoded
        // buffer, so it cannot be made before the first frame arrives.
        if (!writer_) {
            writer_ = BRVRRawSampleFileWriter::initWithH264Source(buffer->formatDescription(), 300000, 30.0, path_, 0,
                                                                  &error_, clock_);
            // writer_ stays null after a failed creation, so the next frame tries again, and
            // close() returns false if no attempt succeeds.
            if (!writer_) return;
        }
        const HNS start = ConvertToHNS(buffer->presentationTime());
        // A frame whose write fails is not counted, so the test's comparison of written_ with the
        // number of frames sent reveals it.
        if (!writer_->writeSampleBuffer(buffer, start, 333333, keyframe, &error_)) return;
        ++written_;
        keyframes_ += keyframe ? 1 : 0;
    }
    void deliverAVCCBuffer(const SampleBufferPtr&, BRVRH264Encoder*, int32_t) override {}

    bool close() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Without a writer this returns false and leaves error_ as the failed creation set it, so
        // the test can print that reason.
        return writer_ && writer_->closeWithError(&error_);
    }

    // Guards the writer, the error and the counters while frames are delivered and the file is
    // closed.
    std::mutex mutex_;
    std::string path_;
    std::shared_ptr<BRVRRawSampleFileWriter> writer_;
    brv::Error error_;
    int written_ = 0;
    int keyframes_ = 0;
};

SampleBufferPtr frame(int index, int width, int height) {
    auto pixels = PixelBuffer::create(PixelFormat::YUV420P, width, height);
    if (!pixels) return nullptr;
    AVFrame* f = pixels->mutableFrame();
    for (int y = 0; y < height; ++y) {
        // Rows are addressed through linesize because they may be padded beyond the width. The
        // diagonal ramp moves by 8 per frame and wraps at 256, so successive pictures differ.
        for (int x = 0; x < width; ++x) f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(x + y + index * 8);
    }
    // The chroma planes have half the width and height in YUV420P. Plane 1 drifts by 1 per frame
    // and plane 2 by 2, so frame 11 holds 139 and 150.
    for (int p = 1; p < 3; ++p) {
        for (int y = 0; y < height / 2; ++y) {
            for (int x = 0; x < width / 2; ++x)
                f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>(128 + p * index);
        }
    }
    SampleTiming timing;
    timing.presentationTime = MediaTime::make(index, 30);
    timing.duration = MediaTime::make(1, 30);
    return SampleBuffer::makeVideo(FormatDescription::rawVideo(PixelFormat::YUV420P, width, height), timing, pixels);
}

// Decoded pictures of an Annex B stream, with their sizes.
std::vector<std::pair<int, int>> decode(const std::string& stream) {
    std::vector<std::pair<int, int>> pictures;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return pictures;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* pic = av_frame_alloc();
    if (ctx && parser && pkt && pic && avcodec_open2(ctx, codec, nullptr) == 0) {
        // One packet may yield no picture or several, so the decoder is emptied after each
        // accepted packet.
        auto drain = [&] {
            while (avcodec_receive_frame(ctx, pic) == 0) pictures.emplace_back(pic->width, pic->height);
        };
        std::vector<uint8_t> data(stream.begin(), stream.end());
        // FFmpeg may read past the end of its input, so zeroed padding is added. The loop still
        // counts from stream.size(), which keeps the padding from being parsed as data.
        data.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        const uint8_t* p = data.data();
        int left = static_cast<int>(stream.size());
        while (left > 0) {
            int used =
                av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, p, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            if (used < 0) break;
            p += used;
            left -= used;
            if (pkt->size > 0 && avcodec_send_packet(ctx, pkt) == 0) drain();
        }
        // The parser recognises the end of a frame by the start of the next, so it still holds the
        // last one. Empty input makes it hand that frame over.
        av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (pkt->size > 0 && avcodec_send_packet(ctx, pkt) == 0) drain();
        // A null packet tells the decoder that the stream has ended, so it releases pictures it
        // held back for reordering.
        avcodec_send_packet(ctx, nullptr);
        drain();
    }
    av_frame_free(&pic);
    av_packet_free(&pkt);
    if (parser) av_parser_close(parser);
    avcodec_free_context(&ctx);
    return pictures;
}

TEST(RawVideoDecode, EncodedFramesDecodeBackAtTheLevelSize) {
    brv::test::TempDir dir("brvr-decode");
    ASSERT_TRUE(dir.isValid());
    brv::UserDefaults defaults((dir.path() / "defaults.ini").string());
    BRVRDefaults::setSharedUserDefaults(&defaults);

    const int kFrames = 12;
    const std::string path = (dir.path() / "v.brvrv").string();
    // Declared before the encoder and therefore destroyed after it, so the encoder's delegate
    // pointer does not outlive its target.
    WritingDelegate delegate(path);
    brv::Error error;
    auto encoder = BRVRH264Encoder::create(300000, 320, 240, 30.0, 0, &error);
    ASSERT_TRUE(encoder) << error.message();
    encoder->setDelegate(&delegate);
    for (int i = 0; i < kFrames; ++i) {
        auto f = frame(i, 320, 240);
        ASSERT_TRUE(f);
        ASSERT_TRUE(encoder->encodeSampleBuffer(f, &error)) << error.message();
    }
    // The encoder is stopped and detached before the file is closed, since a frame delivered after
    // the close would be refused. The counters are then read without the lock.
    encoder->stop();
    encoder->setDelegate(nullptr);
    ASSERT_TRUE(delegate.close()) << delegate.error_.message();
    EXPECT_EQ(delegate.written_, kFrames);
    EXPECT_GE(delegate.keyframes_, 1);

    const auto file = brvr::dump::parseRawSampleFile(brv::test::readFile(path));
    ASSERT_EQ(file.error, "");
    ASSERT_TRUE(file.video && file.videoFormat);
    EXPECT_EQ(file.videoFormat->biWidth, 320);
    EXPECT_EQ(file.videoFormat->biHeight, 240);
    EXPECT_EQ(file.videoFormat->aspectX, 4u);
    EXPECT_EQ(file.videoFormat->aspectY, 3u);
    ASSERT_EQ(file.records.size(), static_cast<size_t>(kFrames));
    // Decoding has to begin at a keyframe, so the first record must be marked as one.
    EXPECT_TRUE(file.records[0].sync);
    for (size_t i = 0; i < file.records.size(); ++i) {
        EXPECT_EQ(file.records[i].start, ConvertToHNS(static_cast<int64_t>(i), 30)) << i;
        EXPECT_EQ(file.records[i].end - file.records[i].start, 333333) << i;
    }

    const auto pictures = decode(brvr::dump::annexBStream(file));
    // The size loop below would pass on an empty result, which decode also returns when no decoder
    // can be opened; this count rules that out.
    EXPECT_EQ(pictures.size(), static_cast<size_t>(kFrames));
    for (const auto& [w, h] : pictures) {
        EXPECT_EQ(w, 320);
        EXPECT_EQ(h, 240);
    }
    // The shared pointer refers to a local object, so it is cleared before that object goes out of
    // scope.
    BRVRDefaults::setSharedUserDefaults(nullptr);
}

}  // namespace
