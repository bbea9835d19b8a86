#pragma once

// A driver's time per frame as a rational time.

#include <linux/videodev2.h>

#include <cstdint>
#include <numeric>

#include "media/SampleBuffer.h"

namespace brv::capture::v4l2 {

// Invalid for 0/0 (a driver that tells no rate) and for fractions that do not fit.
inline media::MediaTime durationOf(const v4l2_fract& f) {
    if (f.numerator == 0 || f.denominator == 0 || f.denominator > INT32_MAX) return media::MediaTime::invalid();
    const uint32_t g = std::gcd(f.numerator, f.denominator);
    return media::MediaTime::make(f.numerator / g, static_cast<int32_t>(f.denominator / g));
}

}  // namespace brv::capture::v4l2
