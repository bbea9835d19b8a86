#pragma once

// The process-wide list of everything that can be recorded: microphones,
// cameras and displays, one BRVRDevice record per identifier. Rebuilt when a
// device comes or goes; a device that goes stays in the list, inactive.
// Devices whose model is on the engine's block list are left out.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/Error.h"
#include "capture/CaptureDeviceRegistry.h"
#include "capture/NoticeList.h"
#include "dispatch/Dispatch.h"
#include "recorder/Recording/BRVRDevice.h"

class BRVRDeviceManager {
public:
    using DeviceList = std::map<std::string, BRVRDevicePtr>;

    // At most this many displays are listed.
    static constexpr size_t kMaximumDisplays = 10;

    // Registers for the registry's change notices and rebuilds once on the
    // calling thread; null with the rebuild's error when that fails.
    static std::unique_ptr<BRVRDeviceManager> create(brv::capture::CaptureDeviceRegistry& registry, brv::Error* error);
    // The manager of the process, over the shared registry.
    static BRVRDeviceManager* sharedManager();
    ~BRVRDeviceManager();
    BRVRDeviceManager(const BRVRDeviceManager&) = delete;
    BRVRDeviceManager& operator=(const BRVRDeviceManager&) = delete;

    // A reader keeps the list it got; each rebuild makes a new one.
    std::shared_ptr<const DeviceList> list() const;
    BRVRDevicePtr systemDefaultAudioDevice() const;
    BRVRDevicePtr systemDefaultVideoDevice() const;
    BRVRDevicePtr systemMainDisplayDevice() const;

    // Every rebuild is heard once, posted to `queue`.
    int addListListener(brv::dispatch::Queue& queue, std::function<void()> listener);
    void removeListListener(int token);

    bool updateDeviceInformationWithError(brv::Error* error);

    // Off: displays coming and going start no rebuild. On again after off:
    // one rebuild takes in what changed meanwhile.
    void enableScreenChangeDetection(bool enabled);
    bool screenChangeDetectionEnabled() const { return screenChangeDetectionEnabled_.load(); }

    static bool devicesBlacklistContains(const brv::capture::CaptureDevice& device);

    // Where notice-driven rebuilds run.
    brv::dispatch::Queue& updateSerialQueue() { return *updateSerialQueue_; }

private:
    explicit BRVRDeviceManager(brv::capture::CaptureDeviceRegistry& registry);
    void rebuildFromNotice();

    brv::capture::CaptureDeviceRegistry& registry_;
    std::unique_ptr<brv::dispatch::SerialQueue> updateSerialQueue_;
    int changeToken_ = 0;
    std::atomic<bool> screenChangeDetectionEnabled_{true};

    mutable std::mutex mutex_;
    std::shared_ptr<const DeviceList> list_;
    BRVRDevicePtr defaultAudio_;
    BRVRDevicePtr defaultVideo_;
    BRVRDevicePtr mainDisplay_;
    brv::capture::NoticeList<> listListeners_;
};
