#pragma once

// Dates in the state files: ISO 8601 in UTC, whole seconds, "2024-05-01T09:00:00Z".

#include <chrono>
#include <optional>
#include <string>

namespace brivarod {

using Date = std::chrono::sys_time<std::chrono::seconds>;

std::string iso8601String(Date date);
// Accepts the form above, also with fractional seconds (dropped) or a
// "+hh:mm"/"-hh:mm" offset instead of "Z"; nothing for anything else.
std::optional<Date> dateFromIso8601(const std::string& text);

// Milliseconds since the epoch, as dates cross the bus.
Date dateFromMilliseconds(long long milliseconds);

}  // namespace brivarod
