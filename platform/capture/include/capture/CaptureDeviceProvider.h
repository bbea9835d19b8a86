#pragma once

// One source of capture devices (the synthetic devices, PulseAudio, V4L2, X11):
// what it has now, its defaults, and a notice whenever that changes.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"
#include "capture/CaptureDevice.h"
#include "dispatch/Dispatch.h"

namespace brv::capture {

enum class DeviceChange { Connected, Disconnected };

class CaptureDeviceProvider {
public:
    using ChangeListener = std::function<void(DeviceChange change, const CaptureDevicePtr& device)>;

    virtual ~CaptureDeviceProvider() = default;

    // Every device present now, in the platform's order; screens in the order
    // of the display list (the main display first).
    virtual std::vector<CaptureDevicePtr> devices() const = 0;
    // The system's default of a kind among devices(); null when none.
    virtual CaptureDevicePtr defaultDevice(DeviceKind kind) const = 0;

    // The device that carries the computer's own sound, made on request and
    // released by its unique id. Null with an error when this provider has
    // none.
    virtual CaptureDevicePtr createSystemSoundDevice(brv::Error* error) = 0;
    virtual void releaseSystemSoundDevice(const std::string& uniqueID) = 0;
    // The output volume, 0 to 1; nothing when this provider has no output.
    virtual std::optional<float> systemVolume() const = 0;

    // Notices of devices coming and going, posted to `queue`.
    virtual int addChangeListener(dispatch::Queue& queue, ChangeListener listener) = 0;
    virtual void removeChangeListener(int token) = 0;
};

}  // namespace brv::capture
