#pragma once

// One camera of the V4L2 provider. Its device node may change when it is
// plugged in again; its identity and formats do not.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "capture/CaptureDevice.h"
#include "capture/v4l2/V4L2CameraFormats.h"
#include "capture/v4l2/V4L2CameraIdentity.h"
#include "capture/v4l2/V4L2DeviceIO.h"

namespace brv::capture::v4l2 {

class V4L2Camera final : public CaptureDevice {
public:
    // Called on a stream's thread when the driver reports the device gone.
    using VanishedHandler = std::function<void(const std::shared_ptr<V4L2Camera>& camera)>;

    static std::shared_ptr<V4L2Camera> create(const V4L2CameraIdentity& identity, std::vector<V4L2CameraFormat> formats,
                                              std::string devnode, std::shared_ptr<V4L2DeviceIO> io, Clock& clock,
                                              VanishedHandler onVanished);

    std::unique_ptr<CaptureStream> startStream(const StreamRequest& request, SampleSink sink, ErrorSink errorSink,
                                               brv::Error* error) override;

    std::string devnode() const;
    // Present again at `devnode`, or gone.
    void reconnect(const std::string& devnode);
    void disconnect();

private:
    struct Stream;
    class StreamHandle;
    V4L2Camera(const V4L2CameraIdentity& identity, std::vector<V4L2CameraFormat> formats, std::string devnode,
               std::shared_ptr<V4L2DeviceIO> io, Clock& clock, VanishedHandler onVanished);
    uint32_t fourccOf(const CaptureFormat& format) const;

    std::vector<V4L2CameraFormat> v4l2Formats_;
    std::shared_ptr<V4L2DeviceIO> io_;
    Clock& clock_;
    VanishedHandler onVanished_;
    mutable std::mutex nodeMutex_;
    std::string devnode_;
};

}  // namespace brv::capture::v4l2
