// The recorder over the machine's own kinds of device instead of the
// synthetic ones: a PulseAudio server and an X server, each the test's own.
// The microphone is the server's sine source, the computer's own sound the
// null sink's monitor (a second tone is played into the sink) and the picture
// the Xvfb screen. What was recorded is checked by listening to it.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "capture/pulse/PulseDeviceProvider.h"
#include "capture/x11/X11ScreenProvider.h"
#include "tests/recorder/Recording/facade/RecorderFixture.h"
#include "tests/support/EventLoop.h"
#include "tests/support/PrivatePulseServer.h"
#include "tests/support/PrivateXvfb.h"
#include "tests/support/ToneAnalysis.h"

namespace {

using facadetest::RecorderFixture;
using StateChange = std::pair<BRVRState, BRVRState>;

constexpr int kAnalysisRate = 44100;
constexpr double kSystemSoundFrequency = 1000.0;

// The sound of a movie as mono signed 16-bit samples at kAnalysisRate, through
// ffmpeg; empty when it has none or cannot be read.
std::vector<int16_t> decodedSound(const std::string& path) {
    const std::string command =
        "ffmpeg -v error -i '" + path + "' -vn -ac 1 -ar " + std::to_string(kAnalysisRate) + " -f s16le - 2>/dev/null";
    std::vector<int16_t> samples;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        int16_t block[4096];
        size_t read = 0;
        while ((read = std::fread(block, sizeof(int16_t), 4096, pipe)) > 0)
            samples.insert(samples.end(), block, block + read);
        pclose(pipe);
    }
    return samples;
}

class BRVRRecorderRealDevicesTest : public RecorderFixture {
protected:
    void SetUp() override {
        RecorderFixture::SetUp();
        if (auto why = brv::test::PrivatePulseServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        if (auto problem = pulse_.start(); !problem.empty()) FAIL() << problem;
        if (auto why = xvfb_.start(1280, 720); !why.empty()) GTEST_SKIP() << why;
        registry_.addProvider(
            std::make_shared<brv::capture::PulseDeviceProvider>(brv::Clock::system(), pulse_.serverString()));
        registry_.addProvider(
            std::make_shared<brv::capture::x11::X11ScreenProvider>(brv::Clock::system(), xvfb_.displayName()));
        makeRecorderOverRegistry(brv::Clock::system());
        settle();
    }

    // The device list's id of the one screen.
    std::string screenId() const {
        for (const auto& [id, device] : *recorder_->deviceList())
            if (id.rfind("SCREEN_", 0) == 0) return id;
        return {};
    }

    std::string recordingFolder() const { return (folder() / "rec").string(); }

    brv::test::PrivatePulseServer pulse_;
    brv::test::PrivateXvfb xvfb_;
};

TEST_F(BRVRRecorderRealDevicesTest, RecordsTheMicrophoneTheComputersSoundAndTheScreen) {
    const auto devices = recorder_->deviceList();
    ASSERT_TRUE(devices->count(brv::test::PrivatePulseServer::kSineSourceName)) << "the sine source is listed";
    const std::string screen = screenId();
    ASSERT_FALSE(screen.empty()) << "the X screen is listed";
    for (const auto& [id, device] : *devices) EXPECT_FALSE(device->localizedName().empty()) << id;

    ASSERT_TRUE(addAudio(brv::test::PrivatePulseServer::kSineSourceName).first);
    ASSERT_TRUE(addVideo(screen).first);
    const auto systemSound = await([&](auto h) { recorder_->addSystemAudioDeviceWithCompletionHandler(h); });
    ASSERT_TRUE(systemSound.first) << (systemSound.second ? systemSound.second->message() : "");
    ASSERT_TRUE(setFolderAndPrimaryStream(recordingFolder()).first);
    auto tone = pulse_.playTone(kSystemSoundFrequency, 30);
    ASSERT_TRUE(tone);

    delegate_.clearStates();
    const auto started = start();
    ASSERT_TRUE(started.first) << (started.second ? started.second->message() : "");
    const auto graph = recorder_->primaryInfo().captureGraph;
    ASSERT_TRUE(graph);
    // Long enough for both sources to have delivered well past their start.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ASSERT_TRUE(stop().first);
    EXPECT_EQ(delegate_.states(), (std::vector<StateChange>{{BRVRStateStopped, BRVRStateStarting},
                                                            {BRVRStateStarting, BRVRStateRecording},
                                                            {BRVRStateRecording, BRVRStateStopping},
                                                            {BRVRStateStopping, BRVRStateStopped}}));

    const auto sound = decodedSound(graph->encoder()->localViewPath());
    ASSERT_GT(sound.size(), static_cast<size_t>(kAnalysisRate)) << "at least a second of sound";
    // The first half second holds the encoder's start; the rest is steady.
    const std::vector<int16_t> steady(sound.begin() + kAnalysisRate / 2, sound.end());
    const auto samples = brv::test::channelOf(steady, 1, 0);
    const double quiet = brv::test::tonePower(samples, kAnalysisRate, 700.0);
    EXPECT_GT(brv::test::tonePower(samples, kAnalysisRate, brv::test::PrivatePulseServer::kSineFrequency), 100 * quiet)
        << "the microphone's tone";
    EXPECT_GT(brv::test::tonePower(samples, kAnalysisRate, kSystemSoundFrequency), 100 * quiet)
        << "the computer's own sound, mixed in";
}

TEST_F(BRVRRecorderRealDevicesTest, AMicrophoneUnpluggedWhileRecordingEndsInErrorWithItsName) {
    ASSERT_TRUE(addAudio(brv::test::PrivatePulseServer::kSineSourceName).first);
    ASSERT_TRUE(setFolderAndPrimaryStream(recordingFolder()).first);
    ASSERT_TRUE(start().first);
    delegate_.clearStates();
    ASSERT_TRUE(pulse_.unloadSineSource());
    // The server's notice reaches the recorder on threads of its own.
    brv::test::runEventLoopUntil(
        [&] {
            settle();
            return state() == BRVRStateError;
        },
        std::chrono::seconds(5));
    settle();  // the notice of the last transition, posted after it
    EXPECT_EQ(state(), BRVRStateError);
    EXPECT_EQ(delegate_.states(), (std::vector<StateChange>{{BRVRStateRecording, BRVRStateError}}));
    const auto reason = recorder_->errorReason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->code(), BRVRErrorDeviceDisconnected);
    const auto name = reason->detail(BRVRDisconnectedDeviceNameKey);
    ASSERT_TRUE(name);
    EXPECT_FALSE(name->empty());
    EXPECT_NE(reason->localizedDescription().find(*name), std::string::npos) << reason->localizedDescription();
}

}  // namespace
