/*
 * Keeps the list of microphones, cameras and screens in step with the capture registry. A registry
 * notice, or turning screen detection on, runs a rebuild on the serial update queue. The rebuild
 * works on a copy of the list, adds or refreshes a record for each admitted device, marks the
 * others inactive, and publishes the list with the default devices under the mutex before it
 * notifies the listeners. Records are not removed, so a holder of one sees its device go and come
 * back.
 */
#include "recorder/Recording/BRVRDeviceManager.h"

#include <set>

#include "Groundwork/BRVLog.h"
#include "base/Bundle.h"
#include "recorder/Recording/BRVErrors.h"
#include "recorder/Recording/BRVRDefaults.h"

using brv::capture::CaptureDevicePtr;
using brv::capture::DeviceKind;
using groundwork::BRVLog;

namespace {

// The record a rebuild keeps for a device: the one already listed under its
// identifier, so that whoever holds it sees the device come back, now pointing at the
// device as the registry sees it, or a new one.
BRVRDevicePtr recordFor(BRVRDeviceManager::DeviceList& list, const std::string& id, const std::string& name,
                        const CaptureDevicePtr& device, BRVRDeviceMediaType mediaType, BRVRDeviceVideoSubtype subtype) {
    if (auto it = list.find(id); it != list.end()) {
        // Only the capture device is refreshed; the name and types stay as they were when the
        // record was made.
        it->second->setCaptureDevice(device);
        return it->second;
    }
    auto record = std::make_shared<BRVRDevice>(id, name, device, mediaType, subtype);
    list.emplace(id, record);
    return record;
}

// Logs what a rebuild makes of a microphone or camera; false when it is left out.
bool admitted(const brv::capture::CaptureDevice& device, bool isAudio) {
    const char* name = device.localizedName().c_str();
    const char* model = device.modelID().c_str();
    // A rejected device is also missing from the rebuild's found set, so a record it already had
    // turns inactive.
    if (BRVRDeviceManager::devicesBlacklistContains(device)) {
        if (isAudio) {
            BRVLog("Ignored audio device %s (%s) because it does not work with Brivaro and is blacklisted.", name,
                   model);
        } else {
            BRVLog("Ignored video device %s (%s) because it does not work with Brivaro and is blacklisted.", name,
                   model);
        }
        return false;
    }
    if (isAudio) {
        BRVLog("Detected audio device %s (%s)", name, model);
    } else {
        BRVLog("Detected video device %s (%s)", name, model);
    }
    return true;
}

}  // namespace

BRVRDeviceManager::BRVRDeviceManager(brv::capture::CaptureDeviceRegistry& registry)
    : registry_(registry),
      updateSerialQueue_(std::make_unique<brv::dispatch::SerialQueue>(std::string(brv::vendorPrefix()) +
                                                                      ".BRVRDeviceManager.updateSerialQueue")),
      list_(std::make_shared<const DeviceList>()) {}

std::unique_ptr<BRVRDeviceManager> BRVRDeviceManager::create(brv::capture::CaptureDeviceRegistry& registry,
                                                             brv::Error* error) {
    // The listener below captures the raw pointer, which stays valid because the destructor
    // removes the listener before anything else.
    std::unique_ptr<BRVRDeviceManager> manager(new BRVRDeviceManager(registry));
    BRVRDeviceManager* m = manager.get();
    // Listening starts before the first rebuild, so a change that falls between the two still
    // brings a notice.
    manager->changeToken_ = registry.addChangeListener(
        *manager->updateSerialQueue_, [m](brv::capture::DeviceChange, const CaptureDevicePtr& device) {
            // Screen notices count only while detection is on; microphone and camera notices lead
            // to a rebuild regardless.
            if (device->kind() == DeviceKind::Screen && !m->screenChangeDetectionEnabled()) return;
            m->rebuildFromNotice();
        });
    brv::Error rebuildError;
    // The first rebuild runs on the caller's thread, so the list is filled when create() returns.
    if (!manager->updateDeviceInformationWithError(&rebuildError)) {
        brv::assignError(error, rebuildError);
        return nullptr;
    }
    return manager;
}

// The pointer is released and never deleted, so the manager stays usable while the process's
// static objects are destroyed. Callers do not own it.
BRVRDeviceManager* BRVRDeviceManager::sharedManager() {
    // Made once, by the first caller of any thread; a rebuild over the
    // registry's own lists cannot fail.
    static BRVRDeviceManager* const shared = create(brv::capture::CaptureDeviceRegistry::shared(), nullptr).release();
    return shared;
}

BRVRDeviceManager::~BRVRDeviceManager() {
    // The listener goes first so that no further notice is queued; the queue then ends while the
    // mutex and the list that a rebuild uses still exist.
    registry_.removeChangeListener(changeToken_);
    updateSerialQueue_.reset();  // a rebuild under way finishes
}

// The map behind the returned pointer never changes, because a rebuild publishes a new one. Its
// records are shared, though, so their active state does change under the reader.
std::shared_ptr<const BRVRDeviceManager::DeviceList> BRVRDeviceManager::list() const {
    std::lock_guard lock(mutex_);
    return list_;
}

// Null when the registry's default microphone is missing, not listed or blacklisted; no other
// device takes its place. The camera's getter works alike.
BRVRDevicePtr BRVRDeviceManager::systemDefaultAudioDevice() const {
    std::lock_guard lock(mutex_);
    return defaultAudio_;
}

BRVRDevicePtr BRVRDeviceManager::systemDefaultVideoDevice() const {
    std::lock_guard lock(mutex_);
    return defaultVideo_;
}

// The first screen in the registry's order, or null when there is none.
BRVRDevicePtr BRVRDeviceManager::systemMainDisplayDevice() const {
    std::lock_guard lock(mutex_);
    return mainDisplay_;
}

int BRVRDeviceManager::addListListener(brv::dispatch::Queue& queue, std::function<void()> listener) {
    return listListeners_.add(queue, std::move(listener));
}

void BRVRDeviceManager::removeListListener(int token) { listListeners_.remove(token); }

bool BRVRDeviceManager::devicesBlacklistContains(const brv::capture::CaptureDevice& device) {
    // Holding the object keeps its name set alive if the shared instance is replaced during the
    // lookup. The model ID must match exactly, and without defaults nothing is blacklisted.
    const auto defaults = BRVRDefaults::sharedInstance();
    return defaults && defaults->blacklistedDeviceNames().count(device.modelID()) > 0;
}

void BRVRDeviceManager::enableScreenChangeDetection(bool enabled) {
    if (!enabled) {
        // Screens already listed stay, and a rebuild started by another device still looks at the
        // screens.
        screenChangeDetectionEnabled_ = false;
        return;
    }
    // exchange() returns the earlier state, so only a switch from off to on queues a rebuild,
    // which catches up on the screen notices ignored meanwhile.
    if (screenChangeDetectionEnabled_.exchange(true)) return;
    updateSerialQueue_->async([this] { rebuildFromNotice(); });
}

void BRVRDeviceManager::rebuildFromNotice() {
    // The error was logged where it was made.
    updateDeviceInformationWithError(nullptr);
}

// Listing cannot fail here: the registry answers from what it has.
bool BRVRDeviceManager::updateDeviceInformationWithError(brv::Error* /*error*/) {
    // Copies the map but shares the records, so readers of the published list are not disturbed
    // while entries are added.
    DeviceList copy = *list();
    std::set<std::string> found;
    const CaptureDevicePtr defaultMicrophone = registry_.defaultDevice(DeviceKind::Microphone);
    const CaptureDevicePtr defaultCamera = registry_.defaultDevice(DeviceKind::Camera);
    BRVRDevicePtr audio, video, display;

    // Both references point at the locals above: assigning `remembered` sets `audio` or `video`,
    // even though the array is const.
    struct Pass {
        DeviceKind kind;
        BRVRDeviceMediaType mediaType;
        BRVRDeviceVideoSubtype subtype;
        const CaptureDevicePtr& systemDefault;
        BRVRDevicePtr& remembered;
    };
    const Pass passes[] = {
        {DeviceKind::Microphone, BRVRMediaTypeAudio, BRVRVideoSubtypeUnknown, defaultMicrophone, audio},
        {DeviceKind::Camera, BRVRMediaTypeVideo, BRVRVideoSubtypeDevice, defaultCamera, video},
    };
    for (const auto& pass : passes) {
        for (const auto& device : registry_.devices(pass.kind)) {
            if (!admitted(*device, pass.kind == DeviceKind::Microphone)) continue;
            BRVRDevicePtr record =
                recordFor(copy, device->uniqueID(), device->localizedName(), device, pass.mediaType, pass.subtype);
            found.insert(device->uniqueID());
            // Compares the device objects themselves, not their identifiers. A blacklisted default
            // was skipped above, so its result stays null.
            if (device == pass.systemDefault) pass.remembered = record;
        }
    }

    auto screens = registry_.devices(DeviceKind::Screen);
    // Screens past the limit get no new record, and one they already had turns inactive below.
    if (screens.size() > kMaximumDisplays) screens.resize(kMaximumDisplays);
    for (const auto& screen : screens) {
        const std::string name = screen->isBuiltIn() ? "Built-in Display" : screen->localizedName();
        // The display ID is written as a signed number: 4294967295 gives "SCREEN_-1". The prefix
        // keeps screens apart from other devices in the shared map.
        const std::string id = "SCREEN_" + std::to_string(static_cast<int32_t>(screen->displayID()));
        BRVLog("Detected screen device %s (%s)", id.c_str(), name.c_str());
        BRVRDevicePtr record = recordFor(copy, id, name, screen, BRVRMediaTypeVideo, BRVRVideoSubtypeScreen);
        found.insert(id);
        if (!display) display = record;
    }

    // The records are shared with earlier lists, so their holders see a changed flag at once,
    // before the new list is published.
    for (const auto& [id, record] : copy) {
        const bool present = found.count(id) > 0;
        if (present != record->active()) record->setActive(present);
    }
    {
        // Published to readers on any thread (the recorder's queue, the main
        // thread); the listeners hear of it, posted, after the lock.
        std::lock_guard lock(mutex_);
        // The list and the three devices change under one lock, but each getter locks separately,
        // so two calls in a row may straddle a rebuild.
        list_ = std::make_shared<const DeviceList>(std::move(copy));
        defaultAudio_ = audio;
        defaultVideo_ = video;
        mainDisplay_ = display;
    }
    // Sent after every rebuild, including one that found nothing changed.
    listListeners_.post();
    return true;
}
