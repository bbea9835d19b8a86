/*
 * Presents several device providers as one source. Queries work on a copy of the provider list and
 * ask in the order of addition, so an earlier provider wins where one answer is wanted. Change
 * listeners are registered with each provider, and a subscription records which provider token
 * belongs to which listener token. One mutex guards providers, listeners and subscriptions.
 */
#include "capture/CaptureDeviceRegistry.h"

#include <algorithm>

namespace brv::capture {

CaptureDeviceRegistry::CaptureDeviceRegistry() = default;

// Providers are shared and may outlive the registry, so the listeners it placed with them are
// withdrawn here.
CaptureDeviceRegistry::~CaptureDeviceRegistry() {
    std::lock_guard lock(mutex_);
    for (const auto& s : subscriptions_) s.provider->removeChangeListener(s.providerToken);
}

CaptureDeviceRegistry& CaptureDeviceRegistry::shared() {
    // Allocated once and not deleted, so code that runs during program exit can still use it.
    static auto* registry = new CaptureDeviceRegistry;
    return *registry;
}

// Listeners added earlier are subscribed to the new provider too, so the order of the two calls
// does not matter: two listeners and three providers give six subscriptions either way.
void CaptureDeviceRegistry::addProvider(std::shared_ptr<CaptureDeviceProvider> provider) {
    std::lock_guard lock(mutex_);
    for (const auto& l : listeners_)
        subscriptions_.push_back({l.token, provider, provider->addChangeListener(*l.queue, l.listener)});
    providers_.push_back(std::move(provider));
}

void CaptureDeviceRegistry::removeProvider(const std::shared_ptr<CaptureDeviceProvider>& provider) {
    std::lock_guard lock(mutex_);
    providers_.erase(std::remove(providers_.begin(), providers_.end(), provider), providers_.end());
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
        if (it->provider == provider) {
            provider->removeChangeListener(it->providerToken);
            it = subscriptions_.erase(it);
        } else {
            ++it;
        }
    }
}

// The copy lets queries call providers without holding the mutex, and its references keep a
// provider alive if it is removed meanwhile.
std::vector<std::shared_ptr<CaptureDeviceProvider>> CaptureDeviceRegistry::providersCopy() const {
    std::lock_guard lock(mutex_);
    return providers_;
}

std::vector<CaptureDevicePtr> CaptureDeviceRegistry::devices(DeviceKind kind) const {
    std::vector<CaptureDevicePtr> result;
    for (const auto& provider : providersCopy()) {
        for (auto& device : provider->devices())
            if (device->kind() == kind) result.push_back(std::move(device));
    }
    return result;
}

CaptureDevicePtr CaptureDeviceRegistry::defaultDevice(DeviceKind kind) const {
    for (const auto& provider : providersCopy()) {
        if (auto device = provider->defaultDevice(kind)) return device;
    }
    return nullptr;
}

CaptureDevicePtr CaptureDeviceRegistry::deviceWithUniqueID(const std::string& uniqueID) const {
    for (const auto& provider : providersCopy()) {
        for (auto& device : provider->devices())
            if (device->uniqueID() == uniqueID) return device;
    }
    return nullptr;
}

CaptureDevicePtr CaptureDeviceRegistry::screenWithDisplayID(uint32_t displayID) const {
    // Zero stands for no display, so a device whose displayID() is 0 is not matched.
    if (displayID == 0) return nullptr;
    for (auto& device : devices(DeviceKind::Screen))
        if (device->displayID() == displayID) return device;
    return nullptr;
}

CaptureDevicePtr CaptureDeviceRegistry::createSystemSoundDevice(brv::Error* error) {
    // Each provider may overwrite this general error when it fails, so the caller gets the last
    // one written. On success the caller's error is left alone.
    brv::Error last = captureError(CaptureErrorDeviceNotActive, "No device carries the computer's own sound.");
    for (const auto& provider : providersCopy()) {
        if (auto device = provider->createSystemSoundDevice(&last)) return device;
    }
    assignError(error, last);
    return nullptr;
}

void CaptureDeviceRegistry::releaseSystemSoundDevice(const std::string& uniqueID) {
    // The registry does not record which provider made the device, so all are told.
    for (const auto& provider : providersCopy()) provider->releaseSystemSoundDevice(uniqueID);
}

std::optional<float> CaptureDeviceRegistry::systemVolume() const {
    for (const auto& provider : providersCopy()) {
        // The test is for presence, not for the number: a volume of 0.0 is returned and does not
        // pass on to the next provider.
        if (auto volume = provider->systemVolume()) return volume;
    }
    return std::nullopt;
}

// The caller gets one token that stands for a separate token at each provider. Holding the mutex
// throughout keeps a provider added at the same time from being missed or subscribed twice.
int CaptureDeviceRegistry::addChangeListener(dispatch::Queue& queue, CaptureDeviceProvider::ChangeListener listener) {
    std::lock_guard lock(mutex_);
    const int token = ++lastToken_;
    listeners_.push_back({token, &queue, listener});
    for (const auto& provider : providers_)
        subscriptions_.push_back({token, provider, provider->addChangeListener(queue, listener)});
    return token;
}

// Undoes the listener's subscription at each provider; an unknown token changes nothing.
void CaptureDeviceRegistry::removeChangeListener(int token) {
    std::lock_guard lock(mutex_);
    listeners_.erase(
        std::remove_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) { return l.token == token; }),
        listeners_.end());
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
        if (it->listenerToken == token) {
            it->provider->removeChangeListener(it->providerToken);
            it = subscriptions_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace brv::capture
