// A whole stream broadcast live from the encoding hub to devserver: what the
// server receives against what the hub wrote to its raw files, the same
// files with and without a broadcast under network faults, and a level whose
// microphone delivers nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "devserver/Services.h"
#include "devserver/broadcast/BroadcastService.h"
#include "devserver/core/DevServerHarness.h"
#include "recorder/Recording/BRVRDefaults.h"
#include "recorder/Recording/BRVREncoder.h"
#include "recorder/Recording/BRVRVideoQualitySettings.h"
#include "settings/UserDefaults.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/recorder/Recording/hub/RawSampleFile.h"
#include "tests/recorder/Recording/hub/SyntheticMedia.h"
#include "tests/support/TestFiles.h"

namespace {

using brv::Error;

constexpr const char* kBroadcastStreamId = "5e4d3c2b-1a09-4f8e-9d7c-6b5a49382716";
constexpr int kFrameWidth = 320;
constexpr int kFrameHeight = 180;
constexpr int kFps = 15;
constexpr int32_t kLowBitrate = 150'000;
constexpr int32_t kHighBitrate = 600'000;
const auto kFixedWall = std::chrono::system_clock::time_point(std::chrono::seconds(1'500'000'000));

BRVRVideoQualitySettings twoLevelPreset() {
    BRVRVideoQualitySettings preset;
    preset.setIdentifier(BRVRVideoQualitySettings::StandardMotion);
    preset.setBitrate(kHighBitrate);
    preset.setPixelCount(kFrameWidth * kFrameHeight);
    preset.setFramerate(kFps);
    preset.setMBRCount(2);
    preset.setMBRMinBitPerPixel(0.1);
    preset.setMBRMinPixelCountFactor(0.25);
    preset.setMBRMinLimitBitrate(kLowBitrate);
    preset.setMBRMinLimitPixelCount(0);
    return preset;
}

std::string readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool eventuallyTrue(const std::function<bool()>& done, int seconds = 60) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct SentSample {
    int64_t start;
    std::string payload;
    bool operator==(const SentSample&) const = default;
};

std::vector<SentSample> recordsOf(const std::filesystem::path& path) {
    const auto file = hubtest::readRawSampleFile(path);
    EXPECT_EQ(file.problem, "") << path;
    std::vector<SentSample> out;
    for (const auto& record : file.records) {
        out.push_back({record.start, std::string(record.payload.begin(), record.payload.end())});
    }
    return out;
}

class HubBroadcastTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        settings_ = std::make_unique<brv::UserDefaults>((dir_.path() / "defaults.ini").string());
        settings_->setInteger("EncodingAudioMaxPendings", 100000);
        settings_->setInteger("EncodingVideoMaxPendings", 100000);
        settings_->setInteger("LocalViewMaxPendings", 100000);
        settings_->setInteger("HLSBroadcastParallelUpload", 0);
        BRVRDefaults::setSharedUserDefaults(settings_.get());
        BRVRDefaults::recreateSharedInstance();
        // Time stamps at one instant: two runs fed the same samples write the same bytes.
        manual_.holdWallNow(kFixedWall);
    }

    void TearDown() override {
        stopTicking();
        server_.reset();
        BRVRDefaults::setSharedUserDefaults(nullptr);
        BRVRDefaults::recreateSharedInstance();
    }

    void startServer(std::vector<std::string> faults = {}) {
        devserver::HarnessOptions options;
        options.services = {devserver::makeBroadcastService};
        options.faults = std::move(faults);
        options.clock = &manual_;
        server_ = std::make_unique<devserver::DevServerHarness>(options);
        ASSERT_TRUE(server_->ok()) << server_->error();
        startTicking();
    }

    // The uploader's own waits (its one-second looks at its queue, the
    // pause after a failed request, the minute a stop may take, request
    // time-outs) run on the manual clock at ten times real speed: the
    // encoders and the network take the real time they take.
    void startTicking() {
        ticker_ = std::thread([this] {
            while (!stopTicker_) {
                manual_.advance(0.01);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void stopTicking() {
        stopTicker_ = true;
        if (ticker_.joinable()) ticker_.join();
    }

    std::filesystem::path folder(const std::string& run) const { return dir_.path() / run; }

    std::shared_ptr<BRVREncoder> makeHub(const std::string& run, bool broadcast) {
        BRVREncoderEnvironment environment;
        environment.clock = &manual_;
        std::optional<std::string> server;
        if (broadcast) {
            environment.broadcastCaBundlePath = server_->caPath();
            server = server_->baseUrl().substr(std::string("https://").size());
        }
        Error error;
        auto hub =
            BRVREncoder::create(true, 128'000, true, twoLevelPreset(), kFrameWidth, kFrameHeight, folder(run).string(),
                                "DV", kBroadcastStreamId, std::string("https"), server, &error, environment);
        EXPECT_TRUE(hub) << error.message();
        return hub;
    }

    // Audio in 441-frame buffers and video at kFps, interleaved as capture
    // delivers them; `between` runs after every second of media.
    void feed(BRVREncoder& hub, int seconds, bool withAudio, const std::function<void(int)>& between = {}) {
        int v = 0;
        for (int a = 0; a < seconds * 100; ++a) {
            if (withAudio) EXPECT_TRUE(hub.deliverAudioFrame(hubtest::toneBuffer(int64_t{a} * 441, 441), nullptr));
            while (v * 100 <= a * kFps) {
                EXPECT_TRUE(
                    hub.deliverVideoFrame(hubtest::patternFrame(v, kFrameWidth, kFrameHeight, kFps), nullptr, nullptr));
                ++v;
            }
            if (between && a % 100 == 99) between(a / 100 + 1);
        }
    }

    static void complete(BRVREncoder& hub) {
        Error error;
        EXPECT_TRUE(hub.completeWithError(&error)) << error.message();
    }

    std::string rawName(int32_t bitrate) const {
        return std::string(kBroadcastStreamId) + ".DV." + std::to_string(bitrate) +
               (bitrate == 128'000 ? ".brvra" : ".brvrv");
    }

    devserver::BroadcastService::Broadcast received() {
        auto* service = server_->server().service<devserver::BroadcastService>();
        EXPECT_NE(service, nullptr);
        auto broadcast = service ? service->broadcast(kBroadcastStreamId) : std::nullopt;
        EXPECT_TRUE(broadcast);
        return broadcast.value_or(devserver::BroadcastService::Broadcast{});
    }

    // The samples of one level's received segments in set order, by medium.
    static std::vector<SentSample> receivedSamples(const devserver::BroadcastService::Broadcast& broadcast,
                                                   int32_t level, bool audio) {
        std::vector<SentSample> out;
        for (const auto& [key, segment] : broadcast.segments) {
            if (key.first != level) continue;
            for (const auto& sample : segment.parsed.samples) {
                if (sample.audio != audio) continue;
                out.push_back({sample.start, segment.block.substr(sample.payloadOffset, sample.payloadSize)});
            }
        }
        return out;
    }

    // Every segment of every set reached the server or was dropped as stale,
    // which the queue logs with the level and the segment's start.
    void expectEverySetSentOrDroppedAsStale(const devserver::BroadcastService::Broadcast& broadcast) {
        std::map<int32_t, int64_t> lowStarts;  // set number to start, from the lowest level
        for (const auto& [key, segment] : broadcast.segments) {
            if (key.first == kLowBitrate) lowStarts[key.second] = segment.parsed.samples.front().start;
        }
        ASSERT_FALSE(lowStarts.empty());
        EXPECT_EQ(lowStarts.begin()->first, 0);
        EXPECT_EQ(lowStarts.rbegin()->first, int(lowStarts.size()) - 1) << "no set of the lowest level is lost";
        for (const auto& [sequence, start] : lowStarts) {
            if (broadcast.segments.count({kHighBitrate, sequence})) continue;
            // A set's segments share their start, which is the start of the
            // lowest level's first video sample.
            EXPECT_EQ(logs_.count("BRVRSignalingPriorityQueue: remove priority=600000, key=" + std::to_string(start)),
                      1u)
                << "set " << sequence << " of the high level neither sent nor dropped as stale";
        }
    }

    brv::test::TempDir dir_{"brvr-hub-broadcast"};
    std::unique_ptr<brv::UserDefaults> settings_;
    brv::ManualClock manual_;
    std::unique_ptr<devserver::DevServerHarness> server_;
    brv::test::LogCapture logs_;
    std::thread ticker_;
    std::atomic<bool> stopTicker_{false};
};

TEST_F(HubBroadcastTest, SixtySecondsReachTheServerAsTheSamplesOfTheRawFiles) {
    startServer();
    auto hub = makeHub("live", true);
    ASSERT_TRUE(hub);
    feed(*hub, 60, true);
    complete(*hub);
    hub.reset();

    const auto starts = server_->requestLog("broadcast.start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["status"].toInt(), 200);
    const auto stops = server_->requestLog("broadcast.stop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0]["status"].toInt(), 200);

    const auto broadcast = received();
    EXPECT_EQ(broadcast.segmentSeconds, 9);
    ASSERT_EQ(broadcast.streams.size(), 2u);
    for (const auto& stream : broadcast.streams) {
        EXPECT_TRUE(stream.id == kLowBitrate || stream.id == kHighBitrate) << stream.id;
        EXPECT_EQ(stream.videoBitrate, stream.id);
        EXPECT_EQ(stream.audioBitrate, 128'000);
        EXPECT_EQ(stream.h264Profile, 77);
        EXPECT_EQ(stream.h264Level, 42);
    }

    // Segment PUTs: set numbers never go back, and within a set the lowest
    // stream id goes first.
    const auto segments = server_->requestLog("broadcast.segment");
    ASSERT_GE(segments.size(), 10u);
    std::map<int, std::vector<int>> levelsBySet;
    int previousSet = 0;
    for (const auto& line : segments) {
        EXPECT_EQ(line["status"].toInt(), 200) << line["notes"]["refused"].toString().toStdString();
        const int set = line["notes"]["sequence"].toString().toInt();
        EXPECT_GE(set, previousSet);
        previousSet = set;
        levelsBySet[set].push_back(line["notes"]["streamId"].toString().toInt());
    }
    for (const auto& [set, levels] : levelsBySet) {
        EXPECT_EQ(levels.front(), kLowBitrate) << "set " << set;
    }
    expectEverySetSentOrDroppedAsStale(broadcast);

    // The lowest level carries every encoded sample of its raw file and every
    // AAC packet, byte for byte and in order.
    EXPECT_EQ(receivedSamples(broadcast, kLowBitrate, false), recordsOf(folder("live") / rawName(kLowBitrate)));
    EXPECT_EQ(receivedSamples(broadcast, kLowBitrate, true), recordsOf(folder("live") / rawName(128'000)));
}

TEST_F(HubBroadcastTest, NetworkFaultsLeaveTheRawFilesAsWithoutABroadcast) {
    settings_->setInteger("HLSSegmentSeconds", 3);
    settings_->setDouble("HLSBroadcastSegmentPutTimeout", 10.0);
    BRVRDefaults::recreateSharedInstance();
    startServer({"route=broadcast.segment,every=5,status=500", "route=broadcast.segment,nth=3,drop",
                 "route=broadcast.segment,nth=8,drop", "route=broadcast.segment,nth=11,delay=20000"});

    auto plain = makeHub("plain", false);
    ASSERT_TRUE(plain);
    feed(*plain, 30, true);
    complete(*plain);
    plain.reset();

    auto live = makeHub("live", true);
    ASSERT_TRUE(live);
    feed(*live, 30, true);
    complete(*live);
    live.reset();

    for (const std::string& name : {rawName(128'000), rawName(kHighBitrate), rawName(kLowBitrate),
                                    std::string(kBroadcastStreamId) + ".hist.dat"}) {
        SCOPED_TRACE(name);
        const std::string without = readWhole(folder("plain") / name);
        ASSERT_FALSE(without.empty());
        EXPECT_TRUE(without == readWhole(folder("live") / name)) << "the broadcast changed the recording";
    }

    const auto segments = server_->requestLog("broadcast.segment");
    EXPECT_GE(std::count_if(segments.begin(), segments.end(),
                            [](const QJsonObject& line) { return line["status"].toInt() == 500; }),
              2);
    EXPECT_GE(std::count_if(segments.begin(), segments.end(),
                            [](const QJsonObject& line) {
                                return line["fault"].toString() == "route=broadcast.segment,nth=3,drop";
                            }),
              1);
    EXPECT_EQ(std::count_if(segments.begin(), segments.end(),
                            [](const QJsonObject& line) { return line["fault"].toString().contains("delay=20000"); }),
              1);
    EXPECT_EQ(server_->requestLog("broadcast.stop").size(), 1u);
    const auto broadcast = received();
    expectEverySetSentOrDroppedAsStale(broadcast);
    // What did arrive is the recording's own samples.
    const auto sent = recordsOf(folder("live") / rawName(kLowBitrate));
    for (const auto& sample : receivedSamples(broadcast, kLowBitrate, false)) {
        EXPECT_NE(std::find(sent.begin(), sent.end(), sample), sent.end()) << "sample at " << sample.start;
    }
}

// The segment length comes from the server; one below what the uploader
// takes leaves the stream without a broadcast, not without a recording.
TEST_F(HubBroadcastTest, ASegmentDurationTooShortForTheUploaderRecordsWithoutBroadcast) {
    settings_->setInteger("HLSSegmentSeconds", 2);
    BRVRDefaults::recreateSharedInstance();
    startServer();
    auto hub = makeHub("short", true);
    ASSERT_TRUE(hub);
    feed(*hub, 2, true);
    complete(*hub);
    hub.reset();
    EXPECT_NE(logs_.all().find("live broadcast is off for this stream: the segment duration 20000000 HNS"),
              std::string::npos)
        << logs_.all();
    EXPECT_TRUE(server_->requestLog().empty());
    EXPECT_FALSE(recordsOf(folder("short") / rawName(kLowBitrate)).empty());
}

TEST_F(HubBroadcastTest, ADeadMicrophoneStillGivesSegmentsByTimeAndGrowingFiles) {
    startServer();
    auto hub = makeHub("silent", true);
    ASSERT_TRUE(hub);
    const auto lowFile = folder("silent") / rawName(kLowBitrate);
    std::vector<uintmax_t> sizes;
    feed(*hub, 60, false, [&](int second) {
        if (second % 15 != 0) return;
        // Let the encoders catch up with capture, as they do in real time.
        eventuallyTrue([&] { return hub->videoPendings() == 0; });
        std::error_code ec;
        sizes.push_back(std::filesystem::file_size(lowFile, ec));
    });
    // Segments flow while the recording goes on, not only at its end.
    ASSERT_TRUE(eventuallyTrue([&] { return server_->requestLog("broadcast.segment").size() >= 6; })) << logs_.all();
    complete(*hub);
    hub.reset();
    ASSERT_EQ(sizes.size(), 4u);
    for (size_t i = 1; i < sizes.size(); ++i) EXPECT_GT(sizes[i], sizes[i - 1]);
    for (const auto& line : server_->requestLog("broadcast.segment")) {
        EXPECT_EQ(line["status"].toInt(), 200);
        EXPECT_EQ(line["notes"]["audioSamples"].toString(), "0");
    }
}

}  // namespace
