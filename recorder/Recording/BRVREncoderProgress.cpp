#include "recorder/Recording/BRVREncoderProgress.h"

#include <cstdio>

#include "Groundwork/BRVLog.h"
#include "recorder/Recording/BRVREncoder.h"
#include "recorder/Recording/BRVREncoderTimeBase.h"

using groundwork::BRVLog;

namespace {

// Seconds of video between two checks for dropped frames. The video progress
// lines share the interval: a drop warning then always has the rates beside it.
constexpr int32_t kVideoIntervalSeconds = 30;
// Audio progress lines, every this many captured buffers (the first one logs
// at once, which shows the medium started): 20 s of 10 ms buffers, some 46 s
// of 1024-frame ones at 44.1 kHz. A line about every half-minute, near the
// video's, and no line per buffer in a long recording's log.
constexpr int32_t kAudioInLogEvery = 2000;
// Every this many AAC packets: 1024 frames each, some 23 seconds at 44.1 kHz,
// close to the input lines' cadence so that in and out can be compared.
constexpr int32_t kAudioOutLogEvery = 1000;

}  // namespace

BRVREncoderProgress::BRVREncoderProgress(const void* hub, std::string streamIdUp, double framerate,
                                         const BRVREncoderTimeBase& timeBase, brv::Clock& clock,
                                         AlertHandler alertHandler)
    : hub_(hub),
      streamIdUp_(std::move(streamIdUp)),
      // Truncate first, then scale: a 29.97 preset checks every 870 frames.
      videoIntervalFrames_(static_cast<int32_t>(framerate) * kVideoIntervalSeconds),
      timeBase_(timeBase),
      clock_(clock),
      alertHandler_(std::move(alertHandler)) {}

void BRVREncoderProgress::audioIn() {
    ++audioIn_;
    if (audioIn_ % kAudioInLogEvery == 1) log("%s Aenc In  : %d (%.1f sec, %.1f sample/sec)", audioIn_);
}

void BRVREncoderProgress::audioOut() {
    const int32_t count = audioOut_.fetch_add(1) + 1;
    if (count % kAudioOutLogEvery == 1) log("%s Aenc Out : %d (%.1f sec, %.1f sample/sec)", count);
}

void BRVREncoderProgress::videoIn(Site site) {
    ++videoIn_;
    if (videoIntervalFrames_ <= 0) {
        reportZeroInterval(site);
    } else if (videoIn_ % videoIntervalFrames_ == 1) {
        log("%s Venc In  : %d (%.1f sec, %.1f sample/sec)", videoIn_);
    }
}

void BRVREncoderProgress::videoOut(Site site) {
    const int32_t count = videoOut_.fetch_add(1) + 1;
    if (videoIntervalFrames_ <= 0) {
        reportZeroInterval(site);
    } else if (count % videoIntervalFrames_ == 1) {
        log("%s Venc Out : %d (%.1f sec, %.1f sample/sec)", count);
    }
}

bool BRVREncoderProgress::videoDropCheckDue(Site site) {
    if (videoIntervalFrames_ <= 0) {
        reportZeroInterval(site);
        return false;
    }
    return videoIn_ % videoIntervalFrames_ == 0;
}

void BRVREncoderProgress::log(const char* format, int32_t count) const {
    const double seconds = timeBase_.secondsSinceInitialSample(clock_);
    BRVLog(format, streamIdUp_.c_str(), count, seconds, seconds > 0 ? count / seconds : 0.0);
}

void BRVREncoderProgress::reportZeroInterval(Site site) const {
    char identity[64];
    std::snprintf(identity, sizeof identity, "<BRVREncoder: %p>", hub_);
    const std::string message = std::string(site.function) + " " + std::to_string(site.line) + " " + identity +
                                " self.videoDropAlertIntervalFrames <= 0, skipping check";
    BRVLog("%s", message.c_str());
    if (alertHandler_) alertHandler_(BRVREncoder::droppedVideoFramesCheckFailureAlertTitle, message);
}
