// One capture graph over synthetic devices: screen sizing, stream tags, what
// a recording start makes and what its stop takes down.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "capture/SyntheticDeviceProvider.h"
#include "recorder/Recording/BRVRCaptureGraph.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/recorder/Recording/encoders/EngineSettingsFixture.h"
#include "tests/recorder/Recording/facade/RecorderFixture.h"
#include "tests/support/EventLoop.h"

namespace {

using brv::capture::CaptureDeviceRegistry;
using brv::capture::CaptureFormat;
using brv::capture::DeviceKind;
using brv::capture::FrameRateRange;
using brv::capture::SyntheticDevice;
using brv::capture::SyntheticDeviceProvider;
using brv::capture::VideoSubtype;
using facadetest::smallPreset;

constexpr const char* kStreamId = "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9";

// Waits (bounded against a hang, not for a delay of the program) until
// `done` holds; the graph's and the devices' threads do the work.
bool eventually(const std::function<bool()>& done) { return brv::test::waitUntil(done); }

// The answers to waits for a recording's first sample, on the test's queue.
class StartTimes {
public:
    explicit StartTimes(brv::dispatch::SerialQueue& queue) : queue_(queue) {}
    BRVRCaptureGraph::StartTimeHandler handler() {
        return [this](std::optional<BRVRCaptureGraph::WallTime> time) {
            std::lock_guard lock(mutex_);
            heard_.push_back(time);
        };
    }
    // Everything posted so far has run.
    std::vector<std::optional<BRVRCaptureGraph::WallTime>> heard() {
        queue_.sync([] {});
        std::lock_guard lock(mutex_);
        return heard_;
    }

private:
    brv::dispatch::SerialQueue& queue_;
    std::mutex mutex_;
    std::vector<std::optional<BRVRCaptureGraph::WallTime>> heard_;
};

SyntheticDevice::Description screenOfSize(uint32_t displayID, int width, int height) {
    SyntheticDevice::Description d;
    d.uniqueID = "screen-" + std::to_string(displayID);
    d.localizedName = "Screen " + std::to_string(displayID);
    d.modelID = "model-screen";
    d.kind = DeviceKind::Screen;
    d.displayID = displayID;
    d.formats = {CaptureFormat::video(VideoSubtype::BGRA, width, height, {FrameRateRange::between(1, 60)})};
    return d;
}

class BRVRCaptureGraphTest : public brv::test::EngineSettingsFixture {
protected:
    void SetUp() override {
        EngineSettingsFixture::SetUp();
        auto devices = SyntheticDeviceProvider::standardDevices();
        devices.push_back(screenOfSize(11, 1920, 1080));
        devices.push_back(screenOfSize(12, 2880, 1800));
        devices.push_back(screenOfSize(13, 1280, 800));
        provider_ = std::make_shared<SyntheticDeviceProvider>(clock_, devices);
        registry_.addProvider(provider_);
        environment_.registry = &registry_;
        environment_.clock = &clock_;
        environment_.validatorTimerQueue = &timerQueue_;
    }

    BRVRVideoQualitySettings presetOf(int32_t pixelCount) {
        BRVRVideoQualitySettings preset = smallPreset();
        preset.setPixelCount(pixelCount);
        return preset;
    }

    std::shared_ptr<BRVRCaptureGraph> make(const char* audio, const char* video, uint32_t screen, bool primary,
                                           brv::Error* error, bool systemAudio = false,
                                           const BRVRVideoQualitySettings& preset = smallPreset()) {
        return BRVRCaptureGraph::create(audio ? provider_->device(audio) : nullptr, 96000, systemAudio,
                                        video ? provider_->device(video) : nullptr, screen, preset, primary, error,
                                        environment_);
    }

    brv::ManualClock clock_;
    std::shared_ptr<SyntheticDeviceProvider> provider_;
    CaptureDeviceRegistry registry_;
    brv::dispatch::SerialQueue timerQueue_{"graph-test.validator-timers"};
    BRVRCaptureGraph::Environment environment_;
};

// The size asked of a screen is one it delivers: the screen's stream runs.
TEST_F(BRVRCaptureGraphTest, ScreensAreScaledToThePixelCountAndTheHeightLimit) {
    struct Case {
        uint32_t displayID;
        int32_t pixelCount;
        int32_t width;
        int32_t height;
    };
    const Case cases[] = {
        {11, 921'600, 1280, 720},     // s = 0.6667
        {12, 2'073'600, 1740, 1088},  // MaxHeight 1088 is stricter; 1741 wide goes to an even 1740
        {13, 2'073'600, 1280, 800},   // never enlarged
        // The secondary stream's "Standard (motion)": 859.3 x 483.4 goes to
        // the even 858 x 482.
        {11, 414'720, 858, 482},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.displayID);
        brv::Error error;
        auto graph = make(nullptr, nullptr, c.displayID, false, &error, false, presetOf(c.pixelCount));
        ASSERT_TRUE(graph) << error.message();
        EXPECT_EQ(graph->outputWidth(), c.width);
        EXPECT_EQ(graph->outputHeight(), c.height);
        EXPECT_EQ(provider_->device("screen-" + std::to_string(c.displayID))->runningStreams(), 1);
        // The rate goes to the screen device, 1000 / (15 * 1000) s.
        EXPECT_EQ(registry_.screenWithDisplayID(c.displayID)->activeMinFrameDuration(),
                  brv::media::MediaTime::make(1000, 15000));
        graph->stopAndCleanupCaptureSessionWithError(nullptr);
    }
}

TEST_F(BRVRCaptureGraphTest, ConstructionRefusals) {
    provider_->setPresent("screen-13", false);
    struct Case {
        const char* name;
        const char* audio;
        const char* video;
        uint32_t screen;
        long code;
    };
    const Case cases[] = {
        {"an inactive display", nullptr, nullptr, 13, BRVRErrorScreenNotActive},
        {"a camera and a screen", nullptr, SyntheticDeviceProvider::kCameraID, 11, BRVRErrorInvalidArgument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        brv::Error error;
        EXPECT_FALSE(make(c.audio, c.video, c.screen, false, &error));
        EXPECT_EQ(error.code(), c.code);
    }
    // Without its clock no graph is made.
    brv::Error error;
    BRVRCaptureGraph::Environment noClock = environment_;
    noClock.clock = nullptr;
    EXPECT_FALSE(BRVRCaptureGraph::create(nullptr, 0, false, nullptr, 11, smallPreset(), false, &error, noClock));
    EXPECT_EQ(error.code(), BRVRErrorInvalidArgument);
    // Nothing was opened on the way.
    EXPECT_EQ(provider_->device("screen-11")->runningStreams(), 0);
    EXPECT_EQ(provider_->device(SyntheticDeviceProvider::kCameraID)->runningStreams(), 0);
}

TEST_F(BRVRCaptureGraphTest, StreamTagsFollowTheDevices) {
    struct Case {
        const char* name;
        const char* audio;
        const char* video;
        uint32_t screen;
        bool primary;
        const char* tag;
        long code;
    };
    const Case cases[] = {
        {"microphone and camera", SyntheticDeviceProvider::kMicrophoneID, SyntheticDeviceProvider::kCameraID, 0, true,
         "DV", 0},
        {"microphone only", SyntheticDeviceProvider::kMicrophoneID, nullptr, 0, true, "AUDIO", 0},
        {"primary without microphone", nullptr, SyntheticDeviceProvider::kCameraID, 0, true, "",
         BRVRErrorPrimaryAudioDeviceMissing},
        {"secondary camera", nullptr, SyntheticDeviceProvider::k720pCameraID, 0, false, "OBJECT", 0},
        {"secondary screen", nullptr, nullptr, 11, false, "SCREEN", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        brv::Error error;
        auto graph = make(c.audio, c.video, c.screen, c.primary, &error);
        ASSERT_TRUE(graph) << error.message();
        std::string tag;
        EXPECT_EQ(graph->getStreamTag(&tag, &error), c.code == 0);
        EXPECT_EQ(tag, c.tag);
        if (c.code != 0) {
            EXPECT_EQ(error.code(), c.code);
        }
        graph->stopAndCleanupCaptureSessionWithError(nullptr);
    }
}

TEST_F(BRVRCaptureGraphTest, SamplesBeforeTheStartAreDroppedAndSetNoStartTime) {
    brv::Error error;
    auto graph = make(SyntheticDeviceProvider::kMicrophoneID, nullptr, 0, true, &error);
    ASSERT_TRUE(graph) << error.message();
    clock_.advance(1.0);
    EXPECT_FALSE(graph->getRecordingStartTime());
    EXPECT_FALSE(graph->encoder());
    // A graph that never recorded stops cleanly and gets no end time.
    EXPECT_TRUE(graph->stopRecordingSkipStopCaptureGraph(false, &error));
    EXPECT_FALSE(graph->getRecordingEndTime());
}

TEST_F(BRVRCaptureGraphTest, SystemSoundIsMixedAndGivenBackAtCleanup) {
    brv::Error error;
    auto graph = make(SyntheticDeviceProvider::kMicrophoneID, nullptr, 0, true, &error, true);
    ASSERT_TRUE(graph) << error.message();
    EXPECT_EQ(provider_->systemSoundDevicesInUse(), 1);
    const brv::test::TempDir dir("brv-graph");
    ASSERT_TRUE(graph->startRecordingWithFolder(dir.path().string(), "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9",
                                                std::nullopt, std::nullopt, &error))
        << error.message();
    EXPECT_TRUE(graph->hasAudioMixer());
    EXPECT_TRUE(graph->hasAudioValidator());
    EXPECT_FALSE(graph->hasVideoValidator());
    // A second start finds the hub.
    EXPECT_FALSE(graph->startRecordingWithFolder(dir.path().string(), "x", std::nullopt, std::nullopt, &error));
    EXPECT_EQ(error.code(), BRVRErrorUnexpectedCondition);
    EXPECT_TRUE(graph->stopRecordingSkipStopCaptureGraph(false, &error)) << error.message();
    EXPECT_FALSE(graph->hasAudioMixer());
    EXPECT_FALSE(graph->isRecording());
    EXPECT_EQ(provider_->systemSoundDevicesInUse(), 0);
}

// Deliveries keep coming while the stop takes the mixer and the validators
// down; none of them may reach a freed one (ThreadSanitizer and ASan watch).
TEST_F(BRVRCaptureGraphTest, StopEndsRoutingBeforeItTearsDown) {
    const brv::test::TempDir dir("brv-graph");
    for (int round = 0; round < 3; ++round) {
        brv::Error error;
        auto graph =
            make(SyntheticDeviceProvider::kMicrophoneID, SyntheticDeviceProvider::k720pCameraID, 0, true, &error, true);
        ASSERT_TRUE(graph) << error.message();
        ASSERT_TRUE(graph->startRecordingWithFolder((dir.path() / std::to_string(round)).string(),
                                                    "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9", std::nullopt, std::nullopt,
                                                    &error))
            << error.message();
        std::atomic<bool> stopping{false};
        std::thread feeder([&] {
            for (int i = 0; i < 200 && !stopping.load(); ++i) clock_.advance(0.01);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
        EXPECT_TRUE(graph->stopRecordingSkipStopCaptureGraph(false, &error)) << error.message();
        stopping = true;
        feeder.join();
        EXPECT_FALSE(graph->isRecording());
        EXPECT_FALSE(graph->hasAudioValidator());
        EXPECT_FALSE(graph->hasVideoValidator());
        ASSERT_TRUE(graph->encoder());
        EXPECT_FALSE(graph->encoder()->isRunning());
    }
}

}  // namespace

namespace {

TEST_F(BRVRCaptureGraphTest, TheFirstSampleIsPostedToThoseWaitingAndAWaitEndsOnTheClock) {
    const brv::test::TempDir dir("brv-graph");
    brv::dispatch::SerialQueue answers("graph-test.start-times");
    {
        SCOPED_TRACE("a sample comes");
        brv::Error error;
        auto graph = make(nullptr, nullptr, 11, false, &error);
        ASSERT_TRUE(graph) << error.message();
        ASSERT_TRUE(
            graph->startRecordingWithFolder((dir.path() / "a").string(), kStreamId, std::nullopt, std::nullopt, &error))
            << error.message();
        StartTimes times(answers);
        graph->notifyRecordingStartTime(answers, times.handler());
        EXPECT_TRUE(graph->isRecording());  // the wait is registered on the graph's queue
        EXPECT_TRUE(times.heard().empty());
        clock_.advance(0.1);  // the screen's next frame
        ASSERT_TRUE(eventually([&] { return !times.heard().empty(); }));
        const auto start = graph->getRecordingStartTime();
        ASSERT_TRUE(start);
        EXPECT_EQ(times.heard().front(), start);
        // A later wait is answered at once, with the same time.
        graph->notifyRecordingStartTime(answers, times.handler());
        ASSERT_TRUE(eventually([&] { return times.heard().size() == 2; }));
        EXPECT_EQ(times.heard().back(), start);
        EXPECT_EQ(graph->getRecordingStartTimeUntilSet(), start);
        EXPECT_TRUE(graph->stopRecordingSkipStopCaptureGraph(false, &error)) << error.message();
    }
    {
        SCOPED_TRACE("no sample comes");
        brv::Error error;
        auto graph = make(nullptr, nullptr, 11, false, &error);
        ASSERT_TRUE(graph) << error.message();
        provider_->setPresent("screen-11", false);  // its stream ends without another frame
        ASSERT_TRUE(
            graph->startRecordingWithFolder((dir.path() / "b").string(), kStreamId, std::nullopt, std::nullopt, &error))
            << error.message();
        StartTimes times(answers);
        graph->notifyRecordingStartTime(answers, times.handler());
        EXPECT_TRUE(graph->isRecording());
        clock_.advance(BRVRCaptureGraph::kStartTimeWaitSeconds - 0.1);
        EXPECT_TRUE(graph->isRecording());  // a time-out due now has reached the graph's queue
        EXPECT_TRUE(times.heard().empty());
        clock_.advance(0.2);
        ASSERT_TRUE(eventually([&] { return !times.heard().empty(); }));
        EXPECT_EQ(times.heard().front(), std::nullopt);
        EXPECT_FALSE(graph->getRecordingStartTime());
        EXPECT_TRUE(graph->stopRecordingSkipStopCaptureGraph(false, &error)) << error.message();
    }
}

TEST_F(BRVRCaptureGraphTest, CameraPicturesComeFromABoundedPoolThatDropsFramesWhenItRunsDry) {
    brv::Error error;
    auto graph = make(nullptr, SyntheticDeviceProvider::k720pCameraID, 0, false, &error);
    ASSERT_TRUE(graph) << error.message();
    const auto pool = graph->framePool();
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->width(), graph->outputWidth());
    EXPECT_EQ(pool->height(), graph->outputHeight());
    brv::capture::PreviewLayerPtr preview;
    ASSERT_TRUE(graph->getPreviewLayer(&preview, &error));
    clock_.advance(0.2);
    ASSERT_TRUE(eventually([&] { return preview->frameCount() > 0; }));
    EXPECT_GE(pool->outstanding(), 1u) << "the preview holds a picture of the pool";

    // Consumers that hold every picture: the camera's frames are dropped and
    // counted, and no picture is made beyond the pool's capacity. A frame on
    // its way when the pictures were taken gives one back as it arrives (the
    // preview lets the one before go), and the camera's next frame would take
    // that one, and so on: the test takes whatever comes back while the
    // camera goes on. Each of its own takes that come back empty counts as a
    // drop too.
    std::vector<std::shared_ptr<brv::media::PixelBuffer>> held;
    uint64_t ownDrops = 0;
    const auto takeEveryPicture = [&] {
        while (auto picture = pool->take()) held.push_back(std::move(picture));
        ++ownDrops;
    };
    takeEveryPicture();
    const uint64_t dropsBefore = pool->drops();
    ownDrops = 0;
    ASSERT_TRUE(eventually([&] {
        clock_.advance(0.1);
        takeEveryPicture();
        return pool->drops() > dropsBefore + ownDrops;
    }));
    // A picture the preview let go of after the drain may be back in the
    // pool by now; what must hold is that none was made past the capacity.
    EXPECT_LE(pool->outstanding(), pool->capacity());

    // Once the pictures come back, frames flow again.
    held.clear();
    const uint64_t framesBefore = preview->frameCount();
    for (int i = 0; i < 5; ++i) clock_.advance(0.1);
    ASSERT_TRUE(eventually([&] { return preview->frameCount() > framesBefore; }));
    graph->releasePreviewLayer();
    graph->stopAndCleanupCaptureSessionWithError(nullptr);
}

}  // namespace
