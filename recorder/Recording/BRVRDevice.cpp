/*
 * Implements a device record whose identity is fixed at construction, while its capture device can
 * be swapped under a mutex and its two flags are atomics.
 */
#include "recorder/Recording/BRVRDevice.h"

BRVRDevice::BRVRDevice(std::string id, std::string localizedName, brv::capture::CaptureDevicePtr captureDevice,
                       BRVRDeviceMediaType mediaType, BRVRDeviceVideoSubtype videoSubtype)
    : id_(std::move(id)),
      localizedName_(std::move(localizedName)),
      mediaType_(mediaType),
      videoSubtype_(videoSubtype),
      captureDevice_(std::move(captureDevice)) {}

brv::capture::CaptureDevicePtr BRVRDevice::captureDevice() const {
    std::lock_guard lock(mutex_);
    // The caller gets its own shared pointer, so its device stays alive when a rebuild swaps in
    // another.
    return captureDevice_;
}

void BRVRDevice::setCaptureDevice(brv::capture::CaptureDevicePtr device) {
    std::lock_guard lock(mutex_);
    captureDevice_ = std::move(device);
}

std::string BRVRDevice::description() const {
    // Needs no lock, as it reads only constant fields and the atomics.
    return "<BRVRDevice: " + id_ + " (" + localizedName_ + ") mediaType " + std::to_string(mediaType_) +
           " videoSubtype " + std::to_string(videoSubtype_) + " active " + std::to_string(active() ? 1 : 0) +
           " selected " + std::to_string(selected() ? 1 : 0) + ">";
}
