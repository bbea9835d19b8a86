#pragma once

// One recording of a capture graph: where its captured samples go between
// the start and the stop. Microphone samples go to the hub and the audio
// validator, or with the computer's own sound through the mixer first; video
// samples go to the hub and the video validator. Separate capture sessions
// put both media on one timeline through a re-timing each.
//
// Used on the graph's queue only. The mixer and the validators report to the
// graph, which posts their reports back to that queue.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "base/Error.h"
#include "capture/CaptureDeviceRegistry.h"
#include "media/SampleBuffer.h"
#include "recorder/Recording/BRVErrors.h"
#include "recorder/Recording/BRVRAudioMixer.h"
#include "recorder/Recording/BRVREncoder.h"
#include "recorder/Recording/BRVRRetiming.h"
#include "recorder/Recording/BRVRSampleValidator.h"

class BRVRCaptureGraphRecording {
public:
    static constexpr double kSampleCheckerInterval = 30.0;
    static constexpr double kMissedSampleThreshold = 30.0;

    struct Setup {
        brv::Clock* clock = nullptr;
        brv::capture::CaptureDeviceRegistry* registry = nullptr;
        BRVRSampleValidatorEnvironment validators;
        brv::UserDefaults* defaults = nullptr;
        bool hasAudio = false;
        bool recordSystemAudio = false;
        bool hasVideo = false;
        // A camera (not a screen) in its own session is re-timed.
        bool retimeVideo = false;
        bool useSeparateGraphs = false;
        double audioSampleGapThreshold = 0;
        // How the devices are named in the log.
        std::string audioName;
        std::string videoName;
    };
    // What the graph hears of the recording, on its queue.
    struct Reports {
        // The hub warned about dropped video frames.
        std::function<void(const brv::Error& alert)> videoFramesDropped;
        // The first video sample tells the camera's real rate.
        std::function<void(double framesPerSecond)> framerateMeasured;
    };

    BRVRCaptureGraphRecording(Setup setup, std::shared_ptr<BRVREncoder> encoder, Reports reports,
                              BRVRAudioMixerDelegate* mixerDelegate, BRVRSampleValidatorDelegate* validatorDelegate);
    BRVRCaptureGraphRecording(const BRVRCaptureGraphRecording&) = delete;
    BRVRCaptureGraphRecording& operator=(const BRVRCaptureGraphRecording&) = delete;
    ~BRVRCaptureGraphRecording();

    // Starts the validators and makes the mixer. False with the error of the
    // step that failed; what was made stays until the stop.
    bool start(brv::Error* error);

    // Captured samples; dropped once routing ended.
    void microphoneSample(const brv::media::SampleBufferPtr& sample);
    void systemAudioSample(const brv::media::SampleBufferPtr& sample);
    void videoSample(const brv::media::SampleBufferPtr& sample);
    // A buffer of the mixer, routed until the validators are taken out.
    void mixedSample(const brv::media::SampleBufferPtr& buffer);

    // Which validator this is: true for audio, false for video, nothing for
    // one that is not (or no longer) this recording's.
    std::optional<bool> validatorKind(const BRVRSampleValidator* validator) const;
    void suppress(BRVRErrorCode code, bool forAudio);

    // The stop, in two steps with the mixer's last buffers between them:
    // captured samples are no longer routed and the mixer is handed out to
    // be drained; then the validators are handed out to be stopped.
    std::unique_ptr<BRVRAudioMixer> endRouting();
    // Captured samples are no longer routed; the mixer stays.
    void stopRouting() { routing_ = false; }
    std::unique_ptr<BRVRSampleValidator> takeAudioValidator() { return std::move(audioValidator_); }
    std::unique_ptr<BRVRSampleValidator> takeVideoValidator() { return std::move(videoValidator_); }

    bool routing() const { return routing_; }
    bool hasMixer() const { return mixer_ != nullptr; }
    bool hasAudioValidator() const { return audioValidator_ != nullptr; }
    bool hasVideoValidator() const { return videoValidator_ != nullptr; }

private:
    bool startAudio(brv::Error* error);
    bool startVideo(brv::Error* error);
    void firstMicrophoneSample(const brv::media::SampleBufferPtr& sample);
    void firstVideoSample(const brv::media::SampleBufferPtr& sample);
    // The sample on the graph's common timeline once a retiming of its kind
    // exists; the sample itself until then.
    static brv::media::SampleBufferPtr retimed(const std::unique_ptr<BRVRRetiming>& retiming,
                                               const brv::media::SampleBufferPtr& sample);

    Setup setup_;
    std::shared_ptr<BRVREncoder> encoder_;
    Reports reports_;
    BRVRAudioMixerDelegate* mixerDelegate_;
    BRVRSampleValidatorDelegate* validatorDelegate_;

    bool routing_ = false;
    std::unique_ptr<BRVRAudioMixer> mixer_;
    std::unique_ptr<BRVRSampleValidator> audioValidator_;
    std::unique_ptr<BRVRSampleValidator> videoValidator_;
    bool suppressVideoFrameDropAlert_ = false;
    bool initialAudioDelivered_ = false;
    bool initialVideoDelivered_ = false;
    std::unique_ptr<BRVRRetiming> audioRetiming_;
    std::unique_ptr<BRVRRetiming> videoRetiming_;
};
