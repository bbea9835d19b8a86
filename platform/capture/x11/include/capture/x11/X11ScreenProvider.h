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
//
// An output that stops showing a picture is away for kAwaySeconds on the
// provider's clock before it counts as gone: a mode switch that turns it off
// and straight back on (at the same size or another) ends no stream, and the
// list does not lose it. Streams hold their last picture while it is away.

#include <poll.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "capture/CaptureDeviceProvider.h"

namespace brv::capture::x11 {

class X11ScreenProvider final : public CaptureDeviceProvider {
public:
    // How long an output may be away and come back as the same screen.
    static constexpr double kAwaySeconds = 2.0;
    // The poll(2) the watcher waits in (the system's when empty); a test
    // injects one that fails.
    using PollFunction = std::function<int(pollfd* fds, unsigned long count, int timeoutMs)>;

    // Lists the screens of `displayName` ("" means $DISPLAY). When the display
    // cannot be opened the provider stays empty and says so once in the log.
    // Frames are paced and time-stamped by `clock` (host time in nanoseconds,
    // like every capture device of the tree), and an output away is given up
    // on it. When the watcher cannot wait for the server any more, the
    // provider says so in the log, is no longer connected and its screens go.
    explicit X11ScreenProvider(Clock& clock, std::string displayName = {}, PollFunction poll = {});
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
