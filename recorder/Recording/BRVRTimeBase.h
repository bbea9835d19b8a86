#pragma once

#include <chrono>
#include <cstdint>

#include "media/SampleBuffer.h"

// The engine's one unit of time: HNS, a signed 64-bit count of 100-nanosecond
// ticks. Media HNS counts on the capture clock; wall-clock HNS counts from
// 1601-01-01 00:00:00 UTC (the reference of the files' wall times).

using HNS = int64_t;

inline constexpr HNS BRVRHNSPerSecond = 10'000'000;
// No time known yet.
inline constexpr HNS BRVRInvalidHNS = -1;

// A date as seconds (with fractions) on the system clock. The range reaches
// far before 1601, which a nanosecond time point cannot.
using BRVRDate = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

// A media time as a rational value/timescale converted to HNS, truncated toward
// zero. Values too large for the exact integer product go through seconds as
// a double. The timescale must not be 0 (callers check validity first).
HNS ConvertToHNS(int64_t value, int32_t timescale);
// The same for a media time; its validity is not consulted.
inline HNS ConvertToHNS(const brv::media::MediaTime& time) { return ConvertToHNS(time.value, time.timescale); }

// Ticks from 1601-01-01 00:00:00 UTC to the date; negative before it.
HNS ConvertToHNSFromNSDate(BRVRDate date);

// Greatest common divisor of two non-negative numbers (0 and 0 give 0).
int32_t SInt32GCD(int32_t a, int32_t b);
