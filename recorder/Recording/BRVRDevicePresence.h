#pragma once

// Which devices are there for the recorder: the device manager's list as of
// its last change notice, and the presence of each device a stream uses,
// followed through those notices so that the loss of one is reported.
//
// The list notice comes on the device manager's update queue; what follows
// from it runs on the owner's queue (the recorder's), which alone touches
// the followed devices.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "dispatch/Dispatch.h"
#include "recorder/Recording/BRVRDeviceManager.h"

class BRVRDevicePresence {
public:
    using DeviceList = BRVRDeviceManager::DeviceList;
    // On the update queue, after deviceList() was refreshed.
    using ListChanged = std::function<void()>;
    // On the owner's queue: a followed device was active and is not any more.
    using DeviceLost = std::function<void(const std::string& deviceId)>;

    BRVRDevicePresence(BRVRDeviceManager& manager, brv::dispatch::Queue& owner, ListChanged listChanged,
                       DeviceLost deviceLost);
    // Stops listening; a notice already under way finishes first. What it
    // posted to the owner's queue still runs.
    void stopListening();
    // Stops listening; on a thread other than the owner's, whose queue must
    // still run.
    ~BRVRDevicePresence();
    BRVRDevicePresence(const BRVRDevicePresence&) = delete;
    BRVRDevicePresence& operator=(const BRVRDevicePresence&) = delete;

    // On any thread.
    std::shared_ptr<const DeviceList> deviceList() const { return list_.load(); }

    // On the owner's queue.
    void startFollowing(const BRVRDevicePtr& device);
    void stopFollowing(const BRVRDevicePtr& device);
    bool isFollowing(const std::string& deviceId) const;

private:
    void listNotice();
    void follow(const std::shared_ptr<const DeviceList>& list);

    BRVRDeviceManager& manager_;
    brv::dispatch::Queue& owner_;
    ListChanged onListChanged_;
    DeviceLost onDeviceLost_;
    std::atomic<std::shared_ptr<const DeviceList>> list_;
    std::map<std::string, bool> followed_;  // device id -> last presence seen; owner's
    // Tells a follow-up still on the owner's queue that we went.
    std::shared_ptr<BRVRDevicePresence*> self_;
    int listToken_ = 0;
};
