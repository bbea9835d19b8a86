#pragma once

// The progress lines of an encoding hub's stream: how many buffers of each
// medium went in and came out, logged now and then with the time and rate
// since the stream's first sample, and the report shown when the video
// interval cannot be used (a frame rate below one). The video interval also
// paces the hub's check for dropped frames, so that a drop warning always has
// the rates beside it.
//
// The in-counts belong to the thread that delivers captured buffers, the
// out-counts to the encoders' callbacks; the out-counts are atomic so that
// others may read them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/Clock.h"

class BRVREncoderTimeBase;

class BRVREncoderProgress {
public:
    using AlertHandler = std::function<void(const std::string& title, const std::string& message)>;
    // Where in the hub a count was made; named in the zero-interval report.
    struct Site {
        const char* function;
        long line;
    };

    // `hub` names the hub in the zero-interval report; `framerate` sets the
    // video interval.
    BRVREncoderProgress(const void* hub, std::string streamIdUp, double framerate, const BRVREncoderTimeBase& timeBase,
                        brv::Clock& clock, AlertHandler alertHandler);

    void audioIn();
    void audioOut();
    void videoIn(Site site);
    // Frames of the best level only.
    void videoOut(Site site);
    // After a captured frame was counted: whether the interval is complete
    // and its check for dropped frames is due.
    bool videoDropCheckDue(Site site);

    int32_t videoIntervalFrames() const { return videoIntervalFrames_; }
    int32_t audioInCount() const { return audioIn_; }
    int32_t audioOutCount() const { return audioOut_.load(); }
    int32_t videoInCount() const { return videoIn_; }
    int32_t videoOutCount() const { return videoOut_.load(); }

private:
    void log(const char* format, int32_t count) const;
    void reportZeroInterval(Site site) const;

    const void* hub_;
    const std::string streamIdUp_;
    const int32_t videoIntervalFrames_;
    const BRVREncoderTimeBase& timeBase_;
    brv::Clock& clock_;
    const AlertHandler alertHandler_;

    int32_t audioIn_ = 0;
    std::atomic<int32_t> audioOut_{0};
    int32_t videoIn_ = 0;
    std::atomic<int32_t> videoOut_{0};
};
