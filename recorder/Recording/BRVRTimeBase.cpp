#include "recorder/Recording/BRVRTimeBase.h"

#include <cmath>
#include <limits>

namespace {

// The largest value whose product with 10,000,000 still fits in 64 bits.
constexpr int64_t kLargestExactValue = 922'337'203'685;

double toHNSDouble(double seconds) { return seconds * 10'000'000.0; }

// Truncates toward zero; values beyond the 64-bit range stop at its ends
// instead of being undefined.
HNS truncateToHNS(double ticks) {
    if (std::isnan(ticks)) return 0;
    if (ticks >= 9.2233720368547758e18) return std::numeric_limits<HNS>::max();
    if (ticks <= -9.2233720368547758e18) return std::numeric_limits<HNS>::min();
    return static_cast<HNS>(ticks);
}

}  // namespace

HNS ConvertToHNS(int64_t value, int32_t timescale) {
    if (timescale == 0) return 0;  // callers check validity first; never divide by zero
    if (value <= kLargestExactValue && value >= -kLargestExactValue) {
        return value * BRVRHNSPerSecond / timescale;
    }
    // Too large for the exact product: through seconds as a double. (Very
    // negative values take this path too, where the integer product would
    // overflow.)
    return truncateToHNS(toHNSDouble(static_cast<double>(value) / static_cast<double>(timescale)));
}

HNS ConvertToHNSFromNSDate(BRVRDate date) {
    // Computed once for the process; a function-local static is initialized
    // exactly once even when threads meet here.
    static const BRVRDate s_epochFileTime{std::chrono::sys_days{std::chrono::year{1601} / std::chrono::January / 1}};
    const double seconds = (date - s_epochFileTime).count();
    return truncateToHNS(toHNSDouble(seconds));
}

int32_t SInt32GCD(int32_t a, int32_t b) {
    // Negative inputs are not used by the engine; their magnitudes keep the
    // loop finite all the same.
    if (a < 0) a = a == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max() : -a;
    if (b < 0) b = b == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max() : -b;
    if (a == 0) return b;
    if (b == 0) return a;
    for (;;) {
        while (a <= b) {
            b %= a;
            if (b == 0) return a;
        }
        a %= b;
        if (a == 0) return b;
    }
}
