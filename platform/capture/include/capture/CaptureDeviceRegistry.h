#pragma once

// Every provider's devices behind one list: the device manager asks here, not
// the providers.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/CaptureDeviceProvider.h"

namespace brv::capture {

class CaptureDeviceRegistry {
public:
    CaptureDeviceRegistry();
    ~CaptureDeviceRegistry();
    CaptureDeviceRegistry(const CaptureDeviceRegistry&) = delete;
    CaptureDeviceRegistry& operator=(const CaptureDeviceRegistry&) = delete;

    // Providers are asked in the order they were added.
    void addProvider(std::shared_ptr<CaptureDeviceProvider> provider);
    void removeProvider(const std::shared_ptr<CaptureDeviceProvider>& provider);

    // Microphones, cameras, screens: every provider's in turn.
    std::vector<CaptureDevicePtr> devices(DeviceKind kind) const;
    // The first provider's default that has one.
    CaptureDevicePtr defaultDevice(DeviceKind kind) const;
    // Any present device, the system sound included.
    CaptureDevicePtr deviceWithUniqueID(const std::string& uniqueID) const;
    CaptureDevicePtr screenWithDisplayID(uint32_t displayID) const;

    // The first provider's that has one; the error of the last one asked when
    // none has.
    CaptureDevicePtr createSystemSoundDevice(brv::Error* error);
    void releaseSystemSoundDevice(const std::string& uniqueID);
    std::optional<float> systemVolume() const;

    // Notices of every provider, posted to `queue`.
    int addChangeListener(dispatch::Queue& queue, CaptureDeviceProvider::ChangeListener listener);
    void removeChangeListener(int token);

    // The registry of the process. Which providers it holds is up to the
    // program (SyntheticDeviceProvider::installIfEnabled adds the synthetic ones).
    static CaptureDeviceRegistry& shared();

private:
    struct Subscription {
        int listenerToken;
        std::shared_ptr<CaptureDeviceProvider> provider;
        int providerToken;
    };
    struct Listener {
        int token;
        dispatch::Queue* queue;
        CaptureDeviceProvider::ChangeListener listener;
    };
    std::vector<std::shared_ptr<CaptureDeviceProvider>> providersCopy() const;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<CaptureDeviceProvider>> providers_;
    std::vector<Listener> listeners_;
    std::vector<Subscription> subscriptions_;
    int lastToken_ = 0;
};

}  // namespace brv::capture
