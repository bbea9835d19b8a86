// The encoding hub with its real encoders and writers, fed with synthetic
// capture: what lands in the recording folder, the stream's time base, the
// intake limits and completion.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/Clock.h"
#include "dispatch/Dispatch.h"
#include "recorder/Recording/BRVErrors.h"
#include "recorder/Recording/BRVRDefaults.h"
#include "recorder/Recording/BRVREncoder.h"
#include "recorder/Recording/BRVRVideoQualitySettings.h"
#include "settings/UserDefaults.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/recorder/Recording/hub/RawSampleFile.h"
#include "tests/recorder/Recording/hub/SyntheticMedia.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestFiles.h"

namespace {

using brv::Error;
using hubtest::patternFrame;
using hubtest::readRawSampleFile;
using hubtest::toneBuffer;

constexpr const char* kStreamId = "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9";  // given in upper case
constexpr const char* kSid = "0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9";
constexpr const char* kSidUpper = "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9";
constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr int kAudioBitrate = 128000;
// 2001-09-09 01:46:40 UTC, 10^9 s after 1970: 11644473600 + 10^9 s after 1601.
const auto kWallTime = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000'000));
constexpr int64_t kWallTimeHNS = 126'444'736'000'000'000;

// A two-level ladder at 320x180: 320x176 at 600000 and 160x88 at 150000 (the
// lower level has a quarter of the pixels and the floor bitrate).
BRVRVideoQualitySettings smallPreset(double framerate = 30.0, int32_t levels = 2) {
    BRVRVideoQualitySettings preset;
    preset.setIdentifier(BRVRVideoQualitySettings::StandardMotion);
    preset.setBitrate(600000);
    preset.setPixelCount(kWidth * kHeight);
    preset.setFramerate(framerate);
    preset.setMBRCount(levels);
    preset.setMBRMinBitPerPixel(0.1);
    preset.setMBRMinPixelCountFactor(0.25);
    preset.setMBRMinLimitBitrate(150000);
    preset.setMBRMinLimitPixelCount(0);
    return preset;
}

// The streams of a movie file as ffprobe sees them: codec name to start and
// duration in seconds; *output gets ffprobe's text for failure messages.
std::map<std::string, std::pair<double, double>> probeStreams(const std::string& path, std::string* output) {
    const std::string command =
        "ffprobe -v error -show_entries stream=codec_name,start_time,duration -of csv=p=0 '" + path + "' 2>&1";
    std::string probe;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[256];
        while (fgets(chunk, sizeof chunk, pipe)) probe += chunk;
        pclose(pipe);
    }
    std::map<std::string, std::pair<double, double>> streams;
    for (size_t pos = 0; pos < probe.size();) {
        const size_t end = probe.find('\n', pos);
        const std::string line = probe.substr(pos, end - pos);
        char codec[32] = {};
        double start = -1, duration = -1;
        if (std::sscanf(line.c_str(), "%31[^,],%lf,%lf", codec, &start, &duration) == 3) {
            streams[codec] = {start, duration};
        }
        pos = end == std::string::npos ? probe.size() : end + 1;
    }
    *output = probe;
    return streams;
}

struct StreamShape {
    bool audio = true;
    bool video = true;
    int32_t audioBitrate = kAudioBitrate;
    BRVRVideoQualitySettings preset = smallPreset();
};

class HubTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        defaults_ = std::make_unique<brv::UserDefaults>((dir_.path() / "defaults.ini").string());
        // The tests feed faster than real time; deep queues keep every buffer
        // unless a test is about the limits.
        defaults_->setInteger("EncodingAudioMaxPendings", 100000);
        defaults_->setInteger("EncodingVideoMaxPendings", 100000);
        defaults_->setInteger("LocalViewMaxPendings", 100000);
        BRVRDefaults::setSharedUserDefaults(defaults_.get());
        BRVRDefaults::recreateSharedInstance();
        // Time stamps at one instant, so that the files' wall times can be
        // checked to the tick.
        clock_.holdWallNow(kWallTime);
    }

    void TearDown() override {
        BRVRDefaults::setSharedUserDefaults(nullptr);
        BRVRDefaults::recreateSharedInstance();
    }

    std::string folder() const { return (dir_.path() / "rec").string(); }
    std::filesystem::path fileInFolder(const std::string& name) const { return dir_.path() / "rec" / name; }

    std::shared_ptr<BRVREncoder> makeHub(const StreamShape& shape, BRVREncoderEnvironment environment = {},
                                         Error* error = nullptr) {
        if (!environment.clock) environment.clock = &clock_;
        return BRVREncoder::create(shape.audio, shape.audioBitrate, shape.video, shape.preset, kWidth, kHeight,
                                   folder(), "DV", kStreamId, std::nullopt, std::nullopt, error, environment);
    }

    // The local view starts with level 0's first encoded frame; a capture in
    // real time has it within a frame or two, so the tests let the encoder
    // and the writer catch up once rather than outrun them by most of a second.
    static void waitForFirstEncodedFrame(BRVREncoder& hub) {
        brv::test::waitUntil([&] { return hub.hasLocalView(); });
    }

    // A capture in real time stops with level 0 caught up; what the encoders
    // still hold at stop reaches the raw files but, on purpose, not the local
    // view. Tests that check the local view's length stop the same way.
    static void waitForLevel0Output(BRVREncoder& hub, int frames) {
        brv::test::waitUntil([&] { return hub.countVideoOut() >= frames; });
    }

    // Audio in 441-frame buffers and video at 30 fps, interleaved as capture
    // delivers them, `seconds` long, each medium starting at its offset.
    void feed(BRVREncoder& hub, double seconds, int64_t audioOffsetFrames = 0, int64_t videoOffsetFrames = 0) {
        const int audioBuffers = static_cast<int>(seconds * 100);
        const int videoFrames = static_cast<int>(seconds * 30);
        int v = 0;
        for (int a = 0; a < audioBuffers; ++a) {
            EXPECT_TRUE(hub.deliverAudioFrame(toneBuffer(int64_t{a} * 441, 441, audioOffsetFrames), nullptr));
            while (v < videoFrames && v * 100 <= a * 30) {
                EXPECT_TRUE(
                    hub.deliverVideoFrame(patternFrame(v, kWidth, kHeight, 30, videoOffsetFrames), nullptr, nullptr));
                if (v == 0) waitForFirstEncodedFrame(hub);
                ++v;
            }
        }
        for (; v < videoFrames; ++v) {
            EXPECT_TRUE(
                hub.deliverVideoFrame(patternFrame(v, kWidth, kHeight, 30, videoOffsetFrames), nullptr, nullptr));
        }
    }

    brv::test::TempDir dir_{"brv-hub"};
    std::unique_ptr<brv::UserDefaults> defaults_;
    // Nothing moves it: waits end as their outcomes come.
    brv::ManualClock clock_;
    brv::test::LogCapture logs_;
};

// ---------------------------------------------------------------------------
// A whole stream: every file of the recording folder

TEST_F(HubTest, AudioVideoStreamWritesEveryListedFile) {
    auto hub = makeHub({});
    ASSERT_TRUE(hub) << logs_.all();
    ASSERT_EQ(hub->mbrCount(), 2);
    feed(*hub, 2.0);
    waitForLevel0Output(*hub, 60);
    Error error;
    ASSERT_TRUE(hub->completeWithError(&error)) << error.message() << "\n" << logs_.all();

    const std::string audioName = std::string(kSid) + ".DV.128000.brvra";
    const std::string histName = std::string(kSid) + ".hist.dat";
    const std::array<std::string, 2> videoNames = {std::string(kSid) + ".DV.600000.brvrv",
                                                   std::string(kSid) + ".DV.150000.brvrv"};
    std::set<std::string> files;
    ASSERT_TRUE(hub->getFileList(&files, &error)) << error.message();
    EXPECT_EQ(files, (std::set<std::string>{audioName, histName, videoNames[0], videoNames[1]}));
    for (const auto& name : files) EXPECT_TRUE(std::filesystem::exists(fileInFolder(name))) << name;
    EXPECT_EQ(hub->localViewPath(), folder() + "/" + kSid + ".DV.localview.mp4");

    // Raw audio: one 1024-frame AAC packet per record, starts counted from the
    // first sample; the first two records are absolute (the first starts at 0).
    {
        const auto file = readRawSampleFile(fileInFolder(audioName));
        ASSERT_EQ(file.problem, "");
        EXPECT_EQ(file.i64(24), kWallTimeHNS) << "rtStartWallTime";
        EXPECT_EQ(file.i64(32), kWallTimeHNS) << "rtEndWallTime set by the close";
        ASSERT_EQ(file.format.size(), 20u);
        EXPECT_EQ(file.format[2], 2);                                                    // channels
        EXPECT_EQ(file.format[4] | file.format[5] << 8, 44100 & 0xFFFF);                 // samples per second
        EXPECT_EQ(file.format[8] | file.format[9] << 8 | file.format[10] << 16, 16000);  // bitrate / 8
        EXPECT_EQ(file.format[18], 0x12);
        EXPECT_EQ(file.format[19], 0x10);
        const size_t frames = 200 * 441;
        ASSERT_GE(file.records.size(), frames / 1024);
        ASSERT_LE(file.records.size(), frames / 1024 + 3);
        std::vector<int> flags, expectedFlags;
        std::vector<int64_t> starts, expectedStarts, durations;
        for (size_t k = 0; k < file.records.size(); ++k) {
            const auto& r = file.records[k];
            flags.push_back(r.flags);
            expectedFlags.push_back(k < 2 ? 0x0C : 0x14);
            starts.push_back(r.start);
            expectedStarts.push_back(static_cast<int64_t>(k) * 1024 * 10'000'000 / 44100);
            durations.push_back(r.end - r.start);
            EXPECT_GT(r.payload.size(), 0u);
        }
        EXPECT_EQ(flags, expectedFlags);
        EXPECT_EQ(starts, expectedStarts);
        // 1024 frames at 44.1 kHz, truncated.
        EXPECT_EQ(durations, std::vector<int64_t>(durations.size(), 232199));
    }

    // Level file: a byte per 4410 frames and the final byte of the close.
    EXPECT_EQ(std::filesystem::file_size(fileInFolder(histName)), 200u * 441 / 4410 + 1);

    // Raw video: every level decodes back into all 60 frames at its size.
    const std::array<std::pair<int, int>, 2> sizes = {{{320, 176}, {160, 88}}};
    const std::array<uint32_t, 2> bitrates = {600000, 150000};
    for (size_t level = 0; level < 2; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        const auto file = readRawSampleFile(fileInFolder(videoNames[level]));
        ASSERT_EQ(file.problem, "");
        EXPECT_EQ(file.i64(24), kWallTimeHNS);
        ASSERT_GE(file.format.size(), 140u);
        const auto u32 = [&](size_t o) {
            return uint32_t(file.format[o]) | uint32_t(file.format[o + 1]) << 8 | uint32_t(file.format[o + 2]) << 16 |
                   uint32_t(file.format[o + 3]) << 24;
        };
        EXPECT_EQ(u32(8), static_cast<uint32_t>(sizes[level].first));
        EXPECT_EQ(u32(12), static_cast<uint32_t>(sizes[level].second));
        EXPECT_EQ(u32(32), bitrates[level]);
        ASSERT_EQ(file.records.size(), 60u);
        EXPECT_TRUE(file.records[0].syncPoint());
        for (size_t i = 0; i < file.records.size(); ++i) {
            EXPECT_EQ(file.records[i].start, static_cast<int64_t>(i) * 10'000'000 / 30) << "frame " << i;
        }
        const auto decoded = hubtest::decodeVideoRecords(file);
        EXPECT_EQ(decoded.problem, "");
        EXPECT_EQ(decoded.frames, 60);
        EXPECT_EQ(decoded.width, sizes[level].first);
        EXPECT_EQ(decoded.height, sizes[level].second);
    }

    // The local view plays: H.264 and AAC, two seconds long from the start.
    std::string probe;
    auto streams = probeStreams(hub->localViewPath(), &probe);
    ASSERT_EQ(streams.size(), 2u) << probe;
    for (const char* codec : {"h264", "aac"}) {
        EXPECT_NEAR(streams[codec].first, 0.0, 0.05) << codec << "\n" << probe;
        EXPECT_NEAR(streams[codec].second, 2.0, 0.1) << codec << "\n" << probe;
    }
}

// A stream of one medium lists only that medium's files, and its local view
// holds only that medium.
TEST_F(HubTest, SingleMediumStreamWritesOnlyItsOwnFiles) {
    struct Case {
        const char* name;
        bool audio;
        bool video;
        std::set<std::string> files;
        const char* codec;
    };
    const std::string sid = kSid;
    const Case cases[] = {
        {"audio only", true, false, {sid + ".DV.128000.brvra", sid + ".hist.dat"}, "aac"},
        {"video only", false, true, {sid + ".DV.600000.brvrv", sid + ".DV.150000.brvrv"}, "h264"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder());
        StreamShape shape;
        shape.audio = c.audio;
        shape.video = c.video;
        auto hub = makeHub(shape);
        ASSERT_TRUE(hub);
        for (int a = 0; c.audio && a < 100; ++a) {
            ASSERT_TRUE(hub->deliverAudioFrame(toneBuffer(int64_t{a} * 441, 441), nullptr));
        }
        for (int v = 0; c.video && v < 30; ++v) {
            ASSERT_TRUE(hub->deliverVideoFrame(patternFrame(v, kWidth, kHeight), nullptr, nullptr));
            if (v == 0) waitForFirstEncodedFrame(*hub);
        }
        if (c.video) waitForLevel0Output(*hub, 30);
        Error error;
        ASSERT_TRUE(hub->completeWithError(&error)) << error.message() << "\n" << logs_.all();
        std::set<std::string> files;
        ASSERT_TRUE(hub->getFileList(&files, &error)) << error.message();
        EXPECT_EQ(files, c.files);
        std::set<std::string> inFolder;
        for (const auto& entry : std::filesystem::directory_iterator(folder())) {
            inFolder.insert(entry.path().filename().string());
        }
        std::set<std::string> expected = c.files;
        expected.insert(sid + ".DV.localview.mp4");
        EXPECT_EQ(inFolder, expected);

        std::string probe;
        auto streams = probeStreams(hub->localViewPath(), &probe);
        ASSERT_EQ(streams.size(), 1u) << probe;
        ASSERT_EQ(streams.count(c.codec), 1u) << probe;
        EXPECT_NEAR(streams.at(c.codec).second, 1.0, 0.1) << probe;
    }
}

// ---------------------------------------------------------------------------
// The stream's time base

TEST_F(HubTest, FirstAudioBufferFixesTheTimeBase) {
    auto hub = makeHub({});
    ASSERT_TRUE(hub);
    // Audio from 10.0 s, video from 10.5 s.
    feed(*hub, 1.0, 441000, 315);
    EXPECT_EQ(hub->rtInitialTimestamp(), 100'000'000);
    ASSERT_TRUE(hub->completeWithError(nullptr)) << logs_.all();
    EXPECT_EQ(logs_.count("Initial time stamp is stored from audio: 100000000"), 1u) << logs_.all();
    EXPECT_EQ(logs_.count("Initial time stamp is stored from video: 100000000"), 0u);

    const auto audio = readRawSampleFile(fileInFolder(std::string(kSid) + ".DV.128000.brvra"));
    ASSERT_FALSE(audio.records.empty());
    EXPECT_EQ(audio.records[0].start, 0);
    const auto video = readRawSampleFile(fileInFolder(std::string(kSid) + ".DV.600000.brvrv"));
    ASSERT_FALSE(video.records.empty());
    EXPECT_EQ(video.records[0].start, 5'000'000);
}

TEST_F(HubTest, FirstVideoFrameFixesTheTimeBaseAndEarlierAudioIsIgnored) {
    auto hub = makeHub({});
    ASSERT_TRUE(hub);
    ASSERT_TRUE(hub->deliverVideoFrame(patternFrame(0, kWidth, kHeight, 30, 300), nullptr, nullptr));  // 10.0 s
    EXPECT_EQ(hub->rtInitialTimestamp(), 100'000'000);
    // 9.5 s to 9.99 s: before the time base, ignored without counting.
    for (int a = 0; a < 50; ++a) {
        EXPECT_TRUE(hub->deliverAudioFrame(toneBuffer(int64_t{a} * 441, 441, 418950), nullptr));
    }
    EXPECT_EQ(hub->countAudioIn(), 0);
    EXPECT_FALSE(std::filesystem::exists(fileInFolder(std::string(kSid) + ".DV.128000.brvra")));
    // From 10.0 s on the audio is taken, and the time base stays.
    for (int a = 50; a < 150; ++a) {
        EXPECT_TRUE(hub->deliverAudioFrame(toneBuffer(int64_t{a} * 441, 441, 418950), nullptr));
    }
    for (int v = 1; v < 30; ++v) {
        EXPECT_TRUE(hub->deliverVideoFrame(patternFrame(v, kWidth, kHeight, 30, 300), nullptr, nullptr));
    }
    EXPECT_EQ(hub->countAudioIn(), 100);
    EXPECT_EQ(hub->rtInitialTimestamp(), 100'000'000);
    ASSERT_TRUE(hub->completeWithError(nullptr)) << logs_.all();
    EXPECT_EQ(logs_.count("Initial time stamp is stored from video: 100000000"), 1u) << logs_.all();
    for (const auto& line : logs_.lines()) EXPECT_EQ(line.find("stored from audio"), std::string::npos) << line;

    const auto audio = readRawSampleFile(fileInFolder(std::string(kSid) + ".DV.128000.brvra"));
    ASSERT_FALSE(audio.records.empty());
    EXPECT_EQ(audio.records[0].start, 0);  // the first taken buffer is at 10.0 s
    const auto video = readRawSampleFile(fileInFolder(std::string(kSid) + ".DV.600000.brvrv"));
    ASSERT_EQ(video.records.size(), 30u);
    EXPECT_EQ(video.records[0].start, 0);
}

// ---------------------------------------------------------------------------
// Intake limits and the end of intake

// A serial queue that a test can hold up: nothing queued after hold() runs
// until release().
class GatedQueue final : public brv::dispatch::Queue {
public:
    explicit GatedQueue(std::string label) : inner_(std::move(label)) {}
    ~GatedQueue() override { release(); }
    const std::string& label() const override { return inner_.label(); }
    void async(brv::dispatch::Task task) override { inner_.async(std::move(task)); }
    void sync(brv::dispatch::Task task) override { inner_.sync(std::move(task)); }
    bool isCurrent() const override { return inner_.isCurrent(); }

    void hold() {
        inner_.async([this] { gate_.get_future().wait(); });
    }
    void release() {
        if (!released_.exchange(true)) gate_.set_value();
    }

private:
    brv::dispatch::SerialQueue inner_;
    std::promise<void> gate_;
    std::atomic<bool> released_{false};
};

// Every queue of the hub is a GatedQueue; `videoQueue` receives the video
// encoding queue's, which the test holds and releases.
BRVREncoderEnvironment gatedQueuesEnvironment(GatedQueue** videoQueue) {
    BRVREncoderEnvironment environment;
    environment.makeQueue = [videoQueue](const std::string& label) {
        auto queue = std::make_unique<GatedQueue>(label);
        if (label.find("videoEncodingQueue") != std::string::npos) *videoQueue = queue.get();
        return queue;
    };
    return environment;
}

TEST_F(HubTest, AudioBeyondThePendingLimitIsDroppedAndLoggedSparingly) {
    defaults_->setInteger("EncodingAudioMaxPendings", 64);
    BRVRDefaults::recreateSharedInstance();
    std::map<std::string, GatedQueue*> queues;
    BRVREncoderEnvironment environment;
    environment.makeQueue = [&queues](const std::string& label) {
        auto queue = std::make_unique<GatedQueue>(label);
        queues[label] = queue.get();
        return queue;
    };
    StreamShape shape;
    shape.video = false;
    auto hub = makeHub(shape, environment);
    ASSERT_TRUE(hub);
    EXPECT_EQ(hub->maxAudioPendings(), 64);
    ASSERT_EQ(queues.size(), 2u);
    GatedQueue* audioQueue = queues.at("com.brivaro.BRVREncoder.audioEncodingQueue");
    ASSERT_TRUE(queues.count("com.brivaro.BRVREncoder.videoEncodingQueue"));
    audioQueue->hold();

    for (int a = 0; a < 64; ++a) ASSERT_TRUE(hub->deliverAudioFrame(toneBuffer(int64_t{a} * 441, 441), nullptr));
    EXPECT_EQ(hub->audioDrops(), 0);
    ASSERT_TRUE(hub->deliverAudioFrame(toneBuffer(64 * 441, 441), nullptr));  // the 65th
    EXPECT_EQ(hub->audioDrops(), 1);
    const std::string dropLine = std::string(kSidUpper) + " Aenc Drop: ";
    EXPECT_EQ(logs_.count(dropLine + "1 (thr=64)"), 1u) << logs_.all();
    for (int a = 65; a < 64 + 100; ++a) hub->deliverAudioFrame(toneBuffer(int64_t{a} * 441, 441), nullptr);
    EXPECT_EQ(hub->audioDrops(), 100);
    EXPECT_EQ(hub->countAudioIn(), 164);
    EXPECT_EQ(logs_.count(dropLine + "9 (thr=64)"), 1u);
    EXPECT_EQ(logs_.count(dropLine + "10 (thr=64)"), 0u);
    EXPECT_EQ(logs_.count(dropLine + "99 (thr=64)"), 0u);
    EXPECT_EQ(logs_.count(dropLine + "100 (thr=64)"), 1u);

    audioQueue->release();
    ASSERT_TRUE(hub->completeWithError(nullptr)) << logs_.all();
    // The 64 queued buffers reached the level file: 28224 frames, 6 full periods.
    EXPECT_EQ(std::filesystem::file_size(fileInFolder(std::string(kSid) + ".hist.dat")), 64u * 441 / 4410 + 1);
}

TEST_F(HubTest, VideoDroppedAtTheQueueIsCheckedOncePerInterval) {
    defaults_->setInteger("EncodingVideoMaxPendings", 1);
    BRVRDefaults::recreateSharedInstance();
    GatedQueue* videoQueue = nullptr;
    StreamShape shape;
    shape.audio = false;
    auto hub = makeHub(shape, gatedQueuesEnvironment(&videoQueue));
    ASSERT_TRUE(hub && videoQueue);
    videoQueue->hold();

    // One frame waits in the queue; the other 899 of the interval are dropped.
    std::optional<Error> alert;
    for (int v = 0; v < 899; ++v) {
        ASSERT_TRUE(hub->deliverVideoFrame(patternFrame(v, kWidth, kHeight), &alert, nullptr));
        ASSERT_FALSE(alert) << "frame " << v;
    }
    ASSERT_TRUE(hub->deliverVideoFrame(patternFrame(899, kWidth, kHeight), &alert, nullptr));
    EXPECT_EQ(hub->videoDrops(), 899);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->code(), -22005);
    EXPECT_EQ(alert->localizedDescription(),
              "Video samples have been dropped severely in front of encoder. ( 899 / 900 )");
    const std::string dropLine = std::string(kSidUpper) + " Venc Drop: ";
    EXPECT_EQ(logs_.count(dropLine + "1  (thr=1)"), 1u) << logs_.all();
    EXPECT_EQ(logs_.count(dropLine + "10  (thr=1)"), 0u);
    EXPECT_EQ(logs_.count(dropLine + "800  (thr=1)"), 1u);

    // Without a warning slot the check is not made.
    alert.reset();
    ASSERT_TRUE(hub->deliverVideoFrame(patternFrame(900, kWidth, kHeight), nullptr, nullptr));
    videoQueue->release();
    ASSERT_TRUE(hub->completeWithError(nullptr)) << logs_.all();
    const auto level0 = readRawSampleFile(fileInFolder(std::string(kSid) + ".DV.600000.brvrv"));
    EXPECT_EQ(level0.records.size(), 1u);  // only the frame that was queued
}

TEST_F(HubTest, RefusedHandOversToTheEncodersAreWarnedAbout) {
    GatedQueue* videoQueue = nullptr;
    StreamShape shape;
    shape.audio = false;
    auto hub = makeHub(shape, gatedQueuesEnvironment(&videoQueue));
    ASSERT_TRUE(hub && videoQueue);

    // A frame without a picture: every level's encoder refuses it.
    const auto noPicture = [](int index) {
        brv::media::SampleTiming timing;
        timing.presentationTime = brv::media::MediaTime::make(index, 30);
        timing.duration = brv::media::MediaTime::make(1, 30);
        return brv::media::SampleBuffer::makeData(
            brv::media::FormatDescription::rawVideo(brv::media::PixelFormat::YUV420P, kWidth, kHeight), timing, 1,
            std::vector<uint8_t>(16));
    };
    std::optional<Error> alert;
    for (int v = 0; v < 899; ++v) ASSERT_TRUE(hub->deliverVideoFrame(noPicture(v), &alert, nullptr));
    EXPECT_FALSE(alert);
    // Let the queue hand over what it holds, then keep the last frame of the
    // interval in it, so that the count at the check is exact. The bound only
    // guards against a hang: under load 899 refusals take a while.
    ASSERT_TRUE(brv::test::waitUntil([&] { return hub->videoPendings() == 0; }, std::chrono::seconds(60)));
    videoQueue->hold();
    ASSERT_TRUE(hub->deliverVideoFrame(noPicture(899), &alert, nullptr));
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->code(), -22006);
    EXPECT_EQ(alert->localizedDescription(),
              "Encoder encountered max number of sample buffer delivery failures from OS media frameworks.  "
              "Failure count = 1798.");
    videoQueue->release();
    ASSERT_TRUE(hub->completeWithError(nullptr));
    EXPECT_EQ(hub->sampleDeliveryFailureCount(), 1800);
}

TEST_F(HubTest, SamplesAfterCompletionAreIgnored) {
    auto hub = makeHub({});
    ASSERT_TRUE(hub);
    feed(*hub, 0.5);
    ASSERT_TRUE(hub->completeWithError(nullptr)) << logs_.all();
    EXPECT_FALSE(hub->isRunning());
    const int audioIn = hub->countAudioIn();
    const int videoIn = hub->countVideoIn();
    const auto audioPath = fileInFolder(std::string(kSid) + ".DV.128000.brvra");
    const auto audioSize = std::filesystem::file_size(audioPath);

    Error error;
    EXPECT_TRUE(hub->deliverAudioFrame(toneBuffer(50 * 441, 441), &error));
    EXPECT_TRUE(hub->deliverVideoFrame(patternFrame(15, kWidth, kHeight), nullptr, &error));
    EXPECT_EQ(hub->countAudioIn(), audioIn);
    EXPECT_EQ(hub->countVideoIn(), videoIn);
    EXPECT_EQ(std::filesystem::file_size(audioPath), audioSize);
}

TEST_F(HubTest, CompletingAnIdleHubWaitsForNothing) {
    auto hub = makeHub({});
    ASSERT_TRUE(hub);
    ASSERT_TRUE(hub->completeWithError(nullptr));
    EXPECT_EQ(logs_.count("BRVREncoder -completeWithError: no internal process remains. Proceed."), 1u);
    EXPECT_EQ(logs_.count("BRVREncoder -completeWithError: encoding queues are empty. Proceed."), 1u);
    EXPECT_EQ(logs_.count("BRVREncoder -completeWithError: waits for internal process gone for 1 sec."), 0u);
    // Nothing was written, so nothing is listed.
    std::set<std::string> files = {"stale"};
    ASSERT_TRUE(hub->getFileList(&files, nullptr));
    EXPECT_TRUE(files.empty());
    EXPECT_FALSE(std::filesystem::exists(hub->localViewPath()));
}

// An audio file that cannot be completed (its disk is full) fails the
// completion with its error, yet every other file is still drained and
// closed; the raw audio file's error comes before the level file's.
TEST_F(HubTest, AFailedAudioFileCloseStillClosesEveryOtherFile) {
    const std::string audioName = std::string(kSid) + ".DV.128000.brvra";
    const std::string histName = std::string(kSid) + ".hist.dat";
    struct Case {
        const char* name;
        bool audioDiskFull;
        bool histDiskFull;
        const char* errorText;  // part of the failed check the error names
    };
    const Case cases[] = {
        {"raw audio file", true, false, "fseeko"},
        {"level file", false, true, "fflush"},
        {"both", true, true, "fseeko"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder());
        auto hub = makeHub({});
        ASSERT_TRUE(hub);
        if (c.audioDiskFull) std::filesystem::create_symlink("/dev/full", fileInFolder(audioName));
        if (c.histDiskFull) std::filesystem::create_symlink("/dev/full", fileInFolder(histName));
        feed(*hub, 0.5);

        Error error;
        EXPECT_FALSE(hub->completeWithError(&error));
        EXPECT_EQ(error.domain(), "com.brivaro");
        EXPECT_EQ(error.code(), -2) << error.message();
        EXPECT_NE(error.message().find(c.errorText), std::string::npos) << error.message();

        // Read while the hub still lives: only a completed close has put each
        // file's last bytes and closing wall time into it.
        for (const char* name : {".DV.600000.brvrv", ".DV.150000.brvrv"}) {
            SCOPED_TRACE(name);
            const auto file = readRawSampleFile(fileInFolder(std::string(kSid) + name));
            EXPECT_EQ(file.problem, "");
            EXPECT_EQ(file.i64(32), kWallTimeHNS) << "rtEndWallTime set by the close";
            EXPECT_EQ(file.records.size(), 15u);
        }
        if (!c.audioDiskFull) {
            const auto file = readRawSampleFile(fileInFolder(audioName));
            EXPECT_EQ(file.problem, "");
            EXPECT_EQ(file.i64(32), kWallTimeHNS);
        }
        if (!c.histDiskFull) {
            // A byte per 4410 frames plus the last one of the close.
            EXPECT_EQ(std::filesystem::file_size(fileInFolder(histName)), 50u * 441 / 4410 + 1);
        }
    }
}

// A level's video file that cannot be completed fails the completion with its
// error, yet the other levels' files are still closed.
TEST_F(HubTest, AFailedVideoFileCloseStillClosesTheOtherLevels) {
    StreamShape shape;
    shape.audio = false;
    auto hub = makeHub(shape);
    ASSERT_TRUE(hub);
    std::filesystem::create_symlink("/dev/full", fileInFolder(std::string(kSid) + ".DV.600000.brvrv"));
    for (int v = 0; v < 15; ++v) {
        ASSERT_TRUE(hub->deliverVideoFrame(patternFrame(v, kWidth, kHeight), nullptr, nullptr));
    }

    Error error;
    EXPECT_FALSE(hub->completeWithError(&error));
    EXPECT_EQ(error.domain(), "com.brivaro");
    EXPECT_EQ(error.code(), -2) << error.message();
    const auto level1 = readRawSampleFile(fileInFolder(std::string(kSid) + ".DV.150000.brvrv"));
    EXPECT_EQ(level1.problem, "");
    EXPECT_EQ(level1.i64(32), kWallTimeHNS) << "rtEndWallTime set by the close";
    EXPECT_EQ(level1.records.size(), 15u);
}

// Completion right after the first frames: level 0's first output may come
// only while completion drains the encoders, after the local view's turn to
// stop. No local view may be started then and left unfinished.
TEST_F(HubTest, NoLocalViewIsLeftOpenByOutputThatArrivesDuringCompletion) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        StreamShape shape;
        shape.audio = false;
        auto hub = makeHub(shape);
        ASSERT_TRUE(hub);
        for (int v = 0; v < 3; ++v) {
            ASSERT_TRUE(hub->deliverVideoFrame(patternFrame(v, kWidth, kHeight), nullptr, nullptr));
        }
        ASSERT_TRUE(hub->completeWithError(nullptr)) << logs_.all();
        EXPECT_FALSE(hub->hasLocalView());
        const auto video = readRawSampleFile(fileInFolder(std::string(kSid) + ".DV.600000.brvrv"));
        EXPECT_EQ(video.records.size(), 3u);  // the encoders' output still reaches the raw files
    }
}

// A delivery that never ends gets 61 one-second waits, then completion goes on.
TEST_F(HubTest, CompletionGivesUpOnARunningDeliveryAfter61Waits) {
    brv::ManualClock manual;
    std::promise<void> entered;
    std::promise<void> leave;
    std::shared_future<void> leaveFuture = leave.get_future().share();
    std::atomic<int> alerts{0};
    BRVREncoderEnvironment environment;
    environment.clock = &manual;
    // A frame rate below 1 leaves no interval for the drop checks: every frame
    // raises the report, and the first one holds its delivery here.
    environment.alertHandler = [&](const std::string& title, const std::string& message) {
        EXPECT_EQ(title, "Unable to check for dropped video frames");
        EXPECT_NE(message.find("-[BRVREncoder deliverVideoFrame:alert:error:] "), std::string::npos) << message;
        EXPECT_NE(message.find(" self.videoDropAlertIntervalFrames <= 0, skipping check"), std::string::npos);
        if (alerts.fetch_add(1) == 0) {
            entered.set_value();
            leaveFuture.wait();
        }
    };
    StreamShape shape;
    shape.audio = false;
    shape.preset = smallPreset(0.5);
    auto hub = makeHub(shape, environment);
    ASSERT_TRUE(hub) << logs_.all();
    EXPECT_EQ(hub->videoDropAlertIntervalFrames(), 0);

    std::thread delivery([&] { hub->deliverVideoFrame(patternFrame(0, kWidth, kHeight, 1), nullptr, nullptr); });
    entered.get_future().wait();

    std::atomic<bool> done{false};
    bool result = false;
    std::thread completion([&] {
        result = hub->completeWithError(nullptr);
        done = true;
    });
    while (!done) {
        if (manual.waiters() > 0) manual.advance(std::chrono::seconds(1));
        std::this_thread::yield();
    }
    completion.join();
    leave.set_value();
    delivery.join();

    EXPECT_TRUE(result);
    EXPECT_EQ(logs_.count("BRVREncoder -completeWithError: waits for internal process gone for 1 sec."), 61u);
    EXPECT_EQ(logs_.count("BRVREncoder -completeWithError: give up after 60 seconds"), 1u);
    EXPECT_EQ(logs_.count("BRVREncoder -completeWithError: no internal process remains. Proceed."), 0u);
    EXPECT_EQ(alerts.load(), 2);  // both reports of the one frame
}

// ---------------------------------------------------------------------------
// Construction and the file list

TEST_F(HubTest, ConstructionFailsWithTheEngineErrorOfTheFailedStep) {
    const std::string fileInTheWay = (dir_.path() / "not-a-folder").string();
    FILE* f = std::fopen(fileInTheWay.c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);

    struct Case {
        const char* name;
        std::string folder;
        std::string streamId;
        std::optional<std::string> server;
        long code;
        const char* textPart;
        std::string scheme = "https";
        bool withClock = true;
    };
    const Case cases[] = {
        {"folder is a file", fileInTheWay, kStreamId, std::nullopt, -2, "isDiretroy"},
        {"live broadcast over plain http", folder(), kStreamId, std::string("live.example"), -3, "scheme is https",
         "http"},
        {"stream id that is not a UUID", folder(), "../../etc", std::nullopt, -3, "UUID"},
        {"no clock", folder(), kStreamId, std::nullopt, -4, "environment.clock", "https", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        BRVREncoderEnvironment environment;
        if (c.withClock) environment.clock = &clock_;
        auto hub = BRVREncoder::create(true, kAudioBitrate, true, smallPreset(), kWidth, kHeight, c.folder, "DV",
                                       c.streamId, c.scheme, c.server, &error, environment);
        EXPECT_FALSE(hub);
        EXPECT_EQ(error.domain(), "com.brivaro");
        EXPECT_EQ(error.code(), c.code);
        EXPECT_NE(error.localizedDescription().find(c.textPart), std::string::npos) << error.localizedDescription();
    }
}

TEST_F(HubTest, MissingFolderIsCreatedWithItsParents) {
    const std::string deep = (dir_.path() / "a" / "b" / "c").string();
    BRVREncoderEnvironment environment;
    environment.clock = &clock_;
    auto hub = BRVREncoder::create(true, kAudioBitrate, false, smallPreset(), kWidth, kHeight, deep, "DV", kStreamId,
                                   std::nullopt, std::nullopt, nullptr, environment);
    ASSERT_TRUE(hub);
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_EQ(hub->mbrCount(), 1);
}

TEST_F(HubTest, FileListNeedsANameForEveryMediumAndAnOutSlot) {
    StreamShape noBitrate;
    noBitrate.video = false;
    noBitrate.audioBitrate = 0;
    auto hub = makeHub(noBitrate);
    ASSERT_TRUE(hub);
    EXPECT_EQ(hub->getAudioFileName(), std::nullopt);
    EXPECT_EQ(hub->getHistFileName(), std::string(kSid) + ".hist.dat");
    std::set<std::string> files;
    Error error;
    EXPECT_FALSE(hub->getFileList(&files, &error));
    EXPECT_EQ(error.code(), -4);
    EXPECT_FALSE(hub->getFileList(nullptr, &error));
    EXPECT_EQ(error.code(), -3);

    auto video = makeHub({});
    ASSERT_TRUE(video);
    EXPECT_EQ(video->getVideoFileNameAtLevel(0), std::string(kSid) + ".DV.600000.brvrv");
    EXPECT_EQ(video->getVideoFileNameAtLevel(1), std::string(kSid) + ".DV.150000.brvrv");
    EXPECT_EQ(video->getVideoFileNameAtLevel(-1), std::nullopt);
    EXPECT_EQ(video->getVideoFileNameAtLevel(2), std::nullopt);
    EXPECT_EQ(video->videoDropAlertIntervalFrames(), 900);
    ASSERT_TRUE(video->completeWithError(nullptr));
}

}  // namespace
