#include "base/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

using namespace std::chrono_literals;

TEST(ManualClock, SleepAdvancesTimeAndIsRecorded) {
    brv::ManualClock clock;
    const auto start = clock.now();
    clock.sleepFor(4.0s);
    clock.sleepFor(8.5s);
    EXPECT_DOUBLE_EQ(std::chrono::duration<double>(clock.now() - start).count(), 12.5);
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{4.0, 8.5}));
}

TEST(ManualClock, WaitEndsWhenTheClockPassesTheDeadline) {
    brv::ManualClock clock;
    std::mutex m;
    std::condition_variable cv;
    bool result = true;
    std::thread waiter([&] {
        std::unique_lock lock(m);
        result = clock.waitFor(lock, cv, 120s, [] { return false; });
    });
    while (clock.waiters() == 0) std::this_thread::yield();
    clock.advance(119s);
    clock.advance(1s);
    waiter.join();
    EXPECT_FALSE(result);
}

TEST(ManualClock, WaitEndsAtOnceWhenDone) {
    brv::ManualClock clock;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread setter([&] {
        std::lock_guard g(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    EXPECT_TRUE(clock.waitFor(lock, cv, 120s, [&] { return done; }));
    lock.unlock();
    setter.join();
}

// ------------------------------------------------ durations a clock cannot hold

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kLongest = brv::Clock::kLongestDelay.count();

// A duration from outside and when, on a manual clock, it ends.
struct HeldDuration {
    const char* name;
    double given;
    double endsAfter;
};

void PrintTo(const HeldDuration& c, std::ostream* out) { *out << c.name; }

const HeldDuration kHeldDurations[] = {
    {"Huge", 1e300, kLongest},
    {"Infinite", kInf, kLongest},
    {"NaN", kNaN, 0},
    {"Negative", -5, 0},
    {"NegativeInfinite", -kInf, 0},
    {"JustUnderTheLimit", kLongest - 1, kLongest - 1},
    {"JustOverTheLimit", kLongest + 1, kLongest},
};

class ClockDuration : public ::testing::TestWithParam<HeldDuration> {};

}  // namespace

TEST_P(ClockDuration, DelayFiresOnceWhenItsHeldDurationHasPassed) {
    brv::ManualClock clock;
    int fired = 0;
    auto timer = clock.callAfter(brv::Clock::Seconds(GetParam().given), {}, [&] { ++fired; });
    if (GetParam().endsAfter > 0) {
        clock.advance(GetParam().endsAfter - 0.5);
        EXPECT_EQ(fired, 0);
        EXPECT_TRUE(timer->isActive());
        clock.advance(1.0);  // past the end, whatever the rounding to nanoseconds
    } else {
        clock.advance(0);
    }
    EXPECT_EQ(fired, 1);
    clock.advance(kLongest);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer->isActive());
}

TEST_P(ClockDuration, IntervalRepeatsNoFasterThanItsHeldDuration) {
    brv::ManualClock clock;
    int fired = 0;
    auto timer = clock.callAfter({}, brv::Clock::Seconds(GetParam().given), [&] { ++fired; });
    clock.advance(0);
    EXPECT_EQ(fired, 1);
    // A zero interval is a one-shot call; anything else comes back at its
    // held interval, not back to back.
    clock.advance(std::min(3600.0, kLongest / 2));
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(timer->isActive(), GetParam().endsAfter > 0);
}

TEST_P(ClockDuration, SleepMovesTheClockByItsHeldDuration) {
    brv::ManualClock clock;
    const auto start = clock.now();
    clock.sleepFor(brv::Clock::Seconds(GetParam().given));
    EXPECT_NEAR(std::chrono::duration<double>(clock.now() - start).count(), GetParam().endsAfter, 1e-3);
}

TEST_P(ClockDuration, WaitTimesOutAfterItsHeldDuration) {
    brv::ManualClock clock;
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> returned = false;
    std::atomic<int> looks = 0;
    bool result = true;
    std::thread waiter([&] {
        std::unique_lock lock(m);
        result = clock.waitFor(lock, cv, brv::Clock::Seconds(GetParam().given), [&] {
            ++looks;
            return false;
        });
        returned = true;
    });
    if (GetParam().endsAfter > 0) {
        while (clock.waiters() == 0) std::this_thread::yield();
        clock.advance(GetParam().endsAfter - 0.5);
        // Two more looks at done() mean the waiter has read the time since.
        const int seen = looks;
        while (looks < seen + 2) std::this_thread::yield();
        EXPECT_FALSE(returned);
        clock.advance(1.0);  // past the end, whatever the rounding to nanoseconds
    }
    waiter.join();
    EXPECT_FALSE(result);
}

INSTANTIATE_TEST_SUITE_P(Durations, ClockDuration, ::testing::ValuesIn(kHeldDurations),
                         [](const auto& info) { return std::string(info.param.name); });

// Advanced past the last time point it can hold, a manual clock stays there:
// time never runs backwards and a repeating call does not spin.
TEST(ManualClock, AdvancingWithoutEndStopsAtTheLastInstant) {
    brv::ManualClock clock;
    int fired = 0;
    auto repeating = clock.callAfter({}, brv::Clock::kLongestDelay, [&] { ++fired; });
    auto previous = clock.now();
    auto previousWall = clock.wallNow();
    for (int i = 0; i < 5; ++i) {
        clock.advance(kInf);
        EXPECT_GE(clock.now(), previous);
        EXPECT_GE(clock.wallNow(), previousWall);
        previous = clock.now();
        previousWall = clock.wallNow();
    }
    // At 0, 100 and 200 years, and once more at the last instant (~292 years).
    EXPECT_EQ(fired, 4);
    EXPECT_FALSE(repeating->isActive());
    auto late = clock.callAfter(1s, {}, [&] { ++fired; });
    const int before = fired;
    clock.advance(kInf);
    EXPECT_EQ(fired, before + 1);
}

// The real clock neither fires nor spins on a delay it cannot hold: a call due
// now, scheduled after the huge ones, is made first and alone.
TEST(SystemClock, HugeDelaysAndIntervalsNeverFire) {
    brv::SystemClock clock;
    std::mutex m;
    std::condition_variable cv;
    std::atomic<int> huge = 0;
    bool marker = false;
    std::vector<std::unique_ptr<brv::Timer>> timers;
    for (double delay : {1e300, kInf, kLongest + 1}) {
        timers.push_back(clock.callAfter(brv::Clock::Seconds(delay), brv::Clock::Seconds(delay), [&] { ++huge; }));
    }
    auto dueNow = clock.callAfter({}, {}, [&] {
        std::lock_guard g(m);
        marker = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    // Only a safety net: the marker is due at once.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return marker; }));
    EXPECT_EQ(huge, 0);
    for (const auto& timer : timers) EXPECT_TRUE(timer->isActive());
}

// Waits and sleeps of the real clock end as their held durations say: at once
// for NaN and negative, and a huge time-out waits for its outcome.
TEST(SystemClock, WaitsAndSleepsHoldWildDurations) {
    brv::SystemClock clock;
    for (double d : {kNaN, -1.0, -kInf}) clock.sleepFor(brv::Clock::Seconds(d));
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    for (double d : {kNaN, -1.0}) EXPECT_FALSE(clock.waitFor(lock, cv, brv::Clock::Seconds(d), [] { return false; }));
    bool done = false;
    std::thread setter([&] {
        std::lock_guard g(m);
        done = true;
        cv.notify_all();
    });
    for (double d : {1e300, kInf}) EXPECT_TRUE(clock.waitFor(lock, cv, brv::Clock::Seconds(d), [&] { return done; }));
    lock.unlock();
    setter.join();
}

// ------------------------------------------------ what tests ask of ManualClock

TEST(ManualClock, HeldWallTimeStaysWhileSetWallTimeMovesOn) {
    brv::ManualClock clock;
    const auto instant = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000'000));
    clock.holdWallNow(instant);
    clock.advance(90s);
    EXPECT_EQ(clock.wallNow(), instant);
    clock.setWallNow(instant);
    clock.advance(90s);
    EXPECT_EQ(clock.wallNow(), instant + 90s);
}

// Each look moves the clock to the next call, however far, in due order; a
// call scheduled by another one is found at the next look.
TEST(ManualClock, AdvanceToNextCallMakesTheCallsOneInstantAtATime) {
    brv::ManualClock clock;
    EXPECT_FALSE(clock.advanceToNextCall());
    std::vector<std::string> made;
    std::unique_ptr<brv::Timer> retry;
    auto late = clock.callAfter(600s, {}, [&] { made.push_back("late"); });
    auto first = clock.callAfter(30s, {}, [&] {
        made.push_back("first");
        retry = clock.callAfter(120s, {}, [&] { made.push_back("retry"); });
    });
    auto alongside = clock.callAfter(30s, {}, [&] { made.push_back("alongside"); });

    EXPECT_TRUE(clock.advanceToNextCall());
    EXPECT_EQ(made, (std::vector<std::string>{"first", "alongside"}));
    EXPECT_DOUBLE_EQ(clock.elapsed(), 30);
    EXPECT_TRUE(clock.advanceToNextCall());
    EXPECT_EQ(made.back(), "retry");
    EXPECT_DOUBLE_EQ(clock.elapsed(), 150);
    EXPECT_TRUE(clock.advanceToNextCall());
    EXPECT_EQ(made.back(), "late");
    EXPECT_FALSE(clock.advanceToNextCall());
    EXPECT_DOUBLE_EQ(clock.elapsed(), 600);
    EXPECT_EQ(clock.delays(), (std::vector<double>{600, 30, 30, 120}));
}

// With sleeps that wait, a sleep ends once the clock has been advanced past
// it, and only then; turning the waiting off lets it go without moving time.
TEST(ManualClock, WaitingSleepsEndWhenAdvancedPastOrReleased) {
    brv::ManualClock clock;
    clock.setSleepsWait(true);
    std::atomic<int> woken = 0;
    std::thread sleeper([&] {
        clock.sleepFor(60s);
        ++woken;
        clock.sleepFor(60s);
        ++woken;
    });
    while (clock.sleepers() == 0) std::this_thread::yield();
    clock.advance(59s);
    EXPECT_EQ(woken, 0);
    EXPECT_EQ(clock.sleepers(), 1);
    clock.advance(1s);
    while (woken == 0) std::this_thread::yield();

    while (clock.sleepers() == 0) std::this_thread::yield();
    clock.setSleepsWait(false);
    sleeper.join();
    EXPECT_EQ(woken, 2);
    EXPECT_DOUBLE_EQ(clock.elapsed(), 60);
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{60, 60}));
    EXPECT_EQ(clock.sleepers(), 0);
}
