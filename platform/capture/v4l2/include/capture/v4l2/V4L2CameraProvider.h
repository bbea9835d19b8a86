#pragma once

// The machine's cameras through video4linux: listed and watched through udev,
// streamed through memory-mapped buffers. Only picture-capturing nodes are
// cameras (a UVC camera's metadata node is not). A camera keeps its device
// object across unplugging and plugging in again; while it is away it is not
// active and not among devices().
//
// Streams deliver pictures in the pixel format and size the request asks for
// (the active format's size when it asks none): motion JPEG is decoded with
// libavcodec and every picture converted and scaled with libswscale on the
// stream's own thread, so no compressed picture leaves the provider. Time
// stamps are host time in nanoseconds on the provider's clock, like the
// synthetic devices': the time the picture was dequeued, less its age when
// the driver stamps pictures with the monotonic clock. A camera that vanishes
// mid-stream ends the stream with an error and is reported disconnected.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "capture/CaptureDeviceProvider.h"
#include "capture/v4l2/V4L2DeviceIO.h"
#include "capture/v4l2/V4L2DeviceMonitor.h"

namespace brv::capture::v4l2 {

class V4L2CameraProvider final : public CaptureDeviceProvider {
public:
    // The system's cameras, through udev and the kernel.
    explicit V4L2CameraProvider(Clock& clock);
    V4L2CameraProvider(std::shared_ptr<V4L2DeviceIO> io, std::unique_ptr<V4L2DeviceMonitor> monitor, Clock& clock);
    ~V4L2CameraProvider() override;
    V4L2CameraProvider(const V4L2CameraProvider&) = delete;
    V4L2CameraProvider& operator=(const V4L2CameraProvider&) = delete;

    std::vector<CaptureDevicePtr> devices() const override;
    // The first camera present; there is no system-wide choice of camera.
    CaptureDevicePtr defaultDevice(DeviceKind kind) const override;
    // Cameras only: no system sound and no volume here.
    CaptureDevicePtr createSystemSoundDevice(brv::Error* error) override;
    void releaseSystemSoundDevice(const std::string& uniqueID) override;
    std::optional<float> systemVolume() const override;
    int addChangeListener(dispatch::Queue& queue, ChangeListener listener) override;
    void removeChangeListener(int token) override;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<V4L2DeviceMonitor> monitor_;
};

}  // namespace brv::capture::v4l2
