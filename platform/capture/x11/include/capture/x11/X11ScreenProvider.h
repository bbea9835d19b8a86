#pragma once

// The screens of an X display: one device per connected XRandR output that
// shows a picture (has a CRTC), the primary output first. Outputs coming,
// going or changing size are followed on a thread of the provider's own.
//
// A size change replaces the output's device with one of the new format (same
// unique id and display id): listeners hear Disconnected for the old record and
// Connected for the new one. Streams follow the output, not the record: a
// running stream keeps its picture size and scales the new picture into it; it
// ends with an error only when the output or the X connection goes.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "capture/CaptureDeviceProvider.h"

namespace brv::capture::x11 {

class X11ScreenProvider final : public CaptureDeviceProvider {
public:
    // Lists the screens of `displayName` ("" means $DISPLAY). When the display
    // cannot be opened the provider stays empty and says so once in the log.
    // Frames are paced and time-stamped by `clock` (host time in nanoseconds,
    // like every capture device of the tree).
    explicit X11ScreenProvider(Clock& clock, std::string displayName = {});
    ~X11ScreenProvider() override;
    X11ScreenProvider(const X11ScreenProvider&) = delete;
    X11ScreenProvider& operator=(const X11ScreenProvider&) = delete;

    // True while the provider's connection to the display is open.
    bool isConnected() const;

    std::vector<CaptureDevicePtr> devices() const override;
    // The primary output's screen (the first one).
    CaptureDevicePtr defaultDevice(DeviceKind kind) const override;
    // Screens only: no sound device, no volume.
    CaptureDevicePtr createSystemSoundDevice(brv::Error* error) override;
    void releaseSystemSoundDevice(const std::string& uniqueID) override;
    std::optional<float> systemVolume() const override;
    int addChangeListener(dispatch::Queue& queue, ChangeListener listener) override;
    void removeChangeListener(int token) override;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace brv::capture::x11
