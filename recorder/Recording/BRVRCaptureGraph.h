#pragma once

// The capture graph of one recorded stream: the capture sessions of its
// devices, started as soon as the graph is made so that previews and the
// audio level work before recording, and, while recording, the stream's
// encoding hub, sample validators and (with the computer's own sound) the
// audio mixer, to which every captured sample is routed.
//
// The primary stream has a microphone and optionally a camera or a screen;
// a secondary stream has exactly one camera or one screen and no audio.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "BRVErrors.h"
#include "BRVRAudioMixer.h"
#include "BRVREncoder.h"
#include "BRVRRetiming.h"
#include "BRVRSampleValidator.h"
#include "BRVRVideoQualitySettings.h"
#include "base/Clock.h"
#include "base/Error.h"
#include "base/SourceLocation.h"
#include "capture/CaptureDataOutput.h"
#include "capture/CaptureDevice.h"
#include "capture/CaptureDeviceRegistry.h"
#include "capture/CaptureFormat.h"
#include "capture/CaptureSession.h"
#include "capture/PreviewLayer.h"
#include "dispatch/Dispatch.h"

namespace brv {
class UserDefaults;
}

class BRVRCaptureGraph;

// The graph's two reports to the recorder. Both may come from any thread and
// must return at once.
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
    // The one clock: start-time waits, re-timing, validators, mixer, hub.
    // The system clock when null.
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

    // Validator constants.
    static constexpr double BRVRSampleCheckerInterval = 30.0;
    static constexpr double BRVRMissedSampleThreshold = 30.0;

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

    // The size a W x H display is captured at for a preset of `pixelCount`
    // pixels: scaled down (never up) to the pixel count and to `maxHeight`,
    // rounded to the nearest whole pixel, not forced to even numbers.
    static void screenOutputSize(double width, double height, int32_t pixelCount, int32_t maxHeight,
                                 int32_t* outputWidth, int32_t* outputHeight, double* scale = nullptr);

    // Non-owning; cleared by the recorder before it drops the graph. Once
    // setDelegate() returns, no call to the previous delegate is under way.
    void setDelegate(BRVRCaptureGraphDelegate* delegate);
    BRVRCaptureGraphDelegate* delegate() const;

    // The preview of the video session, made on first use; the same one
    // until it is released.
    bool getPreviewLayer(brv::capture::PreviewLayerPtr* outPreviewLayer, brv::Error* error);
    void releasePreviewLayer();
    brv::capture::PreviewLayerPtr previewLayer() const;

    // 0.0 to 1.0: -36 dB and below is 0, 0 dB full scale.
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
    // Waits for the start time in up to 10 sleeps of 0.5 s on the clock.
    std::optional<WallTime> getRecordingStartTimeUntilSet() const;
    std::optional<WallTime> getRecordingEndTime() const;

    void suppressSampleValidationForError(BRVRErrorCode code, bool forAudio);

    // Read-only views.
    bool primary() const { return primary_; }
    bool recordSystemAudio() const { return recordSystemAudio_; }
    bool useSeparateGraphs() const { return useSeparateGraphs_; }
    uint32_t screenId() const { return screenId_; }
    int32_t outputWidth() const { return outputWidth_; }
    int32_t outputHeight() const { return outputHeight_; }
    const brv::capture::CaptureDevicePtr& audioDevice() const { return audioDevice_; }
    const brv::capture::CaptureDevicePtr& videoDevice() const { return videoDevice_; }
    BRVRVideoQualitySettings videoQualitySettings() const;
    bool isRecording() const;
    bool hasAudioMixer() const;
    bool hasAudioValidator() const;
    bool hasVideoValidator() const;
    std::shared_ptr<BRVREncoder> encoder() const;
    const std::optional<std::string>& systemAudioDeviceUID() const { return systemAudioDeviceUID_; }
    brv::capture::CaptureSession* videoSession() const { return videoSession_.get(); }
    brv::capture::CaptureSession* audioSession() const { return audioSession_.get(); }

    // BRVRAudioMixerDelegate
    void audioMixerDidMixSampleBuffer(BRVRAudioMixer* mixer, const brv::media::SampleBufferPtr& buffer) override;
    // BRVRSampleValidatorDelegate
    void sampleValidationFailedWithError(const brv::Error& error, BRVRSampleValidator* validator) override;

private:
    BRVRCaptureGraph(Environment environment);

    bool setupAudioWithError(brv::Error* error);
    bool setupVideoWithError(brv::Error* error);
    bool setupScreenWithError(brv::Error* error);
    // What a refused step of an audio path is called in the error.
    struct AudioPathNames {
        const char* addInput;
        const char* addOutput;
        const char* addConnection;
    };
    using SampleHandler = void (BRVRCaptureGraph::*)(const brv::media::SampleBufferPtr&);
    // The microphone's and the system sound's path alike: the device as an
    // input, an output delivering to `deliver` on the audio delivery queue, and
    // the connection between them. A refusal is logged at the caller's place.
    bool addAudioPath(brv::capture::CaptureSession& session, const brv::capture::CaptureDevicePtr& device,
                      brv::capture::CaptureDataOutputPtr& output, SampleHandler deliver, const AudioPathNames& names,
                      brv::Error* error, brv::SourceLocation where = brv::SourceLocation::current());
    // The camera's and the screen's output alike; a refusal is logged at the
    // caller's place.
    bool addVideoOutput(brv::Error* error, brv::SourceLocation where = brv::SourceLocation::current());
    bool startCaptureSessionWithError(brv::Error* error);
    void onSessionRuntimeError(const brv::Error& error);

    // On the delivery queues.
    void microphoneSample(const brv::media::SampleBufferPtr& sample);
    void systemAudioSample(const brv::media::SampleBufferPtr& sample);
    void videoSample(const brv::media::SampleBufferPtr& sample);
    // The sample on the graph's common timeline once a retiming of its kind
    // exists; the sample itself until then.
    brv::media::SampleBufferPtr retimed(const std::unique_ptr<BRVRRetiming>& retiming,
                                        const brv::media::SampleBufferPtr& sample);
    void markRecordingStarted();
    static float meanPower(const brv::media::SampleBufferPtr& sample);

    brv::Clock& clock_;
    brv::capture::CaptureDeviceRegistry& registry_;
    Environment environment_;

    mutable std::shared_mutex delegateMutex_;
    BRVRCaptureGraphDelegate* delegate_ = nullptr;
    brv::capture::CaptureDevicePtr audioDevice_;
    int32_t audioBitrate_ = 0;
    brv::capture::CaptureDevicePtr videoDevice_;
    brv::capture::CaptureDevicePtr screenDevice_;
    uint32_t screenId_ = 0;
    bool primary_ = false;
    bool recordSystemAudio_ = false;
    bool useSeparateGraphs_ = false;
    int32_t maxHeight_ = 0;
    double audioSampleGapThreshold_ = 0;
    std::vector<brv::capture::VideoSubtype> videoSubtypePreference_;
    int32_t outputWidth_ = 0;
    int32_t outputHeight_ = 0;

    mutable std::mutex presetMutex_;
    BRVRVideoQualitySettings videoQualitySettings_;

    std::unique_ptr<brv::dispatch::SerialQueue> audioDeliveryQueue_;
    std::unique_ptr<brv::dispatch::SerialQueue> videoDeliveryQueue_;
    std::unique_ptr<brv::capture::CaptureSession> videoSession_;
    std::unique_ptr<brv::capture::CaptureSession> audioSession_;
    int runtimeErrorToken_ = 0;
    brv::capture::CaptureDataOutputPtr audioOutput_;
    brv::capture::CaptureDataOutputPtr systemAudioOutput_;
    brv::capture::CaptureDataOutputPtr videoOutput_;
    std::optional<std::string> systemAudioDeviceUID_;

    mutable std::mutex previewMutex_;
    brv::capture::PreviewLayerPtr preview_;

    std::atomic<float> microphonePower_{0.0f};
    std::atomic<float> systemPower_{0.0f};

    // Routing: every delivery holds it shared while it hands a sample on; the
    // stop takes it exclusively to end routing and take the mixer and the
    // validators out, so that no delivery can reach them once they go.
    mutable std::shared_mutex routingMutex_;
    bool isRecording_ = false;
    std::shared_ptr<BRVREncoder> encoder_;
    std::unique_ptr<BRVRAudioMixer> audioMixer_;
    std::unique_ptr<BRVRSampleValidator> audioValidator_;
    std::unique_ptr<BRVRSampleValidator> videoValidator_;
    std::atomic<BRVRSampleValidator*> audioValidatorIdentity_{nullptr};
    std::atomic<BRVRSampleValidator*> videoValidatorIdentity_{nullptr};
    std::atomic<bool> suppressVideoFrameDropAlert_{false};
    // Touched by the audio queue only / the video queue only.
    bool initialAudioDelivered_ = false;
    bool initialVideoDelivered_ = false;
    // Each delivery queue makes its own and reads the other's.
    std::mutex retimingMutex_;
    std::unique_ptr<BRVRRetiming> audioRetiming_;
    std::unique_ptr<BRVRRetiming> videoRetiming_;

    mutable std::mutex timesMutex_;
    std::optional<WallTime> recordingStartTime_;
    std::optional<WallTime> recordingEndTime_;
};
