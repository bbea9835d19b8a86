/*
 * Keeps a readable copy of the manager's device list and watches the followed devices for loss. A
 * change notice arrives on the update queue, where listNotice swaps in the new list, calls the
 * list callback and posts follow to the owner's queue. There follow compares each device's
 * presence with the last one seen and reports those that went from active to inactive.
 */
#include "recorder/Recording/BRVRDevicePresence.h"

#include <vector>

#include "Groundwork/BRVLog.h"

using groundwork::BRVLog;

BRVRDevicePresence::BRVRDevicePresence(BRVRDeviceManager& manager, brv::dispatch::Queue& owner, ListChanged listChanged,
                                       DeviceLost deviceLost)
    : manager_(manager),
      owner_(owner),
      onListChanged_(std::move(listChanged)),
      onDeviceLost_(std::move(deviceLost)),
      self_(std::make_shared<BRVRDevicePresence*>(this)) {
    list_.store(manager_.list());
    listToken_ = manager_.addListListener(manager_.updateSerialQueue(), [this] { listNotice(); });
}

void BRVRDevicePresence::stopListening() {
    if (listToken_ == 0) return;
    manager_.removeListListener(listToken_);
    listToken_ = 0;
    // The empty job waits behind a notice already running on the update queue, so no listNotice is
    // still using this object once the call returns.
    manager_.updateSerialQueue().sync([] {});
}

BRVRDevicePresence::~BRVRDevicePresence() {
    stopListening();
    // A follow-up posted to the owner's queue finds nobody.
    owner_.sync([this] { *self_ = nullptr; });
}

void BRVRDevicePresence::listNotice() {
    const auto list = manager_.list();
    list_.store(list);
    BRVLog("Device list change is detected.");
    if (onListChanged_) onListChanged_();
    owner_.async([self = self_, list] {
        if (*self) (*self)->follow(list);
    });
}

void BRVRDevicePresence::follow(const std::shared_ptr<const DeviceList>& list) {
    BRV_CHECK_OWNER(owner_);
    std::vector<std::string> lost;
    for (auto& [id, wasActive] : followed_) {
        const auto it = list->find(id);
        const bool active = it != list->end() && it->second->active();
        if (active == wasActive) continue;
        BRVLog("Device status change: ID: %s, active: %hhd -> %hhd, name: %s", id.c_str(),
               static_cast<signed char>(wasActive), static_cast<signed char>(active),
               it != list->end() ? it->second->localizedName().c_str() : "(null)");
        // Losses are gathered first and reported after the loop, because a callback that calls
        // stopFollowing erases from followed_, which could invalidate the loop's iterator.
        if (wasActive && !active) lost.push_back(id);
        wasActive = active;
    }
    for (const auto& id : lost) onDeviceLost_(id);
}

void BRVRDevicePresence::startFollowing(const BRVRDevicePtr& device) {
    BRV_CHECK_OWNER(owner_);
    // The presence at this moment is the baseline: a device already inactive here is reported only
    // after it has come back and gone again.
    followed_[device->id()] = device->active();
}

void BRVRDevicePresence::stopFollowing(const BRVRDevicePtr& device) {
    BRV_CHECK_OWNER(owner_);
    followed_.erase(device->id());
}

bool BRVRDevicePresence::isFollowing(const std::string& deviceId) const {
    BRV_CHECK_OWNER(owner_);
    return followed_.count(deviceId) > 0;
}
