/*
 * Derives the service's bus names from one vendor prefix and converts dates to and from the
 * milliseconds sent on the bus. The adaptor and the proxy both build on these functions, so a
 * change here alters both ends of a call.
 */
#include "brivarod/Protocol/LiftwellXPCProtocol.h"

#include <limits>

#include "base/Bundle.h"

namespace brivarod {

std::string liftwellServiceName() { return std::string(brv::vendorPrefix()) + ".brivarod"; }

std::string liftwellObjectPath() {
    // An object path allows only [A-Za-z0-9_] between its slashes.
    std::string path = "/";
    // Each dot opens a new path element and any other disallowed character becomes an underscore:
    // "com.my-app" gives "/com/my_app".
    for (char c : std::string(brv::vendorPrefix())) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        path += c == '.' ? '/' : plain ? c : '_';
    }
    return path + "/brivarod";
}

std::string liftwellInterfaceName() { return liftwellServiceName() + ".LiftwellXPCProtocol"; }

LiftwellXPCError LiftwellXPCError::accessDenied(std::string message) {
    return {LiftwellXPCErrorName::accessDenied, std::move(message)};
}

LiftwellXPCError LiftwellXPCError::invalidArgs(std::string message) {
    return {LiftwellXPCErrorName::invalidArgs, std::move(message)};
}

LiftwellXPCError LiftwellXPCError::failed(std::string message) {
    return {LiftwellXPCErrorName::failed, std::move(message)};
}

std::string LiftwellXPCError::description() const { return name + ": " + message; }

std::int64_t dateToWire(const XPCDate& date) {
    if (!date) return kNoDate;
    // floor also rounds down before 1970, where a plain cast would round towards zero: -1.5 ms
    // becomes -2, not -1.
    return std::chrono::floor<std::chrono::milliseconds>(*date).time_since_epoch().count();
}

bool dateFromWire(std::int64_t milliseconds, XPCDate* date) {
    using Clock = std::chrono::system_clock;
    // kNoDate must be tested first; it lies below minMs on a nanosecond clock and would be refused
    // as out of range.
    if (milliseconds == kNoDate) {
        *date = std::nullopt;
        return true;
    }
    // A clock tick count overflows long before the millisecond range ends
    // (nanosecond clocks reach only the years 1677 to 2262).
    using Ticks = Clock::duration;
    constexpr auto ticksPerMs = std::chrono::duration_cast<Ticks>(std::chrono::milliseconds(1)).count();
    // With nanosecond ticks, ticksPerMs is 1,000,000 and maxMs is 9,223,372,036,854. One
    // millisecond more is refused before the conversion could overflow, and *date keeps its old
    // value.
    constexpr auto maxMs = std::numeric_limits<Ticks::rep>::max() / ticksPerMs;
    constexpr auto minMs = std::numeric_limits<Ticks::rep>::min() / ticksPerMs;
    if (milliseconds > maxMs || milliseconds < minMs) return false;
    *date = Clock::time_point(std::chrono::duration_cast<Ticks>(std::chrono::milliseconds(milliseconds)));
    return true;
}

}  // namespace brivarod
