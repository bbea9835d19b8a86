#pragma once

// The encoding hub of one stream of a recording: takes the captured audio
// buffers and video frames, fixes the stream's time base from its first
// sample, encodes audio to AAC and video to H.264 at every level of the
// stream's bitrate ladder, and writes the raw sample files, the audio level
// file and the local view file into the recording folder.
//
// The hub fixes the stream's time base, counts and limits what comes in and
// routes every sample to the stream's parts: the audio path, the video ladder,
// the local view and the broadcast tap. The intake limits are
// BRVREncoderDropAccounting's, the order of the stream's end is
// BRVREncoderCompletion's.

#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "recorder/Recording/BRVRAACEncoderDelegate.h"
#include "recorder/Recording/BRVREncoderCompletion.h"
#include "recorder/Recording/BRVREncoderDropAccounting.h"
#include "recorder/Recording/BRVREncoderTimeBase.h"
#include "recorder/Recording/BRVRH264EncoderDelegate.h"
#include "recorder/Recording/BRVRVideoQualityLevel.h"
#include "recorder/Recording/BRVRVideoQualitySettings.h"

namespace brv::dispatch {
class Queue;
}

class BRVRAACEncoder;
class BRVRH264Encoder;
class BRVREncoderAudioPath;
class BRVREncoderBroadcastTap;
class BRVREncoderLocalView;
class BRVREncoderProgress;
class BRVREncoderVideoLadder;

// What tests and the application may inject into a hub; the defaults suit a
// recording.
struct BRVREncoderEnvironment {
    // Shows the zero-interval report to the person recording: title, message.
    // The engine has no user interface of its own; without a handler the
    // report is logged only.
    using AlertHandler = std::function<void(const std::string& title, const std::string& message)>;

    // Wall-clock time of the first sample and the one-second waits of
    // completion; required: a hub without one is not made.
    brv::Clock* clock = nullptr;
    AlertHandler alertHandler;
    // Makes the audio and video encoding queues (serial, by label); empty:
    // a brv::dispatch::SerialQueue each.
    std::function<std::unique_ptr<brv::dispatch::Queue>(const std::string& label)> makeQueue;
    // Live broadcast: the authority that signs the server's certificate
    // (nothing: the HTTP client's default), and a test setting that allows
    // plain http to a server on this machine.
    std::optional<std::string> broadcastCaBundlePath;
    bool allowLoopbackHttpBroadcast = false;
};

class BRVREncoder final : public BRVRAACEncoderDelegate,
                          public BRVRH264EncoderDelegate,
                          private BRVREncoderCompletion::Steps {
public:
    using AlertHandler = BRVREncoderEnvironment::AlertHandler;
    using Environment = BRVREncoderEnvironment;

    // Builds the hub with its H.264 encoders (one per ladder level). Returns
    // null with the error when a step fails. A broadcast server name asks for
    // live broadcast: one segmenter per level and one uploader, over https.
    static std::shared_ptr<BRVREncoder> create(bool audio, int32_t bitrate, bool video,
                                               const BRVRVideoQualitySettings& qualitySettings, int32_t width,
                                               int32_t height, const std::string& folder, const std::string& tag,
                                               const std::string& streamId,
                                               const std::optional<std::string>& broadcastScheme,
                                               const std::optional<std::string>& broadcastServerName, brv::Error* error,
                                               Environment environment = {});

    ~BRVREncoder() override;
    BRVREncoder(const BRVREncoder&) = delete;
    BRVREncoder& operator=(const BRVREncoder&) = delete;

    // One captured PCM buffer (s16 interleaved). True when it was taken,
    // dropped or ignored; false only when the stream's audio output could not
    // be set up or the time base check failed.
    bool deliverAudioFrame(const brv::media::SampleBufferPtr& buffer, brv::Error* error);

    // One captured video frame. `alert` (may be null) receives a warning about
    // dropped frames or refused hand-overs; the call still succeeds then.
    bool deliverVideoFrame(const brv::media::SampleBufferPtr& buffer, std::optional<brv::Error>* alert,
                           brv::Error* error);

    // Closes the intake, waits for running calls and queued work, stops the
    // encoders and closes every file. Blocks the caller. A raw audio file
    // that fails to close fails the call but still lets the video files close;
    // so does one level's video file for the other levels.
    bool completeWithError(brv::Error* error);

    // The bare names of the stream's files that were written (not the local
    // view): a file whose writer never opened it is not listed. Fails when the
    // configuration gives no name for a medium of the stream.
    bool getFileList(std::set<std::string>* outFiles, brv::Error* error) const;

    std::optional<std::string> getAudioFileName() const;
    std::optional<std::string> getHistFileName() const;
    std::optional<std::string> getVideoFileNameAtLevel(int32_t level) const;
    // Full path of the local view file.
    std::string localViewPath() const;
    // Whether the local view writer has been made (and not yet stopped).
    bool hasLocalView() const;

    bool isRunning() const;

    // Read-only views for diagnostics and tests.
    bool audioExists() const { return audioExists_; }
    bool videoExists() const { return videoExists_; }
    int32_t audioBitrate() const { return audioBitrate_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t mbrCount() const { return mbrCount_; }
    int32_t maxAudioPendings() const { return audioIntake_->maxPendings(); }
    int32_t maxVideoPendings() const { return videoIntake_->maxPendings(); }
    int32_t videoDropAlertIntervalFrames() const;
    int32_t countAudioIn() const;
    int32_t countAudioOut() const;
    int32_t countVideoIn() const;
    int32_t countVideoOut() const;
    // Buffers queued for encoding and not yet handed to the encoders.
    int32_t audioPendings() const { return audioIntake_->pendings(); }
    int32_t videoPendings() const { return videoIntake_->pendings(); }
    int32_t audioDrops() const { return audioIntake_->drops(); }
    int32_t videoDrops() const { return videoIntake_->drops(); }
    int32_t sampleDeliveryFailureCount() const { return sampleDeliveryFailureCount_.load(); }
    // Media HNS of the stream's first sample, BRVRInvalidHNS before it.
    int64_t rtInitialTimestamp() const;
    const std::vector<BRVRVideoQualityLevel>& h264QualityLevels() const;

    // BRVRAACEncoderDelegate
    void deliverAacBuffer(const brv::media::SampleBufferPtr& buffer, BRVRAACEncoder* encoder) override;
    // BRVRH264EncoderDelegate
    void deliverAnnexBBuffer(const brv::media::SampleBufferPtr& buffer, bool keyframe, BRVRH264Encoder* encoder,
                             int32_t cookie) override;
    void deliverAVCCBuffer(const brv::media::SampleBufferPtr& buffer, BRVRH264Encoder* encoder,
                           int32_t cookie) override;

    static const char* const droppedVideoFramesCheckFailureAlertTitle;
    static const char* const droppedVideoFramesCheckFailureAlertMessageFormatString;

private:
    friend class BRVREncoderProcessingScope;
    BRVREncoder() = default;

    bool initialize(bool audio, int32_t bitrate, bool video, const BRVRVideoQualitySettings& qualitySettings,
                    int32_t width, int32_t height, const std::string& folder, const std::string& tag,
                    const std::string& streamId, const std::optional<std::string>& broadcastScheme,
                    const std::optional<std::string>& broadcastServerName, Environment environment, brv::Error* error);
    bool makeEncodingQueues(const Environment& environment, brv::Error* error);
    bool initializeVideo(const BRVRVideoQualitySettings& qualitySettings, int32_t width, int32_t height,
                         brv::Error* error);
    bool intializeLocalViewCommonWithError(brv::Error* error);
    bool setUpAudioOutputWithError(brv::Error* error);
    static bool hasValidTime(const brv::media::SampleBufferPtr& buffer, brv::Error* error);

    void enterProcessing();
    void leaveProcessing();
    // On an encoding queue: the buffer is with the encoders.
    void handedOver(BRVREncoderDropAccounting& intake);
    // The interval's check for dropped video frames, into *alert.
    void checkVideoDrops(std::optional<brv::Error>* alert);

    // BRVREncoderCompletion::Steps
    void closeIntakeLocked() override;
    bool callsRunningLocked() const override;
    bool buffersQueuedLocked() const override;
    void stopLocalView() override;
    void stopAudioEncoder() override;
    bool closeAudioFile(brv::Error* error) override;
    void closeLevelFile(brv::Error* error) override;
    void stopVideoEncoders() override;
    size_t videoLevelCount() const override;
    bool closeVideoFile(size_t level, brv::Error* error) override;
    void releaseVideoFiles() override;

    brv::Clock* clock_ = nullptr;

    // Made by create(); buffers waiting in each encoding queue and those dropped.
    std::optional<BRVREncoderDropAccounting> audioIntake_;
    std::optional<BRVREncoderDropAccounting> videoIntake_;
    bool audioExists_ = false;
    bool videoExists_ = false;
    bool isRunning_ = false;
    bool initialAudioSampleDelivered_ = false;
    bool initialVideoSampleDelivered_ = false;
    bool initialBestQualityEncodedVideoSampleDelivered_ = false;
    int32_t audioBitrate_ = 0;
    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t mbrCount_ = 1;
    int32_t numProcessingCount_ = 0;
    std::atomic<int32_t> sampleDeliveryFailureCount_{0};
    std::string folder_;
    std::string tag_;
    std::string sid_;         // lower-case stream id, for file names
    std::string streamIdUp_;  // upper-case stream id, for log lines

    brv::media::FormatDescriptionPtr audioFormatDescriptionOnInitialSample_;
    brv::media::FormatDescriptionPtr videoFormatDescriptionOnInitialBestQualityEncodedSample_;

    mutable std::mutex stateLock_;
    BRVREncoderTimeBase timeBase_{stateLock_};
    // Completion waits on this for the running count and the queues to fall.
    std::condition_variable drained_;

    // The stream's parts, made by create(). Read from the encoding queues and
    // the encoders' callbacks; completion lets go of what they hold.
    std::unique_ptr<BRVREncoderAudioPath> audioPath_;
    std::unique_ptr<BRVREncoderLocalView> localView_;
    std::unique_ptr<BRVREncoderVideoLadder> videoLadder_;
    std::unique_ptr<BRVREncoderBroadcastTap> broadcastTap_;
    std::unique_ptr<BRVREncoderProgress> progress_;

    std::unique_ptr<brv::dispatch::Queue> audioEncodingQueue_;
    std::unique_ptr<brv::dispatch::Queue> videoEncodingQueue_;
};
