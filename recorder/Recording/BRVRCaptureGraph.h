#pragma once

// The capture graph of one recorded stream: the capture sessions of its
// devices, started as soon as the graph is made so that previews and the
// audio level work before recording, and, while recording, the stream's
// encoding hub, sample validators and (with the computer's own sound) the
// audio mixer, to which every captured sample is routed.
//
// The primary stream has a microphone and optionally a camera or a screen;
// a secondary stream has exactly one camera or one screen and no audio.
//
// All of the graph's state belongs to its own serial queue: the devices post
// their samples there, the mixer and the validators post their reports there,
// and a public method called from elsewhere runs its work there and waits for
// it. The delegate is called from that queue, with no lock held. A graph is
// never released on its own queue (its end drains that queue).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Error.h"
#include "capture/CaptureDevice.h"
#include "capture/CaptureDeviceRegistry.h"
#include "capture/CaptureSession.h"
#include "capture/PreviewLayer.h"
#include "dispatch/Dispatch.h"
#include "recorder/Recording/BRVErrors.h"
#include "recorder/Recording/BRVRAudioMixer.h"
#include "recorder/Recording/BRVRCaptureGraphRecording.h"
#include "recorder/Recording/BRVRCaptureSessions.h"
#include "recorder/Recording/BRVREncoder.h"
#include "recorder/Recording/BRVRSampleValidator.h"
#include "recorder/Recording/BRVRVideoQualitySettings.h"

namespace brv {
class UserDefaults;
}

class BRVRCaptureGraph;

// The graph's two reports to the recorder. Both come from the graph's queue,
// with no lock held, and must return at once.
class BRVRCaptureGraphDelegate {
public:
    virtual ~BRVRCaptureGraphDelegate() = default;
    // A validator of the graph failed (forAudio tells which), or the hub
    // warned about dropped video frames (forAudio false).
    virtual void sampleValidationFailedWithError(const brv::Error& error, BRVRCaptureGraph* graph, bool forAudio) = 0;
    // The video session stopped a connection with a runtime error.
    virtual void sessionRuntimeError(const brv::Error& error, BRVRCaptureGraph* graph) = 0;
};

// What a program or a test injects into every graph; the defaults suit a
// recording in the application.
struct BRVRCaptureGraphEnvironment {
    // Screens and the computer's own sound; the process's registry when null.
    brv::capture::CaptureDeviceRegistry* registry = nullptr;
    // The one clock: the wait for the first sample, re-timing, validators,
    // mixer, hub. Required: a graph is not made without it.
    brv::Clock* clock = nullptr;
    // Where the validators' timers run; the main queue when null.
    brv::dispatch::Queue* validatorTimerQueue = nullptr;
    // The defaults the validators and the mixer read; the standard defaults
    // when null. The engine settings come from BRVRDefaults.
    brv::UserDefaults* defaults = nullptr;
    BRVREncoderEnvironment encoder;
};

class BRVRCaptureGraph final : public BRVRAudioMixerDelegate, public BRVRSampleValidatorDelegate {
public:
    using Environment = BRVRCaptureGraphEnvironment;
    using WallTime = std::chrono::system_clock::time_point;
    // The first sample's time, or nothing when none came in time.
    using StartTimeHandler = std::function<void(std::optional<WallTime>)>;

    // Validator constants.
    static constexpr double BRVRSampleCheckerInterval = BRVRCaptureGraphRecording::kSampleCheckerInterval;
    static constexpr double BRVRMissedSampleThreshold = BRVRCaptureGraphRecording::kMissedSampleThreshold;
    // How long a wait for the first sample lasts.
    static constexpr double kStartTimeWaitSeconds = 5.0;
    // Pictures of the video output that may be out at once beyond what the
    // hub and the local view may hold: the preview, the queue, the encoders.
    static constexpr size_t kFramePoolSlack = 8;

    // Builds the sessions of the given devices and starts them. A camera and
    // a screen (display id, 0 for none) exclude each other. Null with the
    // error of the step that failed; what was made is released.
    static std::shared_ptr<BRVRCaptureGraph> create(brv::capture::CaptureDevicePtr audioDevice, int32_t bitrate,
                                                    bool recordSystemAudio, brv::capture::CaptureDevicePtr videoDevice,
                                                    uint32_t screenId, const BRVRVideoQualitySettings& qualitySettings,
                                                    bool primary, brv::Error* error, Environment environment = {});
    // Stops delivering to this graph; the recorder cleans a graph up before
    // it drops it, this only makes sure no delivery outlives it.
    ~BRVRCaptureGraph() override;
    BRVRCaptureGraph(const BRVRCaptureGraph&) = delete;
    BRVRCaptureGraph& operator=(const BRVRCaptureGraph&) = delete;

    static void screenOutputSize(double width, double height, int32_t pixelCount, int32_t maxHeight,
                                 int32_t* outputWidth, int32_t* outputHeight, double* scale = nullptr) {
        BRVRCaptureSessions::screenOutputSize(width, height, pixelCount, maxHeight, outputWidth, outputHeight, scale);
    }

    // Non-owning; cleared by the recorder before it drops the graph. Once
    // setDelegate() returns, no call to the previous delegate is under way.
    void setDelegate(BRVRCaptureGraphDelegate* delegate);
    BRVRCaptureGraphDelegate* delegate() const;

    // The preview of the video session, made on first use; the same one
    // until it is released.
    bool getPreviewLayer(brv::capture::PreviewLayerPtr* outPreviewLayer, brv::Error* error);
    void releasePreviewLayer();
    brv::capture::PreviewLayerPtr previewLayer() const;

    // 0.0 to 1.0: -36 dB and below is 0, 0 dB full scale. Any thread.
    float getAudioLevel() const;

    bool startRecordingWithFolder(const std::string& folder, const std::string& streamId,
                                  const std::optional<std::string>& broadcastScheme,
                                  const std::optional<std::string>& broadcastServerName, brv::Error* error);
    // Ends routing, then completes the hub (which stays, for its file list)
    // and drops the mixer and validators; unless `skip`, also the cleanup.
    bool stopRecordingSkipStopCaptureGraph(bool skip, brv::Error* error);
    // Stops and empties the sessions and gives the system sound device back.
    bool stopAndCleanupCaptureSessionWithError(brv::Error* error);

    bool getStreamTag(std::string* outTag, brv::Error* error) const;
    bool getFileList(std::set<std::string>* outFiles, brv::Error* error) const;
    std::optional<WallTime> getRecordingStartTime() const;
    // Posts the recording's start time to `handler` on `queue` once the first
    // sample of the recording has come (at once when it has), or nothing when
    // none came within kStartTimeWaitSeconds on the clock, or when the graph
    // goes first. `queue` outlives the answer.
    void notifyRecordingStartTime(brv::dispatch::Queue& queue, StartTimeHandler handler);
    // The same answer, waited for on the calling thread; on the graph's own
    // queue, what is known now.
    std::optional<WallTime> getRecordingStartTimeUntilSet();
    std::optional<WallTime> getRecordingEndTime() const;

    void suppressSampleValidationForError(BRVRErrorCode code, bool forAudio);

    // Read-only views; fixed once the graph is made.
    bool primary() const { return primary_; }
    bool recordSystemAudio() const { return recordSystemAudio_; }
    bool useSeparateGraphs() const { return useSeparateGraphs_; }
    uint32_t screenId() const { return screenId_; }
    int32_t outputWidth() const { return sessions_->outputWidth(); }
    int32_t outputHeight() const { return sessions_->outputHeight(); }
    const brv::capture::CaptureDevicePtr& audioDevice() const { return audioDevice_; }
    const brv::capture::CaptureDevicePtr& videoDevice() const { return videoDevice_; }
    brv::capture::CaptureSession* videoSession() const { return sessions_->videoSession(); }
    brv::capture::CaptureSession* audioSession() const { return sessions_->audioSession(); }
    // The pictures the video output takes; null without video.
    std::shared_ptr<brv::media::PixelBufferPool> framePool() const { return sessions_->framePool(); }

    // Views of the state on the graph's queue.
    BRVRVideoQualitySettings videoQualitySettings() const;
    bool isRecording() const;
    bool hasAudioMixer() const;
    bool hasAudioValidator() const;
    bool hasVideoValidator() const;
    std::shared_ptr<BRVREncoder> encoder() const;
    std::optional<std::string> systemAudioDeviceUID() const;

    // BRVRAudioMixerDelegate: posts the buffer to the graph's queue.
    void audioMixerDidMixSampleBuffer(BRVRAudioMixer* mixer, const brv::media::SampleBufferPtr& buffer) override;
    // BRVRSampleValidatorDelegate: posts the report to the graph's queue.
    void sampleValidationFailedWithError(const brv::Error& error, BRVRSampleValidator* validator) override;

private:
    struct StartTimeWaiter;

    BRVRCaptureGraph(Environment environment);

    // Runs `work` on the graph's queue and returns its result.
    template <class Work>
    auto onQueue(Work&& work) const {
        using Result = decltype(work());
        if constexpr (std::is_void_v<Result>) {
            queue_->sync(std::forward<Work>(work));
        } else {
            std::optional<Result> result;
            queue_->sync([&] { result.emplace(work()); });
            return std::move(*result);
        }
    }

    // On the graph's queue.
    bool build(const BRVRVideoQualitySettings& qualitySettings, brv::Error* error);
    bool startRouting(brv::Error* error);
    void onSessionRuntimeError(const brv::Error& error);
    void microphoneSample(const brv::media::SampleBufferPtr& sample);
    void systemAudioSample(const brv::media::SampleBufferPtr& sample);
    void videoSample(const brv::media::SampleBufferPtr& sample);
    void reportValidation(const brv::Error& error, bool forAudio);
    void recordingStarted(WallTime time);
    void answerWaiters(std::optional<WallTime> time);
    void waiterTimedOut(uint64_t id);
    static float meanPower(const brv::media::SampleBufferPtr& sample);

    brv::Clock& clock_;
    brv::capture::CaptureDeviceRegistry& registry_;
    Environment environment_;

    // Fixed once the graph is made.
    brv::capture::CaptureDevicePtr audioDevice_;
    int32_t audioBitrate_ = 0;
    brv::capture::CaptureDevicePtr videoDevice_;
    uint32_t screenId_ = 0;
    bool primary_ = false;
    bool recordSystemAudio_ = false;
    bool useSeparateGraphs_ = false;
    double audioSampleGapThreshold_ = 0;
    std::unique_ptr<brv::dispatch::SerialQueue> queue_;
    std::unique_ptr<BRVRCaptureSessions> sessions_;

    // The audio level, published by the queue to any reader.
    std::atomic<float> microphonePower_{0.0f};
    std::atomic<float> systemPower_{0.0f};

    // The queue's own.
    BRVRCaptureGraphDelegate* delegate_ = nullptr;
    BRVRVideoQualitySettings videoQualitySettings_;
    brv::capture::PreviewLayerPtr preview_;
    std::shared_ptr<BRVREncoder> encoder_;
    std::unique_ptr<BRVRCaptureGraphRecording> recording_;
    std::optional<WallTime> recordingStartTime_;
    std::optional<WallTime> recordingEndTime_;
    std::vector<std::unique_ptr<StartTimeWaiter>> startTimeWaiters_;
    uint64_t lastWaiterId_ = 0;
};
