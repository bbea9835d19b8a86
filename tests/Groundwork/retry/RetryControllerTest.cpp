#include "Groundwork/BRVRetryController.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/Clock.h"
#include "tests/Groundwork/support/LogCapture.h"

using namespace groundwork;

using brv::test::LogCapture;

using Lines = std::vector<std::string>;

namespace {

BRVRetryController::RandomSource constant(uint32_t u) {
    return [u] { return u; };
}

struct Outcome {
    int calls = 0;
    int finallyCalls = 0;
    bool finalValue = false;
};

// Runs a sequence whose action fails `failures` times before succeeding.
Outcome runSequence(const BRVRetryController& controller, unsigned maxRetries, int failures,
                    const std::string& name = "GetSessionGroups") {
    Outcome o;
    controller.retryCallNamed(
        name, maxRetries, [&] { return ++o.calls > failures; },
        [&](bool ok) {
            ++o.finallyCalls;
            o.finalValue = ok;
        });
    return o;
}

}  // namespace

TEST(RetryController, DelaysDoubleFromFourUntilTheNextDoublingWouldPassSixHundred) {
    struct Case {
        const char* name;
        uint32_t u;
        std::vector<double> sleeps;
    };
    const Case cases[] = {
        // r = 0: each step loses 0.2 s.
        {"r=0", 0u, {4, 7.8, 15.4, 30.6, 61.0, 121.8, 243.4, 486.6, 486.4, 486.2, 486.0, 485.8}},
        // r = 1: each step gains 0.2 s; 537.4 doubled would pass 600, so only the jitter moves it.
        {"r=1", 0xFFFFFFFFu, {4, 8.2, 16.6, 33.4, 67.0, 134.2, 268.6, 537.4, 537.6, 537.8, 538.0, 538.2}},
        // r = 0.5: no jitter worth the name; the delay settles at 512.
        {"r=0.5", 0x80000000u, {4, 8, 16, 32, 64, 128, 256, 512, 512, 512, 512, 512}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        brv::ManualClock clock;
        BRVRetryController controller(true, false, clock, constant(c.u));
        const Outcome o = runSequence(controller, 12, 1000);
        EXPECT_EQ(o.calls, 13);
        EXPECT_FALSE(o.finalValue);
        const auto slept = clock.sleeps();
        ASSERT_EQ(slept.size(), c.sleeps.size());
        for (size_t i = 0; i < slept.size(); ++i) EXPECT_NEAR(slept[i], c.sleeps[i], 1e-6) << "sleep " << i;
    }
}

TEST(RetryController, ANeverSucceedingActionWithTheDefaultBudgetRunsSixTimesAndLogsEachRetry) {
    LogCapture log;
    brv::ManualClock clock;
    BRVRetryController controller(true, false, clock, constant(0));
    int calls = 0, finallyCalls = 0;
    bool finalValue = true;
    controller.retryCallNamed(
        "SessionStatus",
        [&] {
            ++calls;
            return false;
        },
        [&](bool ok) {
            ++finallyCalls;
            finalValue = ok;
        });
    EXPECT_EQ(calls, 6);
    EXPECT_EQ(finallyCalls, 1);
    EXPECT_FALSE(finalValue);
    ASSERT_EQ(clock.sleeps().size(), 5u);
    EXPECT_EQ(clock.sleeps()[0], 4.0);
    const Lines expected{
        "Calling SessionStatus on server",  "Throttle SessionStatus 4 seconds",
        "Retrying SessionStatus on server", "Throttle SessionStatus 7.8 seconds",
        "Retrying SessionStatus on server", "Throttle SessionStatus 15.4 seconds",
        "Retrying SessionStatus on server", "Throttle SessionStatus 30.6 seconds",
        "Retrying SessionStatus on server", "Throttle SessionStatus 61 seconds",
        "Retrying SessionStatus on server",
    };
    EXPECT_EQ(log.lines(), expected);
}

TEST(RetryController, StopsAtTheFirstSuccess) {
    struct Case {
        unsigned maxRetries;
        int failures;
        int calls;
        bool result;
        size_t sleeps;
    };
    const Case cases[] = {
        {5, 0, 1, true, 0},   // succeeds at once: no sleep
        {5, 2, 3, true, 2},   // third attempt succeeds
        {5, 5, 6, true, 5},   // the very last attempt succeeds
        {0, 0, 1, true, 0},   // no retries allowed, success
        {0, 1, 1, false, 0},  // no retries allowed, failure: exactly one call
        {1, 1, 2, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "max " << c.maxRetries << " failures " << c.failures);
        brv::ManualClock clock;
        BRVRetryController controller(true, false, clock, constant(0));
        const Outcome o = runSequence(controller, c.maxRetries, c.failures);
        EXPECT_EQ(o.calls, c.calls);
        EXPECT_EQ(o.finallyCalls, 1);
        EXPECT_EQ(o.finalValue, c.result);
        EXPECT_EQ(clock.sleeps().size(), c.sleeps);
    }
}

TEST(RetryController, WithoutSleepingRetriesFollowAtOnceWithTheirTwoLines) {
    LogCapture log;
    brv::ManualClock clock;
    BRVRetryController controller(false, false, clock, constant(0));
    const Outcome o = runSequence(controller, 2, 1000, "Finalize");
    EXPECT_EQ(o.calls, 3);
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_EQ(log.lines(), (Lines{"Calling Finalize on server", "shouldSleep is false, NOT throttling",
                                  "Retrying Finalize on server", "shouldSleep is false, NOT throttling",
                                  "Retrying Finalize on server"}));
}

TEST(RetryController, QuietLeavesOutOnlyTheFirstLine) {
    LogCapture log;
    brv::ManualClock clock;
    BRVRetryController controller(true, true, clock, constant(0x80000000u));
    runSequence(controller, 1, 1000, "Poll");
    EXPECT_EQ(log.lines(), (Lines{"Throttle Poll 4 seconds", "Retrying Poll on server"}));

    LogCapture quietSuccess;
    runSequence(controller, 5, 0, "Poll");
    EXPECT_TRUE(quietSuccess.lines().empty());
}

TEST(RetryController, AThrowingActionStillGetsItsFinallyOnce) {
    brv::ManualClock clock;
    BRVRetryController controller(true, false, clock, constant(0));
    int calls = 0, finallyCalls = 0;
    bool finalValue = true;
    EXPECT_THROW(controller.retryCallNamed(
                     "Upload",
                     [&]() -> bool {
                         if (++calls == 2) throw std::runtime_error("fault");
                         return false;
                     },
                     [&](bool ok) {
                         ++finallyCalls;
                         finalValue = ok;
                     }),
                 std::runtime_error);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(finallyCalls, 1);
    EXPECT_FALSE(finalValue);
}

TEST(RetryController, MaxDelayDefaultsToSeventyPointTwoWhenUnset) {
    brv::ManualClock clock;
    BRVRetryController controller(clock);
    EXPECT_TRUE(controller.shouldSleep());
    EXPECT_FALSE(controller.quiet());
    EXPECT_EQ(controller.savedMaxDelay(), 0.0);
    EXPECT_EQ(controller.maxDelay(), 70.2);
    EXPECT_EQ(controller.savedMaxDelay(), 70.2);
    controller.setSavedMaxDelay(30.0);
    EXPECT_EQ(controller.maxDelay(), 30.0);
    controller.setSavedMaxDelay(0.00005);
    EXPECT_EQ(controller.maxDelay(), 70.2);
}

TEST(RetryController, DelaysPrintAsTheShortestNumberThatReadsBack) {
    const std::pair<double, const char*> cases[] = {
        {4.0, "4"},     {8.1234, "8.1234"}, {7.8, "7.8"},
        {512.0, "512"}, {600.0, "600"},     {0.1 + 0.2, "0.30000000000000004"},
        {61.0, "61"},
    };
    for (auto [value, text] : cases) EXPECT_EQ(BRVRetryController::formatDelay(value), text);
}
