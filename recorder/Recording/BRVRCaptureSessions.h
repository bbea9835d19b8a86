#pragma once

// The capture sessions of one capture graph: its devices as inputs, an output
// per medium that hands every sample to the graph's queue, and the
// connections between them. Built once, then started; stopped and emptied at
// the graph's cleanup. Used on the graph's queue only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"
#include "base/SourceLocation.h"
#include "capture/CaptureDataOutput.h"
#include "capture/CaptureDevice.h"
#include "capture/CaptureDeviceRegistry.h"
#include "capture/CaptureFormat.h"
#include "capture/CaptureSession.h"
#include "dispatch/Dispatch.h"
#include "media/PixelBufferPool.h"
#include "recorder/Recording/BRVRVideoQualitySettings.h"

class BRVRCaptureSessions {
public:
    using SampleHandler = std::function<void(const brv::media::SampleBufferPtr&)>;

    // What the sessions capture.
    struct Devices {
        brv::capture::CaptureDevicePtr audio;
        bool recordSystemAudio = false;
        brv::capture::CaptureDevicePtr video;
        uint32_t screenId = 0;  // 0: no screen
    };
    // How the engine settings shape them.
    struct Settings {
        bool useSeparateGraphs = false;
        int32_t maxHeight = 0;
        std::vector<brv::capture::VideoSubtype> videoSubtypePreference;
        // How many pictures of the video output may be out at once.
        size_t framePoolCapacity = 0;
    };
    // Where the samples and the video session's runtime errors go: each
    // handler runs on `queue`.
    struct Handlers {
        brv::dispatch::Queue* queue = nullptr;
        SampleHandler microphone;
        SampleHandler systemAudio;
        SampleHandler video;
        std::function<void(const brv::Error&)> runtimeError;
    };

    BRVRCaptureSessions(Devices devices, Settings settings, brv::capture::CaptureDeviceRegistry& registry);
    // Stops every delivery.
    ~BRVRCaptureSessions();
    BRVRCaptureSessions(const BRVRCaptureSessions&) = delete;
    BRVRCaptureSessions& operator=(const BRVRCaptureSessions&) = delete;

    // Adds the devices and starts the sessions. `preset` gives the size a
    // camera or screen is captured at; a camera's chosen size is written back
    // into its pixel count. False with the error of the step that failed
    // (logged there); what was made stays for stopAndCleanup().
    bool build(BRVRVideoQualitySettings& preset, const Handlers& handlers, brv::Error* error);
    // Stops and empties the sessions and gives the system sound device back.
    void stopAndCleanup();
    // No sample or runtime error is handed on once this returns.
    void detach();

    // The size a W x H display is captured at for a preset of `pixelCount`
    // pixels: scaled down (never up) to the pixel count and to `maxHeight`,
    // rounded to the nearest whole pixel, not forced to even numbers.
    static void screenOutputSize(double width, double height, int32_t pixelCount, int32_t maxHeight,
                                 int32_t* outputWidth, int32_t* outputHeight, double* scale = nullptr);

    int32_t outputWidth() const { return outputWidth_; }
    int32_t outputHeight() const { return outputHeight_; }
    bool hasAudioOutput() const { return audioOutput_ != nullptr; }
    bool hasSystemAudioOutput() const { return systemAudioOutput_ != nullptr; }
    bool hasVideoOutput() const { return videoOutput_ != nullptr; }
    const std::optional<std::string>& systemAudioDeviceUID() const { return systemAudioDeviceUID_; }
    brv::capture::CaptureSession* videoSession() const { return videoSession_.get(); }
    brv::capture::CaptureSession* audioSession() const { return audioSession_.get(); }
    // The pictures of the video output; null without one.
    const std::shared_ptr<brv::media::PixelBufferPool>& framePool() const { return framePool_; }

private:
    // What a refused step of an audio path is called in the error.
    struct AudioPathNames {
        const char* addInput;
        const char* addOutput;
        const char* addConnection;
    };

    bool setupAudio(brv::Error* error);
    bool setupSystemAudio(brv::capture::CaptureSession& session, brv::Error* error);
    bool setupVideo(BRVRVideoQualitySettings& preset, brv::Error* error);
    bool setupScreen(const BRVRVideoQualitySettings& preset, brv::Error* error);
    // The microphone's and the system sound's path alike: the device as an
    // input, an output delivering to `deliver`, and the connection between
    // them. A refusal is logged at the caller's place.
    bool addAudioPath(brv::capture::CaptureSession& session, const brv::capture::CaptureDevicePtr& device,
                      brv::capture::CaptureDataOutputPtr& output, const SampleHandler& deliver,
                      const AudioPathNames& names, brv::Error* error,
                      brv::SourceLocation where = brv::SourceLocation::current());
    // The camera's and the screen's output alike; a refusal is logged at the
    // caller's place.
    bool addVideoOutput(brv::Error* error, brv::SourceLocation where = brv::SourceLocation::current());
    void startSessions();

    Devices devices_;
    Settings settings_;
    brv::capture::CaptureDeviceRegistry& registry_;
    Handlers handlers_;
    brv::capture::CaptureDevicePtr screenDevice_;
    int32_t outputWidth_ = 0;
    int32_t outputHeight_ = 0;

    std::unique_ptr<brv::capture::CaptureSession> videoSession_;
    std::unique_ptr<brv::capture::CaptureSession> audioSession_;
    int runtimeErrorToken_ = 0;
    brv::capture::CaptureDataOutputPtr audioOutput_;
    brv::capture::CaptureDataOutputPtr systemAudioOutput_;
    brv::capture::CaptureDataOutputPtr videoOutput_;
    std::shared_ptr<brv::media::PixelBufferPool> framePool_;
    std::optional<std::string> systemAudioDeviceUID_;
};
