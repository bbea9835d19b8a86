#pragma once

#include <memory>
#include <vector>

#include "base/Clock.h"
#include "capture/CaptureDeviceRegistry.h"
#include "settings/UserDefaults.h"

namespace brv::capture {

enum class CaptureDeviceChoice {
    FromSettings,  // the synthetic set when "SyntheticCaptureDevices" is on, the real devices otherwise
    Synthetic,
    Real,
};

// Adds the providers of `choice` to `registry` and returns them; the caller
// keeps them as long as the registry serves devices.
std::vector<std::shared_ptr<CaptureDeviceProvider>> installCaptureProviders(UserDefaults& defaults,
                                                                            CaptureDeviceRegistry& registry,
                                                                            CaptureDeviceChoice choice, Clock& clock);

}  // namespace brv::capture
