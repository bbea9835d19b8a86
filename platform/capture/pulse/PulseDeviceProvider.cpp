/*
 * Puts a PulseContext behind the device provider interface and forwards questions to it. The
 * connection is tried once, in the constructor; when it fails, context_ stays null and the methods
 * that need it answer false, nothing or an error instead. The change listeners live in a list made
 * before the connection and shared with the context, so they can be added and removed whether or
 * not a server answered.
 */
#include "capture/pulse/PulseDeviceProvider.h"

#include "log/SystemLog.h"
#include "platform/capture/pulse/PulseContext.h"

namespace brv::capture {

PulseDeviceProvider::PulseDeviceProvider(Clock& clock, const std::string& server)
    : changes_(std::make_shared<NoticeList<DeviceChange, CaptureDevicePtr>>()) {
    std::string whyNot;
    context_ = PulseContext::connect(server, clock, changes_, &whyNot);
    if (!context_) {
        static const brv::log::SystemLog log(BRV_VENDOR_PREFIX ".capture", "PulseAudio");
        log.log(brv::log::Level::Default,
                "No sound server (" + whyNot + "); there are no microphones or system sound from it.");
    }
}

PulseDeviceProvider::~PulseDeviceProvider() = default;

bool PulseDeviceProvider::isConnected() const { return context_ && context_->isConnected(); }

std::vector<CaptureDevicePtr> PulseDeviceProvider::devices() const {
    return context_ ? context_->presentDevices() : std::vector<CaptureDevicePtr>{};
}

CaptureDevicePtr PulseDeviceProvider::defaultDevice(DeviceKind kind) const {
    // Other kinds get null even with a server: system sound has no default here, it is made on
    // request by createSystemSoundDevice().
    if (kind != DeviceKind::Microphone || !context_) return nullptr;
    return context_->defaultMicrophone();
}

CaptureDevicePtr PulseDeviceProvider::createSystemSoundDevice(brv::Error* error) {
    if (!context_) {
        assignError(error, captureError(CaptureErrorDeviceNotActive, "The sound server cannot be reached."));
        return nullptr;
    }
    return context_->createSystemSoundDevice(error);
}

void PulseDeviceProvider::releaseSystemSoundDevice(const std::string& uniqueID) {
    if (context_) context_->releaseSystemSoundDevice(uniqueID);
}

std::optional<float> PulseDeviceProvider::systemVolume() const {
    return context_ ? context_->systemVolume() : std::nullopt;
}

int PulseDeviceProvider::addChangeListener(dispatch::Queue& queue, ChangeListener listener) {
    return changes_->add(queue, std::move(listener));
}

void PulseDeviceProvider::removeChangeListener(int token) { changes_->remove(token); }

}  // namespace brv::capture
