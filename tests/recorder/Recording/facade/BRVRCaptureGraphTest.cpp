// One capture graph over synthetic devices: screen sizing, stream tags, what
// a recording start makes and what its stop takes down.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../encoders/EngineSettingsFixture.h"
#include "BRVRCaptureGraph.h"
#include "LogCapture.h"
#include "RecorderFixture.h"
#include "capture/SyntheticDeviceProvider.h"

namespace {

using brv::capture::CaptureDeviceRegistry;
using brv::capture::CaptureFormat;
using brv::capture::DeviceKind;
using brv::capture::FrameRateRange;
using brv::capture::SyntheticDevice;
using brv::capture::SyntheticDeviceProvider;
using brv::capture::VideoSubtype;
using facadetest::smallPreset;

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
