// One recording through the facade, as the recording window makes it: a
// primary stream of the tone microphone, the test-pattern camera and the
// computer's own sound, and a secondary stream of the test-pattern screen,
// 20 s in real time (the length of the files is what is checked, so the
// devices run on the system clock).

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "tests/Groundwork/support/LogCapture.h"
#include "tests/recorder/Recording/facade/RecorderFixture.h"
#include "tests/recorder/Recording/hub/RawSampleFile.h"

namespace {

using facadetest::kCamera;
using facadetest::kMic;
using facadetest::kScreenDeviceId;
using facadetest::RecorderFixture;
using StateChange = std::pair<BRVRState, BRVRState>;

constexpr double kSeconds = 20.0;
constexpr double kTolerance = 0.2;
constexpr int64_t kHNS = 10'000'000;
constexpr double kFramerate = 30.0;

// ffprobe's idea of a movie's length, in seconds; -1 when it cannot read it.
double probedDuration(const std::string& path) {
    const std::string command = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "' 2>/dev/null";
    double duration = -1;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        if (std::fscanf(pipe, "%lf", &duration) != 1) duration = -1;
        pclose(pipe);
    }
    return duration;
}

class BRVRRecorderRecordingTest : public RecorderFixture {
protected:
    void SetUp() override {
        RecorderFixture::SetUp();
        makeRecorder(brv::Clock::system());
    }

    // Every file of a stream's list: raw audio spans the recording and starts
    // at the stream's origin; every raw video level decodes into pictures
    // that span it; the level file has a byte per 0.1 s.
    // `shortest` and `longest`: the length the stream's files may have, in
    // seconds (the stream records from its first sample until the stop
    // reaches its graph).
    void checkStreamFiles(const std::set<std::string>& files, double shortest, double longest, int64_t* audioStart,
                          int64_t* videoStart) {
        ASSERT_FALSE(files.empty());
        for (const auto& name : files) {
            SCOPED_TRACE(name);
            const auto path = std::filesystem::path(recordingFolder()) / name;
            ASSERT_TRUE(std::filesystem::exists(path));
            if (name.ends_with(".hist.dat")) {
                const double bytes = static_cast<double>(std::filesystem::file_size(path));
                EXPECT_GE(bytes, shortest * 10 + 1 - kTolerance * 10);
                EXPECT_LE(bytes, longest * 10 + 1 + kTolerance * 10);
                continue;
            }
            const auto file = hubtest::readRawSampleFile(path);
            ASSERT_EQ(file.problem, "");
            ASSERT_FALSE(file.records.empty());
            const double span = static_cast<double>(file.records.back().end - file.records.front().start) / kHNS;
            EXPECT_GE(span, shortest - kTolerance);
            EXPECT_LE(span, longest + kTolerance);
            if (name.ends_with(".brvra")) {
                *audioStart = file.records.front().start;
            } else {
                ASSERT_TRUE(name.ends_with(".brvrv"));
                *videoStart = file.records.front().start;
                const auto decoded = hubtest::decodeVideoRecords(file);
                EXPECT_EQ(decoded.problem, "");
                EXPECT_NEAR(decoded.frames, static_cast<int>(span * kFramerate), 2);
            }
        }
    }

    std::string recordingFolder() const { return (folder() / "rec").string(); }
};

TEST_F(BRVRRecorderRecordingTest, RecordsAPrimaryAndASecondaryStreamForTwentySeconds) {
#if defined(__SANITIZE_THREAD__)
    // The lengths are real time; the sanitizer slows the encoders so much that
    // the streams lag behind the clock. The facade's threads are checked under
    // the sanitizer by the recorder's other tests.
    GTEST_SKIP() << "real-time lengths cannot be held under ThreadSanitizer";
#endif
    ASSERT_TRUE(addAudio(kMic).first);
    ASSERT_TRUE(addVideo(kCamera, kFramerate).first);
    ASSERT_TRUE(await([&](auto h) { recorder_->addSystemAudioDeviceWithCompletionHandler(h); }).first);
    ASSERT_TRUE(addSecondary(kScreenDeviceId, kFramerate).first);
    ASSERT_TRUE(setFolderAndPrimaryStream(recordingFolder()).first);
    ASSERT_TRUE(await([&](auto h) {
                    recorder_->setSecondaryStreamId("1A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9", kScreenDeviceId, h);
                }).first);
    std::string tag;
    ASSERT_TRUE(recorder_->getPrimaryStreamTag(&tag, nullptr));
    EXPECT_EQ(tag, "DV");
    ASSERT_TRUE(recorder_->getSecondaryStreamTag(&tag, kScreenDeviceId, nullptr));
    EXPECT_EQ(tag, "SCREEN");

    delegate_.clearStates();
    const auto startOutcome = start();
    ASSERT_TRUE(startOutcome.first) << startOutcome.second->message();
    BRVRRecorder::WallTime primaryStart, secondaryStart;
    brv::Error error;
    ASSERT_TRUE(recorder_->getPrimaryRecordingStartTime(&primaryStart, &error)) << error.message();
    ASSERT_TRUE(recorder_->getSecondaryRecordingStartTime(&secondaryStart, kScreenDeviceId, &error)) << error.message();
    const auto primaryGraph = recorder_->primaryInfo().captureGraph;
    const auto secondaryGraph = recorder_->secondaryInfo(kScreenDeviceId)->captureGraph;
    ASSERT_TRUE(primaryGraph && secondaryGraph);

    // The recording's own length: real time is what is being tested.
    std::this_thread::sleep_until(primaryStart + std::chrono::duration<double>(kSeconds));
    std::set<std::string> primaryFiles, secondaryFiles;
    ASSERT_TRUE(recorder_->getPrimaryFileList(&primaryFiles, &error)) << error.message();
    ASSERT_TRUE(recorder_->getSecondaryFileList(&secondaryFiles, kScreenDeviceId, &error)) << error.message();
    const auto stopBegan = std::chrono::system_clock::now();
    const auto stopOutcome = stop();
    const auto stopEnded = std::chrono::system_clock::now();
    ASSERT_TRUE(stopOutcome.first);
    const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    // The primary stops first, at once; the secondary some time within the
    // stop, after the primary's files are closed.
    const double primaryLength = seconds(stopBegan - primaryStart);
    EXPECT_NEAR(primaryLength, kSeconds, kTolerance);

    EXPECT_EQ(delegate_.states(), (std::vector<StateChange>{{BRVRStateStopped, BRVRStateStarting},
                                                            {BRVRStateStarting, BRVRStateRecording},
                                                            {BRVRStateRecording, BRVRStateStopping},
                                                            {BRVRStateStopping, BRVRStateStopped}}));
    // The lists stay with the stopped graphs and have not changed.
    std::set<std::string> after;
    ASSERT_TRUE(primaryGraph->getFileList(&after, &error));
    EXPECT_EQ(after, primaryFiles);
    ASSERT_TRUE(secondaryGraph->getFileList(&after, &error));
    EXPECT_EQ(after, secondaryFiles);

    const std::string sid = "0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9";
    EXPECT_EQ(primaryFiles,
              (std::set<std::string>{sid + ".DV.96000.brvra", sid + ".DV.300000.brvrv", sid + ".hist.dat"}));
    EXPECT_EQ(secondaryFiles, (std::set<std::string>{"1a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9.SCREEN.300000.brvrv"}));

    int64_t audioStart = -1, videoStart = -1, screenStart = -1, unused = -1;
    {
        SCOPED_TRACE("primary");
        checkStreamFiles(primaryFiles, primaryLength, primaryLength, &audioStart, &videoStart);
    }
    {
        SCOPED_TRACE("secondary");
        checkStreamFiles(secondaryFiles, seconds(stopBegan - secondaryStart), seconds(stopEnded - secondaryStart),
                         &unused, &screenStart);
    }
    // Audio and video of the primary begin together: the camera's first frame
    // comes within a frame of the first audio buffer, give or take how late a
    // busy machine wakes the camera's thread.
    EXPECT_LE(std::abs(audioStart - videoStart), static_cast<int64_t>((1 / kFramerate + kTolerance) * kHNS));

    // The playback copies play for the length of their stream.
    EXPECT_NEAR(probedDuration(primaryGraph->encoder()->localViewPath()), primaryLength, kTolerance);
    const double screenCopy = probedDuration(secondaryGraph->encoder()->localViewPath());
    EXPECT_GE(screenCopy, seconds(stopBegan - secondaryStart) - kTolerance);
    EXPECT_LE(screenCopy, seconds(stopEnded - secondaryStart) + kTolerance);
    EXPECT_EQ(provider_->systemSoundDevicesInUse(), 0);
}

// A stream whose files cannot be written to the end (its camera file is on a
// full disk, the kernel's /dev/full) fails the stop with the graph's error,
// and the recorder still ends stopped. One second of recording: the file
// must have had pictures to write.
TEST_F(BRVRRecorderRecordingTest, AStopWhoseFilesCannotBeCompletedReportsTheFailure) {
    ASSERT_TRUE(addAudio(kMic).first);
    ASSERT_TRUE(addVideo(kCamera, kFramerate).first);
    ASSERT_TRUE(setFolderAndPrimaryStream(recordingFolder()).first);
    std::filesystem::create_directories(recordingFolder());
    std::filesystem::create_symlink(
        "/dev/full", std::filesystem::path(recordingFolder()) / "0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9.DV.300000.brvrv");
    ASSERT_TRUE(start().first);
    BRVRRecorder::WallTime primaryStart;
    brv::Error error;
    ASSERT_TRUE(recorder_->getPrimaryRecordingStartTime(&primaryStart, &error)) << error.message();
    std::this_thread::sleep_until(primaryStart + std::chrono::seconds(1));
    const auto stopped = stop();
    EXPECT_FALSE(stopped.first);
    ASSERT_TRUE(stopped.second);
    EXPECT_NE(stopped.second->message(), "");
    EXPECT_EQ(state(), BRVRStateStopped);
}

}  // namespace
