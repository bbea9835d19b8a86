#pragma once

// The microphones of a PulseAudio (or PipeWire-Pulse) server and the
// computer's own sound, which is the default sink's monitor. The server's
// sources come and go as it reports them; a source that vanishes keeps its
// device object, inactive, until it comes back under the same name.
//
// When no server can be reached the provider is empty: programs start, and
// record from other providers, on machines without sound.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "capture/CaptureDeviceProvider.h"
#include "capture/NoticeList.h"

namespace brv::capture {

class PulseContext;

class PulseDeviceProvider final : public CaptureDeviceProvider {
public:
    // `server` is a PulseAudio server string ("unix:/run/user/1000/pulse/native");
    // empty means the one the environment names (PULSE_SERVER, client.conf, the
    // user's own). Audio time stamps count on `clock`'s monotonic time, the
    // host clock of every device. Returns once the first device list is known
    // or the server was found unreachable.
    explicit PulseDeviceProvider(Clock& clock, const std::string& server = {});
    ~PulseDeviceProvider() override;
    PulseDeviceProvider(const PulseDeviceProvider&) = delete;
    PulseDeviceProvider& operator=(const PulseDeviceProvider&) = delete;

    // True while the server answers.
    bool isConnected() const;

    // Microphones (the server's sources except the monitors of its sinks),
    // then the system sound devices made and not yet released.
    std::vector<CaptureDevicePtr> devices() const override;
    // The default source, when it is a microphone.
    CaptureDevicePtr defaultDevice(DeviceKind kind) const override;
    // The default sink's monitor, as a device of kind SystemSound.
    CaptureDevicePtr createSystemSoundDevice(brv::Error* error) override;
    void releaseSystemSoundDevice(const std::string& uniqueID) override;
    // The default sink's volume as its slider shows it (100 % is 1), the mean
    // of its channels, at most 1 also when the server amplifies beyond 100 %.
    std::optional<float> systemVolume() const override;
    int addChangeListener(dispatch::Queue& queue, ChangeListener listener) override;
    void removeChangeListener(int token) override;

private:
    std::shared_ptr<NoticeList<DeviceChange, CaptureDevicePtr>> changes_;
    std::shared_ptr<PulseContext> context_;  // null when no server answered
};

}  // namespace brv::capture
