#pragma once

// Devices that behave like real ones on machines without hardware: two
// test-pattern cameras (one of several formats and rates, one that offers
// 1280x720 only), a test-pattern screen, a tone microphone and a tone system
// sound. Each can vanish and come back, so that device loss can be tested.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "capture/CaptureDeviceProvider.h"
#include "capture/NoticeList.h"
#include "capture/SyntheticDevice.h"

namespace brv {
class UserDefaults;
}

namespace brv::capture {

class SyntheticDeviceProvider final : public CaptureDeviceProvider {
public:
    // The boolean setting that puts the synthetic devices into a program's
    // registry.
    static constexpr const char* kSettingKey = "SyntheticCaptureDevices";

    static constexpr const char* kCameraID = "synthetic-camera";
    static constexpr const char* k720pCameraID = "synthetic-camera-720p";
    static constexpr const char* kScreenID = "synthetic-screen";
    static constexpr const char* kMicrophoneID = "synthetic-microphone";
    static constexpr const char* kSystemSoundID = "synthetic-system-sound";
    static constexpr uint32_t kScreenDisplayID = 0x5c0001;

    // The standard set, paced by `clock`.
    explicit SyntheticDeviceProvider(Clock& clock);
    // Any set of devices (tests that need others).
    SyntheticDeviceProvider(Clock& clock, std::vector<SyntheticDevice::Description> descriptions);

    // Adds the standard set to `registry` when the setting is on; the
    // provider, or null.
    static std::shared_ptr<SyntheticDeviceProvider> installIfEnabled(UserDefaults& defaults,
                                                                     class CaptureDeviceRegistry& registry,
                                                                     Clock& clock);

    std::vector<CaptureDevicePtr> devices() const override;
    CaptureDevicePtr defaultDevice(DeviceKind kind) const override;
    CaptureDevicePtr createSystemSoundDevice(brv::Error* error) override;
    void releaseSystemSoundDevice(const std::string& uniqueID) override;
    std::optional<float> systemVolume() const override;
    int addChangeListener(dispatch::Queue& queue, ChangeListener listener) override;
    void removeChangeListener(int token) override;

    // Every device, present or not.
    std::shared_ptr<SyntheticDevice> device(const std::string& uniqueID) const;
    // The device goes away (its streams end) or comes back; listeners hear it.
    void setPresent(const std::string& uniqueID, bool present);
    void setSystemVolume(float volume);
    // How many system sound devices were made and not released.
    int systemSoundDevicesInUse() const;

    static std::vector<SyntheticDevice::Description> standardDevices();

private:
    std::vector<std::shared_ptr<SyntheticDevice>> devices_;
    mutable std::mutex mutex_;
    float volume_ = 1.0f;
    int systemSoundInUse_ = 0;
    NoticeList<DeviceChange, CaptureDevicePtr> changes_;
};

}  // namespace brv::capture
