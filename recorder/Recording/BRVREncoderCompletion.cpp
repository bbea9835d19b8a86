#include "recorder/Recording/BRVREncoderCompletion.h"

#include <cstdio>
#include <optional>

#include "Groundwork/BRVLog.h"
#include "recorder/Recording/BRVErrors.h"

using namespace groundwork;

using brv::Error;

namespace {

bool isSet(const Error& e) { return e.code() != 0 || !e.domain().empty(); }

// Completion's progress lines go out at once: a recording that hangs here is
// diagnosed from the last of them.
void logNow(const char* line) {
    BRVLog("%s", line);
    std::fflush(stderr);
}

}  // namespace

BRVREncoderCompletion::BRVREncoderCompletion(Steps& steps, brv::Clock& clock, std::mutex& lock,
                                             std::condition_variable& drained)
    : steps_(steps), clock_(clock), lock_(lock), drained_(drained) {}

void BRVREncoderCompletion::waitForRunningCalls() {
    // The waits end early when the last call leaves.
    std::unique_lock lock(lock_);
    int waits = 0;
    while (true) {
        steps_.closeIntakeLocked();
        if (!steps_.callsRunningLocked()) {
            lock.unlock();
            logNow("BRVREncoder -completeWithError: no internal process remains. Proceed.");
            return;
        }
        if (waits >= kMaxRunningCallWaits) {
            lock.unlock();
            logNow("BRVREncoder -completeWithError: give up after 60 seconds");
            return;
        }
        lock.unlock();
        logNow("BRVREncoder -completeWithError: waits for internal process gone for 1 sec.");
        lock.lock();
        ++waits;
        clock_.waitFor(lock, drained_, std::chrono::seconds(1), [this] { return !steps_.callsRunningLocked(); });
    }
}

void BRVREncoderCompletion::waitForQueuedBuffers() {
    // However long it takes: what the queues hold was accepted from capture.
    {
        std::unique_lock lock(lock_);
        while (steps_.buffersQueuedLocked()) {
            lock.unlock();
            logNow("BRVREncoder -completeWithError: waits for encoding queues are drained.");
            lock.lock();
            clock_.waitFor(lock, drained_, std::chrono::seconds(1), [this] { return !steps_.buffersQueuedLocked(); });
        }
    }
    logNow("BRVREncoder -completeWithError: encoding queues are empty. Proceed.");
}

bool BRVREncoderCompletion::run(Error* error) {
    waitForRunningCalls();
    waitForQueuedBuffers();

    steps_.stopLocalView();
    steps_.stopAudioEncoder();

    // A failed raw audio close is the call's error, but the level file and
    // every video file are still drained and closed: one bad medium must not
    // cost the stream's others. The level file's error counts only without one.
    std::optional<Error> pending;
    Error audioError;
    if (!steps_.closeAudioFile(&audioError)) pending = audioError;
    Error levelError;
    steps_.closeLevelFile(&levelError);
    if (isSet(levelError) && !pending) pending = levelError;

    // Every level's file is closed, whichever failed: a level left open would
    // keep its end time unwritten and say it was never finished. The first
    // failed level's error comes before the audio files'.
    steps_.stopVideoEncoders();
    std::optional<Error> videoFailure;
    for (size_t level = 0; level < steps_.videoLevelCount(); ++level) {
        Error closeError;
        if (!steps_.closeVideoFile(level, &closeError) && !videoFailure) {
            if (isSet(closeError)) {
                videoFailure = closeError;
            } else if (pending) {
                videoFailure = *pending;
            } else {
                videoFailure = BRVErrors::errorWithCode(BRVRErrorFalse, "[writer closeWithError:error]");
            }
        }
    }
    steps_.releaseVideoFiles();
    if (videoFailure) return BRVLogAndAssignError(*videoFailure, error);

    if (pending) {
        brv::assignError(error, *pending);
        return false;
    }
    return true;
}
