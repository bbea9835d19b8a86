/*
 * Writes short mp4 files with MovieWriter and checks them through ffprobe's JSON. The calls follow
 * one order: create, add the inputs, startWriting, startSessionAtSourceTime, append buffers,
 * finishWriting. Source times begin well after zero, and the session start is what maps them to
 * the beginning of the file. The tests cover H.264 with PCM that ends up as AAC, ready-made AAC
 * packets, lost and repeated audio buffers, and a path that cannot be opened.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "codec/AACEncoderSession.h"
#include "codec/H264CompressionSession.h"
#include "codec/MovieWriter.h"
#include "tests/platform/codec/support/CodecTestSupport.h"
#include "tests/support/TestFiles.h"

using namespace brv;
using namespace brv::codec;
using media::MediaTime;

extern "C" {
#include <libavcodec/packet.h>
}

namespace {

bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The value of the first `"key": ` in the JSON text, as a number.
double jsonNumber(const std::string& json, const std::string& key, size_t from = 0) {
    // The quotes are part of the search, so duration does not match duration_ts. Only the first
    // hit after from counts: callers pass the position of a stream's codec_name to read that
    // stream's fields. A missing key gives -1.
    const size_t k = json.find("\"" + key + "\"", from);
    if (k == std::string::npos) return -1;
    // ffprobe prints some numbers as strings. For "duration": "2.000000" the loop steps over the
    // blank and the quote, and atof stops at the closing quote.
    size_t v = json.find(':', k) + 1;
    while (v < json.size() && (json[v] == ' ' || json[v] == '"')) ++v;
    return std::atof(json.c_str() + v);
}

TEST(MovieWriterTest, TwoSecondsOfH264AndAacPlay) {
    test::TempDir dir;
    const std::string path = (dir.path() / "movie.mp4").string();

    std::vector<media::SampleBufferPtr> video;
    H264SessionSettings s;
    s.width = 320;
    s.height = 240;
    s.averageBitRate = 300000;
    s.expectedFrameRate = 30;
    int status = 0;
    auto session = H264CompressionSession::create(
        s, [&](int, const media::SampleBufferPtr& b) { video.push_back(b); }, &status);
    ASSERT_TRUE(session);
    const MediaTime start = MediaTime::make(1000, 1);  // capture times do not start at zero
    for (int i = 0; i < 60; ++i)
        session->encodeFrame(test::makeTestPicture(media::PixelFormat::YUV420P, 320, 240, i),
                             start + MediaTime::make(i, 30), i == 0);
    session->completeFrames();
    ASSERT_EQ(video.size(), 60u);

    auto writer = MovieWriter::create(path, &status);
    ASSERT_TRUE(writer);
    auto pcm = media::FormatDescription::pcmS16Interleaved(44100, 2);
    ASSERT_EQ(writer->addAudioInput(pcm, 96000), 0);
    ASSERT_EQ(writer->addVideoInput(session->formatDescription()), 0);
    EXPECT_FALSE(writer->canAddVideoInput(session->formatDescription())) << "one input per medium";
    ASSERT_TRUE(writer->startWriting());
    writer->startSessionAtSourceTime(start);

    // Audio in uneven buffers, interleaved with the video as capture would.
    int64_t audioFrames = 0;
    size_t v = 0;
    while (audioFrames < 2 * 44100) {
        // 88200 frames make 58 buffers of 1500 and a last one of 1200, so the sound ends at
        // exactly 2 s.
        const int n = std::min<int64_t>(1500, 2 * 44100 - audioFrames);
        auto b = media::SampleBuffer::makePCM(pcm, start + MediaTime::make(audioFrames, 44100),
                                              test::makeTone(n, 2, 44100, audioFrames));
        ASSERT_TRUE(writer->appendSampleBuffer(media::MediaType::Audio, b));
        audioFrames += n;
        // Video catches up with the end of the audio written so far. After the first buffer that
        // is 1500 / 44100 = 0.034 s, so frames 0 and 1, at 0 and 0.033 s, go in.
        while (v < video.size() && video[v]->presentationTime() <= start + MediaTime::make(audioFrames, 44100))
            ASSERT_TRUE(writer->appendSampleBuffer(media::MediaType::Video, video[v++]));
    }
    while (v < video.size()) ASSERT_TRUE(writer->appendSampleBuffer(media::MediaType::Video, video[v++]));
    // A time that does not move forward cannot be stored.
    EXPECT_FALSE(writer->appendSampleBuffer(media::MediaType::Video, video[10]));

    ASSERT_TRUE(writer->finishWriting());
    EXPECT_EQ(writer->status(), MovieWriter::Status::Completed);
    EXPECT_FALSE(writer->appendSampleBuffer(media::MediaType::Audio,
                                            media::SampleBuffer::makePCM(pcm, start, std::vector<uint8_t>(4))));

    const std::string json = test::ffprobeJson(path);
    ASSERT_TRUE(contains(json, "\"codec_name\": \"h264\"")) << json;
    ASSERT_TRUE(contains(json, "\"codec_name\": \"aac\"")) << json;
    // Audio was added first, so the fields are looked up from the H.264 entry onwards to avoid
    // reading those of the AAC stream.
    const size_t videoAt = json.find("\"codec_name\": \"h264\"");
    EXPECT_EQ(jsonNumber(json, "nb_frames", videoAt), 60);
    EXPECT_EQ(jsonNumber(json, "width", videoAt), 320);
    EXPECT_NEAR(jsonNumber(json, "duration", json.find("\"format\"")), 2.0, 0.05) << json;
    // 60 frames at 30 per second from the session's start: the track starts at
    // 0 and lasts 2 s, its last frame included.
    EXPECT_NEAR(jsonNumber(json, "start_time", videoAt), 0.0, 0.001) << json;
    EXPECT_NEAR(jsonNumber(json, "duration", videoAt), 2.0, 0.005) << json;
}

TEST(MovieWriterTest, AacPacketsArePassedThrough) {
    test::TempDir dir;
    const std::string path = (dir.path() / "audio.mp4").string();
    int status = 0;
    auto aac = AACEncoderSession::create(44100, 2, 128000, &status);
    ASSERT_TRUE(aac);
    auto writer = MovieWriter::create(path, &status);
    ASSERT_TRUE(writer);
    ASSERT_EQ(writer->addAudioInput(aac->formatDescription(), 128000), 0);
    ASSERT_TRUE(writer->startWriting());
    const MediaTime start = MediaTime::make(50, 1);
    writer->startSessionAtSourceTime(start);

    // 20 frames of tone, then the end; each packet stamped by its place.
    const auto tone = test::makeTone(20 * 1024, 2, 44100, 0);
    AVPacket* pkt = av_packet_alloc();
    int written = 0;
    auto drain = [&] {
        while (aac->receivePacket(pkt) == 0) {
            // The time comes from the number of packets written, not from the encoder: the packet
            // with written = 3 is stamped start + 3072 / 44100 s.
            auto b = media::SampleBuffer::makeData(
                aac->formatDescription(),
                {start + MediaTime::make(int64_t(written) * 1024, 44100), {}, MediaTime::make(1024, 44100)}, 1, pkt,
                true);
            av_packet_unref(pkt);
            // This ASSERT leaves only the lambda, not the test. A refused packet is not counted,
            // so the check of written further down would fail as well.
            ASSERT_TRUE(writer->appendSampleBuffer(media::MediaType::Audio, b));
            ++written;
        }
    };
    for (int i = 0; i < 20; ++i) {
        // 1024 stereo 16-bit frames take 1024 * 2 * 2 = 4096 bytes.
        ASSERT_EQ(aac->sendFrame(tone.data() + size_t(i) * 4096, 1024), 0);
        drain();
    }
    // The encoder still holds sound back at this point. The end signal releases it for the second
    // drain, which is why 20 frames in give 21 packets out.
    aac->sendEnd();
    drain();
    av_packet_free(&pkt);
    ASSERT_EQ(written, 21);
    // PCM is not taken by an AAC input.
    EXPECT_FALSE(writer->appendSampleBuffer(
        media::MediaType::Audio,
        media::SampleBuffer::makePCM(media::FormatDescription::pcmS16Interleaved(44100, 2),
                                     start + MediaTime::make(60, 1), std::vector<uint8_t>(4096))));
    ASSERT_TRUE(writer->finishWriting());

    const std::string json = test::ffprobeJson(path);
    const size_t audioAt = json.find("\"codec_name\": \"aac\"");
    ASSERT_NE(audioAt, std::string::npos) << json;
    EXPECT_EQ(json.find("\"codec_name\": \"h264\""), std::string::npos);
    EXPECT_EQ(jsonNumber(json, "nb_frames", audioAt), 21);
    EXPECT_NEAR(jsonNumber(json, "duration", json.find("\"format\"")), 21 * 1024 / 44100.0, 0.01) << json;
}

// The audio track follows the buffers' times, not their count: a buffer lost
// upstream leaves silence in its place and one handed over twice is not
// played twice, so the sound stays in step with the picture. A hole longer
// than 10 s is filled with 10 s of silence only.
TEST(MovieWriterTest, AudioKeepsItsPlaceAcrossLostAndRepeatedBuffers) {
    struct Case {
        const char* name;
        std::vector<int> buffers;  // indexes of 1024-frame buffers, in the order handed over
        int64_t holeAfter40;       // frames between buffers 40 and 41
        double extraSeconds;       // silence on the track beyond the buffers' own length
    };
    std::vector<int> lost, repeated;
    // lost gets 85 buffers, without number 40; repeated gets 87, with number 40 twice in a row.
    for (int i = 0; i < 86; ++i) {
        if (i != 40) lost.push_back(i);
        repeated.push_back(i);
        if (i == 40) repeated.push_back(i);
    }
    std::vector<int> all(repeated);
    // Positions 40 and 41 both hold buffer 40; dropping the second leaves the plain run from 0 to
    // 85.
    all.erase(all.begin() + 41);
    // The hole of 30 s is 1323000 frames, of which 10 s are expected as silence. The other two
    // cases must end where an undisturbed track would.
    const Case cases[] = {
        {"lost", lost, 0, 0.0}, {"repeated", repeated, 0, 0.0}, {"hole of 30 s", all, 30 * 44100, 10.0}};
    auto pcm = media::FormatDescription::pcmS16Interleaved(44100, 2);
    const MediaTime start = MediaTime::make(20, 1);
    for (const auto& c : cases) {
        test::TempDir dir;
        const std::string path = (dir.path() / "audio.mp4").string();
        int status = 0;
        auto writer = MovieWriter::create(path, &status);
        ASSERT_TRUE(writer);
        ASSERT_EQ(writer->addAudioInput(pcm, 96000), 0);
        ASSERT_TRUE(writer->startWriting());
        writer->startSessionAtSourceTime(start);
        for (int i : c.buffers) {
            // The time follows the index, so the repeated buffer carries the same time twice and
            // the lost one leaves a gap. In the hole case buffer 41 moves from frame 41984 to
            // frame 1364984.
            const int64_t at = int64_t(i) * 1024 + (i > 40 ? c.holeAfter40 : 0);
            auto b = media::SampleBuffer::makePCM(pcm, start + MediaTime::make(at, 44100),
                                                  test::makeTone(1024, 2, 44100, int64_t(i) * 1024));
            ASSERT_TRUE(writer->appendSampleBuffer(media::MediaType::Audio, b)) << c.name;
        }
        ASSERT_TRUE(writer->finishWriting()) << c.name;
        // 86 buffers of 1024 frames at 44.1 kHz end at 88064 / 44100 s.
        const std::string json = test::ffprobeJson(path);
        const size_t audioAt = json.find("\"codec_name\": \"aac\"");
        ASSERT_NE(audioAt, std::string::npos) << json;
        // The expected ends are 1.997 s, and 11.997 s with the hole. One buffer lasts 0.023 s,
        // over ten times the tolerance, so a single one missing or doubled would show.
        EXPECT_NEAR(jsonNumber(json, "duration", audioAt), 88064 / 44100.0 + c.extraSeconds, 0.002) << c.name << json;
    }
}

TEST(MovieWriterTest, FailedStartLeavesFailedStatus) {
    int status = 0;
    // create() succeeds even though the folder does not exist; the failure appears in
    // startWriting(), and finishWriting() then fails as well.
    auto writer = MovieWriter::create("/nonexistent-dir/x/movie.mp4", &status);
    ASSERT_TRUE(writer);
    ASSERT_EQ(writer->addAudioInput(media::FormatDescription::pcmS16Interleaved(44100, 2), 96000), 0);
    EXPECT_FALSE(writer->startWriting());
    EXPECT_EQ(writer->status(), MovieWriter::Status::Failed);
    EXPECT_NE(writer->lastError(), 0);
    EXPECT_FALSE(writer->errorDescription().empty());
    EXPECT_FALSE(writer->finishWriting());
}

}  // namespace
