#pragma once

// A device that captures: a camera, a screen, a microphone or the computer's
// own sound. Providers make them; sessions open streams on them.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"
#include "capture/CaptureFormat.h"
#include "capture/NoticeList.h"
#include "media/PixelBufferPool.h"
#include "media/SampleBuffer.h"

namespace brv::capture {

enum class DeviceKind { Microphone, Camera, Screen, SystemSound };

// What a session asks of a device for one connection. Zero sizes mean the
// device's active format; audio is always signed 16-bit interleaved PCM.
struct StreamRequest {
    media::MediaType mediaType = media::MediaType::Video;
    int width = 0;
    int height = 0;
    media::PixelFormat pixelFormat = media::PixelFormat::YUV420P;
    int sampleRate = 44100;
    int channels = 2;
    // Where pictures of the requested format and size come from, when given;
    // a frame for which it has none is dropped.
    std::shared_ptr<media::PixelBufferPool> framePool;
};

// A running stream of samples from a device. Once stop() has returned no
// further sample or error is handed on.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    virtual void stop() = 0;
};

using SampleSink = std::function<void(media::SampleBufferPtr)>;
using ErrorSink = std::function<void(const brv::Error&)>;

class CaptureDevice : public std::enable_shared_from_this<CaptureDevice> {
public:
    virtual ~CaptureDevice() = default;
    CaptureDevice(const CaptureDevice&) = delete;
    CaptureDevice& operator=(const CaptureDevice&) = delete;

    // Stable across reconnections of the same device.
    const std::string& uniqueID() const { return uniqueID_; }
    const std::string& localizedName() const { return localizedName_; }
    // The maker's identification of the model (what block lists name).
    const std::string& modelID() const { return modelID_; }
    DeviceKind kind() const { return kind_; }
    media::MediaType mediaType() const;
    bool hasMediaType(media::MediaType type) const { return mediaType() == type; }
    // Screens: the display's identifier (never 0) and whether it is the
    // computer's own panel. 0 and false for other devices.
    uint32_t displayID() const { return displayID_; }
    bool isBuiltIn() const { return builtIn_; }

    // In the platform's order.
    const std::vector<CaptureFormat>& formats() const { return formats_; }

    // True while the device is present. Listeners hear every change on the
    // queue they name.
    bool active() const;
    int addActiveListener(dispatch::Queue& queue, std::function<void(bool active)> listener);
    void removeActiveListener(int token);

    // Configuration: the format and frame durations new streams use. Changes
    // need the configuration lock, which one holder at a time has.
    bool lockForConfiguration(brv::Error* error);
    void unlockForConfiguration();
    // Must be one of formats(); false when not, or without the lock.
    bool setActiveFormat(const CaptureFormat& format);
    bool setActiveFrameDurations(media::MediaTime minFrameDuration, media::MediaTime maxFrameDuration);
    std::optional<CaptureFormat> activeFormat() const;
    // The shortest time between frames: the rate the device delivers at.
    media::MediaTime activeMinFrameDuration() const;
    media::MediaTime activeMaxFrameDuration() const;

    // Starts delivering samples to `sink` on the device's own thread. Fails
    // while the device is not active.
    virtual std::unique_ptr<CaptureStream> startStream(const StreamRequest& request, SampleSink sink,
                                                       ErrorSink errorSink, brv::Error* error) = 0;

    std::string description() const;

protected:
    struct Identity {
        std::string uniqueID;
        std::string localizedName;
        std::string modelID;
        DeviceKind kind = DeviceKind::Camera;
        uint32_t displayID = 0;
        bool builtIn = false;
    };
    CaptureDevice(Identity identity, std::vector<CaptureFormat> formats);

    // For providers: the device came or went.
    void setActive(bool active);

private:
    std::string uniqueID_;
    std::string localizedName_;
    std::string modelID_;
    DeviceKind kind_;
    uint32_t displayID_;
    bool builtIn_;
    std::vector<CaptureFormat> formats_;

    mutable std::mutex mutex_;
    bool active_ = true;
    bool configurationLocked_ = false;
    std::optional<CaptureFormat> activeFormat_;
    media::MediaTime activeMinFrameDuration_;
    media::MediaTime activeMaxFrameDuration_;
    NoticeList<bool> activeListeners_;
};

using CaptureDevicePtr = std::shared_ptr<CaptureDevice>;

// An error of the capture layer: domain "brv.capture".
brv::Error captureError(long code, const std::string& description);

enum CaptureErrorCode : long {
    CaptureErrorDeviceNotActive = 1,
    CaptureErrorDeviceLocked = 2,
    CaptureErrorUnsupportedRequest = 3,
    CaptureErrorDeviceFailed = 4,
};

}  // namespace brv::capture
