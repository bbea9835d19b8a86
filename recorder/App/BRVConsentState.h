#pragma once

#include <cstdint>

namespace brivaro::app {

// Whether the user lets the application use a device or drive a program.
using BRVConsentState = int64_t;
inline constexpr BRVConsentState kBRVConsentNotDetermined = 0;
inline constexpr BRVConsentState kBRVConsentGranted = 1;
inline constexpr BRVConsentState kBRVConsentDenied = 2;

}  // namespace brivaro::app
