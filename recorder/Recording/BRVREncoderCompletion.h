#pragma once

// The end of an encoding hub's stream, in the one order that loses nothing:
// close the intake and wait for the calls still running, let the encoding
// queues drain, stop the local view (it takes none of what the encoders still
// flush), stop the audio encoder into its still open file, close the raw audio
// and level files, stop the video encoders into their files and close those.

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "base/Clock.h"
#include "base/Error.h"

class BRVREncoderCompletion {
public:
    // Completion gives calls still running this many one-second waits: a
    // minute, then it closes the files with what it has rather than hang the
    // end of the recording on a delivery that never returns.
    static constexpr int kMaxRunningCallWaits = 61;

    // The hub's side: each step as the hub carries it out on its components.
    class Steps {
    public:
        virtual ~Steps() = default;
        // Under the hub's lock: later deliveries are ignored.
        virtual void closeIntakeLocked() = 0;
        // Under the hub's lock: whether a delivery or encoder callback runs.
        virtual bool callsRunningLocked() const = 0;
        // Under the hub's lock: whether buffers still wait in the encoding queues.
        virtual bool buffersQueuedLocked() const = 0;
        virtual void stopLocalView() = 0;
        virtual void stopAudioEncoder() = 0;
        // False with the (logged) error when the raw audio file failed to
        // close; true when it closed or was never opened.
        virtual bool closeAudioFile(brv::Error* error) = 0;
        // Closes the level file; *error is set when that failed.
        virtual void closeLevelFile(brv::Error* error) = 0;
        virtual void stopVideoEncoders() = 0;
        virtual size_t videoLevelCount() const = 0;
        // True when the level's file closed or was never opened.
        virtual bool closeVideoFile(size_t level, brv::Error* error) = 0;
        // Every video file is closed: the hub lets go of the writers.
        virtual void releaseVideoFiles() = 0;
    };

    // `lock` and `drained` are the hub's: the steps' counts change under the
    // lock, and the hub notifies `drained` when one falls.
    BRVREncoderCompletion(Steps& steps, brv::Clock& clock, std::mutex& lock, std::condition_variable& drained);

    // Blocks until the stream is complete. A file that fails to close fails
    // the call, yet every other file is still closed.
    bool run(brv::Error* error);

private:
    void waitForRunningCalls();
    void waitForQueuedBuffers();

    Steps& steps_;
    brv::Clock& clock_;
    std::mutex& lock_;
    std::condition_variable& drained_;
};
