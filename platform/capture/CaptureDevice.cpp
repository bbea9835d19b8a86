/*
 * Holds what is common to capture devices: a fixed identity and format list, plus a changeable
 * connection state, active format and frame durations guarded by one mutex. To change the format
 * or durations, a caller takes lockForConfiguration(), calls the setters and then
 * unlockForConfiguration(); without that flag the setters return false. Connection changes come in
 * through setActive() and go out to listeners.
 */
#include "capture/CaptureDevice.h"

namespace brv::capture {

brv::Error captureError(long code, const std::string& description) {
    return brv::Error("brv.capture", code, description, std::nullopt);
}

CaptureDevice::CaptureDevice(Identity identity, std::vector<CaptureFormat> formats)
    : uniqueID_(std::move(identity.uniqueID)),
      localizedName_(std::move(identity.localizedName)),
      modelID_(std::move(identity.modelID)),
      kind_(identity.kind),
      displayID_(identity.displayID),
      builtIn_(identity.builtIn),
      formats_(std::move(formats)) {
    // The first format and its first frame rate range are the starting configuration, so the order
    // of the list matters.
    if (!formats_.empty()) {
        activeFormat_ = formats_.front();
        if (!formats_.front().frameRateRanges.empty()) {
            activeMinFrameDuration_ = formats_.front().frameRateRanges.front().minFrameDuration;
            activeMaxFrameDuration_ = formats_.front().frameRateRanges.front().maxFrameDuration;
        }
    }
}

media::MediaType CaptureDevice::mediaType() const {
    return kind_ == DeviceKind::Microphone || kind_ == DeviceKind::SystemSound ? media::MediaType::Audio
                                                                               : media::MediaType::Video;
}

bool CaptureDevice::active() const {
    std::lock_guard lock(mutex_);
    return active_;
}

int CaptureDevice::addActiveListener(dispatch::Queue& queue, std::function<void(bool)> listener) {
    return activeListeners_.add(queue, std::move(listener));
}

void CaptureDevice::removeActiveListener(int token) { activeListeners_.remove(token); }

// Listeners hear about real changes, not repeated values. The post comes after the mutex is
// released, so the listener list is not entered with it held.
void CaptureDevice::setActive(bool active) {
    {
        std::lock_guard lock(mutex_);
        if (active_ == active) return;
        active_ = active;
    }
    activeListeners_.post(active);
}

// The configuration lock is a flag, not a held mutex: a second caller fails at once instead of
// waiting. No owner is recorded, so unlockForConfiguration() clears it whoever calls.
bool CaptureDevice::lockForConfiguration(brv::Error* error) {
    std::lock_guard lock(mutex_);
    if (!active_) {
        assignError(error, captureError(CaptureErrorDeviceNotActive, "The device is not connected."));
        return false;
    }
    if (configurationLocked_) {
        assignError(error, captureError(CaptureErrorDeviceLocked, "The device is locked for configuration."));
        return false;
    }
    configurationLocked_ = true;
    return true;
}

void CaptureDevice::unlockForConfiguration() {
    std::lock_guard lock(mutex_);
    configurationLocked_ = false;
}

// Accepts a format equal to one in the device's list. The durations fall back to the format's
// first range, so custom ones must be set after the format; a format without ranges leaves the
// earlier durations in place.
bool CaptureDevice::setActiveFormat(const CaptureFormat& format) {
    std::lock_guard lock(mutex_);
    if (!configurationLocked_) return false;
    for (const auto& f : formats_) {
        if (f == format) {
            activeFormat_ = f;
            if (!f.frameRateRanges.empty()) {
                activeMinFrameDuration_ = f.frameRateRanges.front().minFrameDuration;
                activeMaxFrameDuration_ = f.frameRateRanges.front().maxFrameDuration;
            }
            return true;
        }
    }
    return false;
}

bool CaptureDevice::setActiveFrameDurations(media::MediaTime minFrameDuration, media::MediaTime maxFrameDuration) {
    std::lock_guard lock(mutex_);
    if (!configurationLocked_ || !minFrameDuration.isValid() || !maxFrameDuration.isValid()) return false;
    activeMinFrameDuration_ = minFrameDuration;
    activeMaxFrameDuration_ = maxFrameDuration;
    return true;
}

std::optional<CaptureFormat> CaptureDevice::activeFormat() const {
    std::lock_guard lock(mutex_);
    return activeFormat_;
}

media::MediaTime CaptureDevice::activeMinFrameDuration() const {
    std::lock_guard lock(mutex_);
    return activeMinFrameDuration_;
}

media::MediaTime CaptureDevice::activeMaxFrameDuration() const {
    std::lock_guard lock(mutex_);
    return activeMaxFrameDuration_;
}

std::string CaptureDevice::description() const {
    // Indexed by the numeric value of DeviceKind, so the order here must follow that enum.
    static const char* const kinds[] = {"microphone", "camera", "screen", "system sound"};
    return "<" + std::string(kinds[static_cast<int>(kind_)]) + " " + uniqueID_ + " '" + localizedName_ + "' (" +
           modelID_ + ")>";
}

}  // namespace brv::capture
