/*
 * Checks the time stamps of log lines: local time, milliseconds and the offset from UTC. The
 * fixture sets the process's time zone through TZ, and each test feeds the shared formatter a
 * fixed instant, either directly or through a manual clock. Zone and clock are both shared state,
 * so they are put back afterwards.
 */
#include "Groundwork/BRVLogDateFormatter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace groundwork;

using namespace std::chrono;

namespace {

system_clock::time_point fromMillis(long long ms) { return system_clock::time_point(milliseconds(ms)); }

class LogDateFormatterTest : public ::testing::Test {
protected:
    // TZ belongs to the whole process. tzset makes the C library read the change, so later tests
    // do not run in this test's zone.
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
    static void zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
};

}  // namespace

TEST_F(LogDateFormatterTest, FormatsLocalTimeWithMillisecondsAndOffset) {
    struct Case {
        const char* tz;
        long long ms;
        const char* expected;
    };
    // POSIX zone strings count westward, so "IST-5:30" lies east of UTC and prints +0530. One
    // millisecond before 1970 must round down to 23:59:59.999 of the day before, not towards zero.
    const Case cases[] = {
        // The example of a log line's time stamp, Pacific standard time.
        {"PST8PDT", 1614899167089LL, "2021-03-04 15:06:07.089-0800"},
        {"UTC0", 1614899167089LL, "2021-03-04 23:06:07.089+0000"},
        {"IST-5:30", 1614899167089LL, "2021-03-05 04:36:07.089+0530"},
        // Milliseconds are cut, not rounded: 07:59:59.9999 stays in that second.
        {"UTC0", 1735631999999LL, "2024-12-31 07:59:59.999+0000"},
        // 31 December 2024 lies in ISO week 1 of 2025: the calendar year is printed.
        {"PST8PDT", 1735704000000LL, "2024-12-31 20:00:00.000-0800"},
        {"UTC0", 0, "1970-01-01 00:00:00.000+0000"},
        {"UTC0", -1, "1969-12-31 23:59:59.999+0000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        zone(c.tz);
        EXPECT_EQ(BRVLogDateFormatter::shared().stringFromDate(fromMillis(c.ms)), c.expected);
    }
}

TEST_F(LogDateFormatterTest, NowComesFromTheInjectedClock) {
    zone("PST8PDT");
    brv::ManualClock clock;
    clock.setWallNow(fromMillis(1614899167089LL));
    // Remembered because the formatter outlives this test, while the manual clock is a local
    // variable.
    brv::Clock* const programClock = BRVLogDateFormatter::shared().clock();
    BRVLogDateFormatter::shared().setClock(clock);
    EXPECT_EQ(BRVLogDateFormatter::shared().stringFromNow(), "2021-03-04 15:06:07.089-0800");
    // The formatter sees the advance because it refers to this clock: 7.089 s plus 1.5 s gives
    // 8.589 s.
    clock.advance(brv::Clock::Seconds(1.5));
    EXPECT_EQ(BRVLogDateFormatter::shared().stringFromNow(), "2021-03-04 15:06:08.589-0800");
    BRVLogDateFormatter::shared().setClock(*programClock);
}
