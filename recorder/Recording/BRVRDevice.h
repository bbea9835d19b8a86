#pragma once

// One recordable device as the recorder and the recording window see it. A
// record is made once per identifier and lives as long as the process; later
// rebuilds of the device list update it in place.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "capture/CaptureDevice.h"

using BRVRDeviceMediaType = int32_t;
enum : BRVRDeviceMediaType { BRVRMediaTypeAudio = 1, BRVRMediaTypeVideo = 2 };

using BRVRDeviceVideoSubtype = int32_t;
enum : BRVRDeviceVideoSubtype {
    BRVRVideoSubtypeUnknown = 0,
    BRVRVideoSubtypeDevice = 1,
    BRVRVideoSubtypeScreen = 2,
};

class BRVRDevice {
public:
    // Active and not selected.
    BRVRDevice(std::string id, std::string localizedName, brv::capture::CaptureDevicePtr captureDevice,
               BRVRDeviceMediaType mediaType, BRVRDeviceVideoSubtype videoSubtype);

    const std::string& id() const { return id_; }
    const std::string& localizedName() const { return localizedName_; }
    BRVRDeviceMediaType mediaType() const { return mediaType_; }
    BRVRDeviceVideoSubtype videoSubtype() const { return videoSubtype_; }

    // The device to capture from; for a display its screen device (the
    // capture layer captures screens as devices).
    brv::capture::CaptureDevicePtr captureDevice() const;
    void setCaptureDevice(brv::capture::CaptureDevicePtr device);
    bool active() const { return active_.load(); }
    void setActive(bool active) { active_ = active; }
    // Set and cleared by the recorder only.
    bool selected() const { return selected_.load(); }
    void setSelected(bool selected) { selected_ = selected; }

    // "<BRVRDevice: id (name) mediaType 1 videoSubtype 0 active 1 selected 0>"
    std::string description() const;

private:
    const std::string id_;
    const std::string localizedName_;
    const BRVRDeviceMediaType mediaType_;
    const BRVRDeviceVideoSubtype videoSubtype_;
    mutable std::mutex mutex_;
    brv::capture::CaptureDevicePtr captureDevice_;
    std::atomic<bool> active_{true};
    std::atomic<bool> selected_{false};
};

using BRVRDevicePtr = std::shared_ptr<BRVRDevice>;
