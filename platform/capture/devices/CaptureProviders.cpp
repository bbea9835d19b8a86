/*
 * Decides whether a registry serves synthetic or real capture devices, never both from one call. A
 * synthetic choice, or the setting when the choice defers to it, ends the function early;
 * otherwise the PulseAudio, V4L2 and X11 providers are created and registered.
 */
#include "capture/devices/CaptureProviders.h"

#include "capture/SyntheticDeviceProvider.h"
#include "capture/pulse/PulseDeviceProvider.h"
#include "capture/v4l2/V4L2CameraProvider.h"
#include "capture/x11/X11ScreenProvider.h"

namespace brv::capture {

std::vector<std::shared_ptr<CaptureDeviceProvider>> installCaptureProviders(UserDefaults& defaults,
                                                                            CaptureDeviceRegistry& registry,
                                                                            CaptureDeviceChoice choice, Clock& clock) {
    std::vector<std::shared_ptr<CaptureDeviceProvider>> providers;
    if (choice != CaptureDeviceChoice::Real) {
        std::shared_ptr<SyntheticDeviceProvider> synthetic;
        if (choice == CaptureDeviceChoice::Synthetic) {
            synthetic = std::make_shared<SyntheticDeviceProvider>(clock);
            registry.addProvider(synthetic);
        } else {
            // This call registers the provider itself, so it is not added again here. Null means
            // the setting is off, and control falls through to the real providers.
            synthetic = SyntheticDeviceProvider::installIfEnabled(defaults, registry, clock);
        }
        if (synthetic) {
            providers.push_back(synthetic);
            return providers;
        }
    }
    // Each real provider finds what the machine has; one without devices
    // (no camera, no X display) simply lists none.
    providers.push_back(std::make_shared<PulseDeviceProvider>(clock));
    providers.push_back(std::make_shared<v4l2::V4L2CameraProvider>(clock));
    providers.push_back(std::make_shared<x11::X11ScreenProvider>(clock));
    // Registration follows the order of the list, which is the order in which the registry asks
    // its providers.
    for (const auto& provider : providers) registry.addProvider(provider);
    return providers;
}

}  // namespace brv::capture
