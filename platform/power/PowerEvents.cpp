/*
 * Defines the virtual destructor of the base class LogindPowerEvents derives from.
 */
#include "power/PowerEvents.h"

namespace brv::power {

PowerEvents::~PowerEvents() = default;

}  // namespace brv::power
