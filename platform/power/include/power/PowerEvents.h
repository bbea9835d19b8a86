#pragma once

// Announcements of the system's power changes: sleep, wake and power-off.

#include <cstdint>
#include <functional>

#include "base/Error.h"

namespace brv::power {

// What the system announces. The numbers are stable because logs show them;
// an announcement a listener does not know is still delivered with its number.
enum class PowerMessage : uint32_t {
    deviceWillPowerOff = 0xE0000210,
    deviceHasPoweredOn = 0xE0000230,
    systemWillSleep = 0xE0000280,
    systemHasPoweredOn = 0xE0000300,
    systemWillPowerOn = 0xE0000320,
    // A power-off that was announced and then called off.
    shutdownCancelled = 0xE0000F10,
};

class PowerEvents {
public:
    // `canAllow`: the system holds the change back until allowPowerChange().
    using Handler = std::function<void(PowerMessage message, bool canAllow)>;

    virtual ~PowerEvents();

    // Starts delivering announcements to `handler` on the calling (main)
    // thread. False with `error` set when the system cannot be asked.
    virtual bool start(Handler handler, Error* error) = 0;

    // Lets the change that was announced with canAllow go ahead now.
    virtual void allowPowerChange() = 0;
};

}  // namespace brv::power
