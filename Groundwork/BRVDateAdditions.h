#pragma once

#include <chrono>
#include <string>

namespace groundwork {

// The instant as "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'" in UTC, milliseconds cut
// (not rounded), e.g. "2021-03-04T23:06:07.089Z"; the machine's time zone
// plays no part.
std::string descriptionInUTCMilliseconds(std::chrono::system_clock::time_point date);

}  // namespace groundwork
