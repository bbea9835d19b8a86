// The end of a stream, alone: the order of its steps and which error the
// completion reports when files fail to close, with the hub's side faked.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "recorder/Recording/BRVErrors.h"
#include "recorder/Recording/BRVREncoderCompletion.h"
#include "tests/Groundwork/support/LogCapture.h"

namespace {

using brv::Error;

// Records each step; a file set to fail reports `failure` (or no error at
// all when `failure` is empty).
class FakeSteps final : public BRVREncoderCompletion::Steps {
public:
    // Keeps two kinds of emptiness apart: an unset Failure means the file closes, while a Failure
    // holding no error means the close returns false and leaves the caller's error slot untouched.
    struct Failure {
        std::optional<Error> error;
    };

    std::vector<std::string> events;
    std::optional<Failure> audioFile;
    // A plain error is enough here, because closeLevelFile returns nothing: a failure can show
    // only through the error slot.
    std::optional<Error> levelFile;
    // Keyed by level; a level with no entry closes successfully.
    std::map<size_t, Failure> videoFiles;
    // Must stay at two for the table test, since kEveryStep names video 0 and video 1.
    size_t levels = 2;

    // Not put into events; it sets the flag that record() checks, so a step run too early fails
    // there and not in the list comparison.
    void closeIntakeLocked() override { intakeClosed = true; }
    // With this and buffersQueuedLocked both false, run() finds nothing to wait for, so the tests
    // can use the system clock and need no thread to signal the condition variable.
    bool callsRunningLocked() const override { return false; }
    bool buffersQueuedLocked() const override { return false; }
    void stopLocalView() override { record("stop local view"); }
    void stopAudioEncoder() override { record("stop audio encoder"); }
    bool closeAudioFile(Error* error) override {
        record("close audio file");
        if (!audioFile) return true;
        if (audioFile->error) brv::assignError(error, *audioFile->error);
        return false;
    }
    void closeLevelFile(Error* error) override {
        record("close level file");
        if (levelFile) brv::assignError(error, *levelFile);
    }
    void stopVideoEncoders() override { record("stop video encoders"); }
    size_t videoLevelCount() const override { return levels; }
    bool closeVideoFile(size_t level, Error* error) override {
        record("close video " + std::to_string(level));
        // Looks the level up with find, because operator[] would insert an empty Failure and turn
        // a healthy level into a failing one.
        const auto failure = videoFiles.find(level);
        if (failure == videoFiles.end()) return true;
        if (failure->second.error) brv::assignError(error, *failure->second.error);
        return false;
    }
    void releaseVideoFiles() override { record("release video files"); }

    bool intakeClosed = false;

private:
    void record(std::string event) {
        // Every step comes after the intake is closed.
        EXPECT_TRUE(intakeClosed) << event;
        events.push_back(std::move(event));
    }
};

// The sequence for two levels. Failing cases are compared with the same list, so a failed close
// must not skip any later step.
const std::vector<std::string> kEveryStep = {
    "stop local view",     "stop audio encoder", "close audio file", "close level file",
    "stop video encoders", "close video 0",      "close video 1",    "release video files",
};

// The reported error does not follow the closing order: a video level's error wins over the raw
// audio file's, although the video files close later, and the raw audio file's wins over the level
// file's.
TEST(BRVREncoderCompletionTest, EveryFileIsClosedInOrderAndTheFirstFailureIsReported) {
    // The three errors share one code, so only their descriptions show which of them was reported.
    const Error audioError = BRVErrors::errorWithCode(BRVRErrorFalse, "audio close");
    const Error levelError = BRVErrors::errorWithCode(BRVRErrorFalse, "level close");
    const Error videoError = BRVErrors::errorWithCode(BRVRErrorFalse, "level 0 close");
    using Failure = FakeSteps::Failure;
    struct Case {
        const char* name;
        std::optional<Failure> audioFile;
        std::optional<Error> levelFile;
        std::map<size_t, Failure> videoFiles;
        // Also decides the expected return value: run() must return true exactly when this is
        // empty.
        std::optional<Error> expected;  // empty: the call succeeds
    };
    const Case cases[] = {
        {"every file closes", {}, {}, {}, {}},
        {"raw audio file fails", Failure{audioError}, {}, {}, audioError},
        {"level file fails", {}, levelError, {}, levelError},
        {"both audio files fail: the raw file's error", Failure{audioError}, levelError, {}, audioError},
        {"a video level fails: the others still close", {}, {}, {{0, Failure{videoError}}}, videoError},
        {"a video level's error comes before the audio file's",
         Failure{audioError},
         {},
         {{1, Failure{videoError}}},
         videoError},
        {"a video level fails without an error: the audio file's",
         Failure{audioError},
         {},
         {{0, Failure{}}},
         audioError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so the counts of one below refer to a single run.
        brv::test::LogCapture logs;
        FakeSteps steps;
        steps.audioFile = c.audioFile;
        steps.levelFile = c.levelFile;
        steps.videoFiles = c.videoFiles;
        std::mutex lock;
        std::condition_variable drained;
        Error error;
        const bool completed = BRVREncoderCompletion(steps, brv::Clock::system(), lock, drained).run(&error);

        EXPECT_EQ(steps.events, kEveryStep);
        EXPECT_EQ(completed, !c.expected);
        // On success the error's content is left unchecked.
        if (c.expected) {
            EXPECT_EQ(error.code(), c.expected->code());
            EXPECT_EQ(error.localizedDescription(), c.expected->localizedDescription());
        }
        // Both waiting stages must report once that they had nothing left to wait for, even when a
        // file fails to close.
        EXPECT_EQ(logs.count("BRVREncoder -completeWithError: no internal process remains. Proceed."), 1u);
        EXPECT_EQ(logs.count("BRVREncoder -completeWithError: encoding queues are empty. Proceed."), 1u);
    }
}

// A level whose writer gives no reason still fails the call, with the check's error.
TEST(BRVREncoderCompletionTest, AVideoFileFailingWithoutAReasonFailsWithTheCheck) {
    brv::test::LogCapture logs;
    FakeSteps steps;
    steps.levels = 1;
    // The assignment creates an entry for level 0 whose error is empty, so closeVideoFile returns
    // false without a reason. No audio error is set to stand in for it, unlike in the table's last
    // case.
    steps.videoFiles[0] = {};
    std::mutex lock;
    std::condition_variable drained;
    Error error;
    EXPECT_FALSE(BRVREncoderCompletion(steps, brv::Clock::system(), lock, drained).run(&error));
    EXPECT_EQ(error.code(), BRVRErrorFalse);
    // Searches for a part of the text only, so the rest of the check's message may change freely.
    EXPECT_NE(error.localizedDescription().find("[writer closeWithError:error]"), std::string::npos)
        << error.localizedDescription();
}

}  // namespace
