/*
 * Offers a fixed set of made-up cameras, a screen, a microphone and a system sound through the
 * provider interface, so capture can run without hardware. The devices are built once in the
 * constructor, and coming or going is only a state of each: setPresent changes it and posts the
 * notice, while listing, defaults and system sound requests skip absent devices. The mutex guards
 * the volume and the count of system sound handouts; the device list is only read after
 * construction.
 */
#include "capture/SyntheticDeviceProvider.h"

#include <algorithm>

#include "capture/CaptureDeviceRegistry.h"
#include "settings/UserDefaults.h"

namespace brv::capture {

std::vector<SyntheticDevice::Description> SyntheticDeviceProvider::standardDevices() {
    using R = FrameRateRange;
    using V = VideoSubtype;
    // Order matters, because defaultDevice takes the first present device of a kind: the camera
    // with several formats wins until it is made absent, then the 720p one does. Frame-rate ranges
    // are alternatives, so 1280x720 on the first camera allows 1 to 30 or exactly 60, and 45 fits
    // neither.
    return {
        {.uniqueID = kCameraID,
         .localizedName = "Test Pattern Camera",
         .modelID = "Synthetic Camera VendorID_0x1d6b ProductID_0x0101",
         .kind = DeviceKind::Camera,
         .formats =
             {
                 CaptureFormat::video(V::YUYV422, 640, 480, {R::between(1, 30)}),
                 CaptureFormat::video(V::NV12, 1280, 720, {R::between(1, 30), R::fixed(60)}),
                 CaptureFormat::video(V::NV12, 1920, 1080, {R::between(1, 30)}),
                 CaptureFormat::video(V::MJPEG, 1920, 1080, {R::fixed(15), R::fixed(30)}),
             }},
        {.uniqueID = k720pCameraID,
         .localizedName = "Test Pattern Camera 720p",
         .modelID = "Synthetic Camera VendorID_0x1d6b ProductID_0x0102",
         .kind = DeviceKind::Camera,
         .formats = {CaptureFormat::video(V::NV12, 1280, 720, {R::between(1, 30)})}},
        {.uniqueID = kScreenID,
         .localizedName = "Test Pattern Screen",
         .modelID = "Synthetic Screen",
         .kind = DeviceKind::Screen,
         .displayID = kScreenDisplayID,
         .formats = {CaptureFormat::video(V::BGRA, 1920, 1080, {R::between(1, 60)})}},
        {.uniqueID = kMicrophoneID,
         .localizedName = "Tone Microphone",
         .modelID = "Synthetic Microphone",
         .kind = DeviceKind::Microphone,
         .formats = {CaptureFormat::audio(44100, 2)},
         .frequency = 440.0},
        {.uniqueID = kSystemSoundID,
         .localizedName = "Tone System Sound",
         .modelID = "Synthetic System Sound",
         .kind = DeviceKind::SystemSound,
         .formats = {CaptureFormat::audio(44100, 2)},
         .frequency = 1000.0,
         .amplitude = 4000.0},
    };
}

SyntheticDeviceProvider::SyntheticDeviceProvider(Clock& clock) : SyntheticDeviceProvider(clock, standardDevices()) {}

SyntheticDeviceProvider::SyntheticDeviceProvider(Clock& clock, std::vector<SyntheticDevice::Description> descriptions) {
    for (auto& d : descriptions) devices_.push_back(SyntheticDevice::create(std::move(d), clock));
}

// Returns null and leaves the registry untouched when the setting is off. Otherwise the registry
// and the caller share one provider, so the caller can still change presence or volume through it.
std::shared_ptr<SyntheticDeviceProvider> SyntheticDeviceProvider::installIfEnabled(UserDefaults& defaults,
                                                                                   CaptureDeviceRegistry& registry,
                                                                                   Clock& clock) {
    if (!defaults.boolForKey(kSettingKey)) return nullptr;
    auto provider = std::make_shared<SyntheticDeviceProvider>(clock);
    registry.addProvider(provider);
    return provider;
}

std::vector<CaptureDevicePtr> SyntheticDeviceProvider::devices() const {
    std::vector<CaptureDevicePtr> present;
    for (const auto& device : devices_) {
        if (device->active()) present.push_back(device);
    }
    return present;
}

CaptureDevicePtr SyntheticDeviceProvider::defaultDevice(DeviceKind kind) const {
    // System sound has no default; it is obtained through createSystemSoundDevice, which keeps the
    // count of uses.
    if (kind == DeviceKind::SystemSound) return nullptr;
    for (const auto& device : devices_) {
        if (device->kind() == kind && device->active()) return device;
    }
    return nullptr;
}

// Hands out the existing device and counts the handout: two calls return the same device and leave
// the count at 2, to be matched by two releases.
CaptureDevicePtr SyntheticDeviceProvider::createSystemSoundDevice(brv::Error* error) {
    for (const auto& device : devices_) {
        if (device->kind() == DeviceKind::SystemSound && device->active()) {
            std::lock_guard lock(mutex_);
            ++systemSoundInUse_;
            return device;
        }
    }
    assignError(error, captureError(CaptureErrorDeviceNotActive, "The synthetic system sound is not present."));
    return nullptr;
}

void SyntheticDeviceProvider::releaseSystemSoundDevice(const std::string& uniqueID) {
    for (const auto& device : devices_) {
        // Presence is not checked here, so a device that went absent while in use can still be
        // given back.
        if (device->kind() == DeviceKind::SystemSound && device->uniqueID() == uniqueID) {
            std::lock_guard lock(mutex_);
            // A surplus release stops at zero; a negative count would hide a later handout.
            if (systemSoundInUse_ > 0) --systemSoundInUse_;
        }
    }
}

std::optional<float> SyntheticDeviceProvider::systemVolume() const {
    // Only a provider with a sound output has a volume.
    const bool hasOutput = std::any_of(devices_.begin(), devices_.end(),
                                       [](const auto& d) { return d->kind() == DeviceKind::SystemSound; });
    // Presence plays no part: a set with a system sound device keeps reporting the volume while
    // that device is absent.
    if (!hasOutput) return std::nullopt;
    std::lock_guard lock(mutex_);
    return volume_;
}

void SyntheticDeviceProvider::setSystemVolume(float volume) {
    std::lock_guard lock(mutex_);
    volume_ = volume;
}

int SyntheticDeviceProvider::systemSoundDevicesInUse() const {
    std::lock_guard lock(mutex_);
    return systemSoundInUse_;
}

int SyntheticDeviceProvider::addChangeListener(dispatch::Queue& queue, ChangeListener listener) {
    return changes_.add(queue, std::move(listener));
}

void SyntheticDeviceProvider::removeChangeListener(int token) { changes_.remove(token); }

// Finds absent devices too, which is what lets setPresent bring one back.
std::shared_ptr<SyntheticDevice> SyntheticDeviceProvider::device(const std::string& uniqueID) const {
    for (const auto& device : devices_) {
        if (device->uniqueID() == uniqueID) return device;
    }
    return nullptr;
}

void SyntheticDeviceProvider::setPresent(const std::string& uniqueID, bool present) {
    auto d = device(uniqueID);
    // An unknown id or an unchanged state ends here, so repeating a call posts no second notice.
    if (!d || d->active() == present) return;
    // The state changes before the notice is posted, so a listener that asks for devices() in
    // response sees the new list.
    d->setPresent(present);
    changes_.post(present ? DeviceChange::Connected : DeviceChange::Disconnected, d);
}

}  // namespace brv::capture
