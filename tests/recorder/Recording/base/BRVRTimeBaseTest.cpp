/*
 * Checks conversions into ticks of 100 ns, from a value with a timescale and from calendar dates,
 * along with a greatest common divisor helper. Dates are counted from the start of 1601, so the
 * Unix epoch is a large positive number and earlier dates are negative.
 */
#include "recorder/Recording/BRVRTimeBase.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct HNSCase {
    int64_t value;
    int32_t timescale;
    HNS expected;
};

TEST(ConvertToHNS, TruncatesTowardZeroOnTheIntegerPathAndGoesThroughSecondsBeyondIt) {
    // The integer path computes value * 10,000,000 / timescale: 1001 over 30000 gives 333,666.67,
    // cut to 333,666. That product overflows 64 bits from 922,337,203,686 upwards, hence the last
    // two cases.
    const std::vector<HNSCase> cases = {
        {1001, 30000, 333'666},
        {1, 3, 3'333'333},
        {-1, 3, -3'333'333},  // toward zero, not toward minus infinity
        {0, 44100, 0},
        {44100, 44100, 10'000'000},
        {1024, 44100, 232'199},
        // The largest value whose product fits: still exact.
        {922'337'203'685, 1, 9'223'372'036'850'000'000},
        // One more takes the floating path: about 922.3 s.
        {922'337'203'686, 1'000'000'000, 9'223'372'036},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConvertToHNS(c.value, c.timescale), c.expected) << c.value << "/" << c.timescale;
    }
}

TEST(ConvertToHNS, MediaTimeConvertsLikeItsValueAndTimescale) {
    EXPECT_EQ(ConvertToHNS(brv::media::MediaTime::make(1001, 30000)), 333'666);
    // Validity is the caller's business; the numbers alone count.
    brv::media::MediaTime t;
    // The fields are set by hand, without make(), so nothing here marks the time as valid.
    t.value = 1;
    t.timescale = 3;
    EXPECT_EQ(ConvertToHNS(t), 3'333'333);
}

// Builds a date from a UTC calendar day plus seconds, which may be fractional.
BRVRDate dateAt(int y, unsigned m, unsigned d, double secondsIntoDay = 0) {
    using namespace std::chrono;
    return BRVRDate(sys_days{year{y} / month{m} / day{d}}) + duration<double>(secondsIntoDay);
}

TEST(ConvertToHNSFromNSDate, CountsTicksFrom1601) {
    EXPECT_EQ(ConvertToHNSFromNSDate(dateAt(1601, 1, 1)), 0);
    // 1601 to 1970 is 134,774 days, or 11,644,473,600 seconds, times 10,000,000 ticks.
    EXPECT_EQ(ConvertToHNSFromNSDate(dateAt(1970, 1, 1)), 116'444'736'000'000'000);
    EXPECT_EQ(ConvertToHNSFromNSDate(dateAt(1601, 1, 1, 1.5)), 15'000'000);
    EXPECT_LT(ConvertToHNSFromNSDate(dateAt(1600, 12, 31, 86399)), 0);
    // 86,399 s into the last day of 1600 is one second before the zero point.
    EXPECT_EQ(ConvertToHNSFromNSDate(dateAt(1600, 12, 31, 86399)), -10'000'000);
    // A present-day instant from the system clock, within double precision.
    const auto now = std::chrono::system_clock::now();
    const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const HNS expected = 116'444'736'000'000'000 + micros * 10;
    // Doubles of this size lie 16 ticks apart, so equality cannot be expected; 100 ticks are 10
    // microseconds.
    EXPECT_NEAR(static_cast<double>(ConvertToHNSFromNSDate(now)), static_cast<double>(expected), 100.0);
}

TEST(ConvertToHNSFromNSDate, FirstCallsFromManyThreadsAgree) {
    // Sized up front so that each thread writes an element of its own and nothing reallocates. The
    // index is captured by value because the loop goes on changing it.
    std::vector<HNS> results(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] { results[i] = ConvertToHNSFromNSDate(dateAt(1970, 1, 1)); });
    }
    for (auto& t : threads) t.join();
    for (HNS r : results) EXPECT_EQ(r, 116'444'736'000'000'000);
}

TEST(SInt32GCD, Table) {
    struct Case {
        int32_t a, b, expected;
    };
    // With one zero the result is the other number, and two zeros give 0, so a caller dividing by
    // the result has to allow for that.
    const std::vector<Case> cases = {
        {1920, 1080, 120}, {1280, 720, 80}, {0, 5, 5},  {5, 0, 5},       {0, 0, 0},
        {720, 576, 144},   {7, 13, 1},      {13, 7, 1}, {1440, 896, 32},
    };
    for (const auto& c : cases) EXPECT_EQ(SInt32GCD(c.a, c.b), c.expected) << c.a << "," << c.b;
    // Negative arguments are not used; they must still end.
    EXPECT_GE(SInt32GCD(-12, 18), 0);
}

}  // namespace
