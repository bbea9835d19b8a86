/*
 * Drives BRVRLocalViewWriter with synthetic PCM and frames from a real BRVRH264Encoder, then
 * checks the finished movie, the loss counters, the log lines and the reported errors. The working
 * order is create, startAtSourceTime, the process calls, then stopWithError. A process call may
 * leave its buffer pending on a delivery queue, so the tests either poll the pending counts or
 * block that queue on purpose. Each test writes inside its fixture's own folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "dispatch/Dispatch.h"
#include "recorder/Recording/BRVErrors.h"
#include "recorder/Recording/BRVRH264Encoder.h"
#include "recorder/Recording/BRVRLocalViewWriter.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/platform/codec/support/CodecTestSupport.h"
#include "tests/recorder/Recording/encoders/EngineSettingsFixture.h"

using brv::media::FormatDescription;
using brv::media::MediaTime;
using brv::media::SampleBuffer;
using brv::media::SampleBufferPtr;

namespace {

// Keeps the AVCC buffers, the form processAVCCBuffer takes, and ignores the Annex B ones.
// Deliveries append under the mutex; the test reads frames without it, and does so only after
// encoder->stop().
class AvccCollector : public BRVRH264EncoderDelegate {
public:
    void deliverAnnexBBuffer(const SampleBufferPtr&, bool, BRVRH264Encoder*, int32_t) override {}
    void deliverAVCCBuffer(const SampleBufferPtr& buffer, BRVRH264Encoder*, int32_t) override {
        std::lock_guard lock(mutex);
        frames.push_back(buffer);
    }
    std::mutex mutex;
    std::vector<SampleBufferPtr> frames;
};

// A text search, not a JSON parse: it takes the first quoted key at or after from, so callers pass
// the position of the section they mean. Quotes before the value are skipped because ffprobe
// writes some numbers, such as durations, as strings. A missing key gives -1, as does a from of
// npos, so a section that was not found fails the caller's check.
double jsonNumber(const std::string& json, const std::string& key, size_t from = 0) {
    const size_t k = json.find("\"" + key + "\"", from);
    if (k == std::string::npos) return -1;
    size_t v = json.find(':', k) + 1;
    while (v < json.size() && (json[v] == ' ' || json[v] == '"')) ++v;
    return std::atof(json.c_str() + v);
}

class LocalViewFixture : public brv::test::EngineSettingsFixture {
protected:
    std::string path() const { return (folder() / "stream.localview.mp4").string(); }
    brv::media::FormatDescriptionPtr pcm = FormatDescription::pcmS16Interleaved(44100, 2);
};

TEST_F(LocalViewFixture, TwoSecondsPlayWithH264AndAac) {
    // A file from an earlier run is replaced.
    std::ofstream(path()) << "not a movie";

    // Starts two hours into the source clock, so the duration check near 2.0 s also proves that
    // the file's timeline counts from the start time and not from zero. INT64_C keeps the product
    // in 64 bits.
    const MediaTime start = MediaTime::make(INT64_C(7200) * 1000000000, 1000000000);
    AvccCollector video;
    auto encoder = BRVRH264Encoder::create(300000, 320, 240, 30, 0, nullptr);
    ASSERT_TRUE(encoder);
    encoder->setDelegate(&video);
    for (int i = 0; i < 60; ++i) {
        // Multiplying before dividing keeps the truncation under one nanosecond per frame, with no
        // build-up: frame 1 is at 33333333 ns, frame 30 at exactly 1 s.
        const MediaTime t = start + MediaTime::make(i * INT64_C(1000000000) / 30, 1000000000);
        ASSERT_TRUE(encoder->encodeSampleBuffer(
            brv::test::makeVideoFrame(brv::media::PixelFormat::NV12, 320, 240, i, t), nullptr));
    }
    encoder->stop();
    ASSERT_EQ(video.frames.size(), 60u);

    brv::Error error;
    // The video input is built from the format description of an encoded frame, which is why the
    // encoding comes before the writer.
    auto writer = BRVRLocalViewWriter::create(path(), pcm, 96000, video.frames[0]->formatDescription(), &error);
    ASSERT_TRUE(writer) << error.message();
    EXPECT_TRUE(writer->hasAudioInput());
    EXPECT_TRUE(writer->hasVideoInput());
    EXPECT_EQ(writer->maxPendings(), 8);
    ASSERT_TRUE(writer->startAtSourceTime(start, &error)) << error.message();

    int64_t audioFrames = 0;
    size_t v = 0;
    // Audio sets the pace. The first 1024 frames end at 23 ms, so only video frame 0 follows them;
    // frame 1, at 33 ms, goes after the second chunk, which ends at 46 ms.
    while (audioFrames < 2 * 44100) {
        // 88200 frames make 86 chunks of 1024 and a last one of 136.
        const int n = int(std::min<int64_t>(1024, 2 * 44100 - audioFrames));
        auto b = SampleBuffer::makePCM(pcm, start + MediaTime::make(audioFrames, 44100),
                                       brv::test::makeTone(n, 2, 44100, audioFrames));
        EXPECT_TRUE(writer->processPCMBuffer(b, nullptr));
        audioFrames += n;
        // Video in time order with the audio, as the hub hands it over.
        while (v < video.frames.size() &&
               video.frames[v]->presentationTime() <= start + MediaTime::make(audioFrames, 44100)) {
            EXPECT_TRUE(writer->processAVCCBuffer(video.frames[v++], nullptr));
        }
        // Stay within the in-flight limit; the limit itself is tested below.
        while (writer->audioPendings() > 4 || writer->videoPendings() > 4) std::this_thread::yield();
    }
    while (v < video.frames.size()) {
        EXPECT_TRUE(writer->processAVCCBuffer(video.frames[v++], nullptr));
        while (writer->videoPendings() > 4) std::this_thread::yield();
    }
    // Stop lets the buffers still in flight reach the file.
    ASSERT_TRUE(writer->stopWithError(&error)) << error.message();
    EXPECT_EQ(writer->audioFailures(), 0);
    EXPECT_EQ(writer->videoFailures(), 0);

    const std::string json = brv::test::ffprobeJson(path());
    const size_t h264 = json.find("\"codec_name\": \"h264\"");
    ASSERT_NE(h264, std::string::npos) << json;
    ASSERT_NE(json.find("\"codec_name\": \"aac\""), std::string::npos) << json;
    // Searching from the h264 entry skips an audio stream listed before it, whose nb_frames would
    // otherwise be found first.
    EXPECT_EQ(jsonNumber(json, "nb_frames", h264), 60);
    EXPECT_EQ(jsonNumber(json, "height", h264), 240);
    // The tolerance leaves room for about two AAC frames of 1024 samples, 23 ms each.
    EXPECT_NEAR(jsonNumber(json, "duration", json.find("\"format\"")), 2.0, 0.05) << json;
}

TEST_F(LocalViewFixture, ABufferBeyondTheInFlightLimitIsDropped) {
    brv::test::LogCapture log;
    auto writer = BRVRLocalViewWriter::create(path(), pcm, 96000, nullptr, nullptr);
    ASSERT_TRUE(writer);
    EXPECT_FALSE(writer->hasVideoInput());
    ASSERT_TRUE(writer->startAtSourceTime(MediaTime::make(0, 1), nullptr));

    // Hold the delivery queue: the writer stalls.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Buffers queued behind this task stay pending until the promise is set, which makes the
    // overflow certain and not a matter of timing.
    writer->audioDeliveryQueue()->async([released] { released.wait(); });

    // Buffers 0 to 7 fill the limit of eight and the ninth is dropped. processPCMBuffer still
    // returns true for it; the loss shows only in audioFailures and the log.
    for (int i = 0; i < 9; ++i) {
        // 4096 zero bytes are 1024 frames of two 16-bit channels, matching the timestamp step.
        auto b = SampleBuffer::makePCM(pcm, MediaTime::make(i * 1024, 44100), std::vector<uint8_t>(4096));
        EXPECT_TRUE(writer->processPCMBuffer(b, nullptr));
    }
    EXPECT_EQ(writer->audioPendings(), 8);
    EXPECT_EQ(writer->audioFailures(), 1);
    EXPECT_EQ(log.count("LocalView Audio dropped (1): buffer overflow."), 1u) << log.all();

    // Video has no input here: every video buffer is a loss.
    EXPECT_TRUE(writer->processAVCCBuffer(
        SampleBuffer::makeData(FormatDescription::h264(16, 16, {{0x67, 0x4D, 0x40, 0x1E}}, {{0x68}}),
                               {MediaTime::make(0, 1), {}, {}}, 1, std::vector<uint8_t>{0, 0, 0, 1, 0x65}),
        nullptr));
    EXPECT_EQ(writer->videoFailures(), 1);

    // Must come before the stop, which waits for the pending buffers to go through the blocked
    // queue.
    release.set_value();
    brv::Error error;
    EXPECT_TRUE(writer->stopWithError(&error)) << error.message();
    EXPECT_EQ(writer->audioPendings(), 0);
    // Still 1: the eight held buffers were delivered late but not lost.
    EXPECT_EQ(writer->audioFailures(), 1);
}

// Calls the failure counters directly, so the writer is never started. Audio and video count
// separately, and each case captures its own log.
TEST_F(LocalViewFixture, LossLogIsThinnedToTheFirstNineAndEveryHundredth) {
    auto writer = BRVRLocalViewWriter::create(path(), pcm, 96000, nullptr, nullptr);
    ASSERT_TRUE(writer);
    struct Case {
        bool audio;
        int32_t reason;
        const char* format;  // null: counted without a line
    };
    const Case cases[] = {
        {true, 3, "LocalView Audio dropped (%d): AVAssetWriterInput is not ready."},
        {false, 1, "LocalView Video dropped (%d): buffer overflow."},
    };
    for (const auto& c : cases) {
        brv::test::LogCapture log;
        for (int i = 0; i < 200; ++i)
            c.audio ? writer->audioFailureWithReason(c.reason) : writer->videoFailureWithReason(c.reason);
        std::vector<std::string> expected;
        for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 100, 200}) {
            char line[200];
            std::snprintf(line, sizeof line, c.format, n);
            expected.push_back(line);
        }
        EXPECT_EQ(log.lines(), expected);
    }
    // An unknown reason is counted without a line.
    brv::test::LogCapture log;
    writer->audioFailureWithReason(7);
    // The 200 losses of the first case plus this one: a single audio counter runs across all
    // reasons.
    EXPECT_EQ(writer->audioFailures(), 201);
    EXPECT_TRUE(log.lines().empty()) << log.all();
}

TEST_F(LocalViewFixture, FailuresOfConstructionStartAndStop) {
    // A path that cannot be deleted (a folder with a file in it) fails the construction.
    std::filesystem::create_directories(path());
    std::ofstream(std::filesystem::path(path()) / "inside") << "x";
    brv::Error error;
    EXPECT_FALSE(BRVRLocalViewWriter::create(path(), pcm, 96000, nullptr, &error));
    EXPECT_NE(error.code(), 0);

    // A writer whose file cannot be made refuses to start and then to finish.
    const std::string unreachable = (folder() / "missing" / "x.localview.mp4").string();
    // The parent folder does not exist, yet construction succeeds; the failure first appears at
    // the start.
    auto writer = BRVRLocalViewWriter::create(unreachable, pcm, 96000, nullptr, &error);
    ASSERT_TRUE(writer) << error.message();
    EXPECT_FALSE(writer->startAtSourceTime(MediaTime::make(0, 1), &error));
    EXPECT_EQ(error.code(), -2);
    EXPECT_EQ(error.localizedDescription(),
              "False. Detail error information is not avilable. [self.writer startWriting]");
    EXPECT_FALSE(writer->stopWithError(&error));
    EXPECT_EQ(error.code(), -21001);
    EXPECT_EQ(error.localizedDescription(),
              "Failed to complete finishWritingWithCompletionHandler of local view. State=3.");

    // A format that is not H.264 is refused as video input.
    EXPECT_FALSE(BRVRLocalViewWriter::create((folder() / "v.mp4").string(), nullptr, 96000, pcm, &error));
    EXPECT_EQ(error.code(), -2);
}

}  // namespace
