#pragma once

// The video of an encoding hub's stream: one H.264 encoder per level of the
// stream's bitrate ladder, each scaling the captured frame itself, and each
// level's raw video file, opened with the level's first output.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Error.h"
#include "media/SampleBuffer.h"
#include "recorder/Recording/BRVRVideoQualityLevel.h"

namespace brv::dispatch {
class Queue;
}

class BRVRH264Encoder;
class BRVRH264EncoderDelegate;
class BRVRRawSampleFileWriter;
class BRVRVideoQualitySettings;

class BRVREncoderVideoLadder {
public:
    // Files go into `folder`, named for the stream by `sid` and `tag`.
    // `stateLock` is the hub's: which files were opened is kept under it.
    BRVREncoderVideoLadder(std::string folder, std::string sid, std::string tag, brv::Clock& clock,
                           std::mutex& stateLock);
    ~BRVREncoderVideoLadder();
    BRVREncoderVideoLadder(const BRVREncoderVideoLadder&) = delete;
    BRVREncoderVideoLadder& operator=(const BRVREncoderVideoLadder&) = delete;

    // The levels for a source of that size and an encoder for each, whose
    // output goes to `delegate` with the level as its cookie.
    bool initialize(const BRVRVideoQualitySettings& qualitySettings, int32_t width, int32_t height,
                    BRVRH264EncoderDelegate* delegate, brv::Error* error);

    const std::vector<BRVRVideoQualityLevel>& levels() const { return levels_; }
    std::optional<std::string> fileNameAtLevel(int32_t level) const;

    // On the video encoding queue: one frame, shared by every level; each
    // hand-over an encoder refuses counts in *refusals.
    void encode(const brv::media::SampleBufferPtr& frame, std::atomic<int32_t>* refusals);

    bool isEncoderAtLevel(const BRVRH264Encoder* encoder, int32_t level) const;

    // Opens the level's file with the level's first encoded frame, unless it
    // is open; `startWallTime` gives the HNS of the stream's first sample. A
    // file that could not be opened (logged) is tried again with the next.
    bool openFileAtLevel(int32_t level, const brv::media::SampleBufferPtr& buffer,
                         const std::function<int64_t()>& startWallTime);
    // One encoded frame into the level's open file, at `start` for `duration`
    // (HNS, from the stream's first sample). False (logged) when not written.
    bool writeAtLevel(int32_t level, const brv::media::SampleBufferPtr& buffer, int64_t start, int64_t duration,
                      bool keyframe);

    // Completion's steps: in level order, stopping drains each encoder into
    // its file.
    void stopEncoders(brv::dispatch::Queue& videoQueue);
    size_t fileCount() const { return writers_.size(); }
    // True when the level's file closed or was never opened.
    bool closeFileAtLevel(size_t level, brv::Error* error);
    void releaseFiles() { writers_.clear(); }
    // Stops the encoders and keeps them from calling back, for a hub going away.
    void detachEncoders();

    // Adds the name of every level's file that was opened; fails when a
    // level has no name.
    bool listFilesWritten(std::set<std::string>* files, brv::Error* error) const;

private:
    bool makeEncoders(BRVRH264EncoderDelegate* delegate, brv::Error* error);

    const std::string folder_;
    const std::string sid_;
    const std::string tag_;
    brv::Clock& clock_;
    std::mutex& stateLock_;
    double framerate_ = 0;

    std::vector<BRVRVideoQualityLevel> levels_;
    std::vector<std::shared_ptr<BRVRH264Encoder>> encoders_;
    // Null entry: the level's file is not open yet.
    std::vector<std::shared_ptr<BRVRRawSampleFileWriter>> writers_;
    std::vector<bool> fileWritten_;  // under stateLock_
};
