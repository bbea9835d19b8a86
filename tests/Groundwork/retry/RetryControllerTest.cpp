/*
 * Steps retry sequences by hand and compares their attempt counts, pauses and log lines with
 * expected values. No time passes: runSequence takes each pause from the backoff as a number and
 * goes straight on to the next attempt. The random source is a constant, so the jitter is known
 * and the pauses can be worked out on paper. Tests that check logging create their LogCapture
 * before the sequence starts, because it holds only lines logged during its lifetime.
 */
#include "Groundwork/BRVRetryController.h"

#include <gtest/gtest.h>

#include "Groundwork/BRVRetryBackoff.h"
#include "tests/Groundwork/support/LogCapture.h"

using namespace groundwork;

using brv::test::LogCapture;

using Lines = std::vector<std::string>;

namespace {

// Every draw gives the same number, so each step of a sequence gets the same jitter.
BRVRetryController::RandomSource constant(uint32_t u) {
    return [u] { return u; };
}

struct Outcome {
    int calls = 0;
    bool finalValue = false;
    // Holds only pauses above zero, so a retry that follows at once adds to calls but not to this
    // list.
    std::vector<double> pauses;
};

// Steps through a sequence whose attempt fails `failures` times before
// succeeding, the way an owner with a timer does.
Outcome runSequence(const BRVRetryController& controller, unsigned maxRetries, int failures,
                    const std::string& name = "GetSessionGroups") {
    Outcome o;
    BRVRetryBackoff backoff = controller.backoff(name, maxRetries);
    backoff.firstAttempt();
    for (;;) {
        // The call is counted before the comparison: with failures = 2, calls 1 and 2 fail and
        // call 3 succeeds. With 0 the first call succeeds and failed() is never asked.
        if (++o.calls > failures) {
            o.finalValue = true;
            return o;
        }
        // Starts below zero so that a pause left unset is not recorded.
        double pause = -1;
        // False means the retries are used up; the outcome then keeps finalValue = false.
        if (!backoff.failed(&pause)) return o;
        if (pause > 0) o.pauses.push_back(pause);
        backoff.nextAttempt();
    }
}

}  // namespace

// Each pause is the one before, doubled and then shifted by the jitter. For r = 0: 4 * 2 - 0.2 =
// 7.8, then 7.8 * 2 - 0.2 = 15.4. Once 486.6 is reached, doubling would give 973.2, so only the
// 0.2 is taken off from there on.
TEST(RetryController, PausesDoubleFromFourUntilTheNextDoublingWouldPassSixHundred) {
    struct Case {
        const char* name;
        uint32_t u;
        std::vector<double> pauses;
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
        BRVRetryController controller(true, false, constant(c.u));
        // 1000 failures are far more than the budget, so the sequence ends by running out: 12
        // retries make 13 calls and 12 pauses.
        const Outcome o = runSequence(controller, 12, 1000);
        EXPECT_EQ(o.calls, 13);
        EXPECT_FALSE(o.finalValue);
        ASSERT_EQ(o.pauses.size(), c.pauses.size());
        // The tolerance absorbs rounding in the repeated doubling and the fact that 0x80000000 is
        // not exactly the middle of the 32-bit range.
        for (size_t i = 0; i < o.pauses.size(); ++i) EXPECT_NEAR(o.pauses[i], c.pauses[i], 1e-6) << "pause " << i;
    }
}

TEST(RetryController, ANeverSucceedingActionWithTheDefaultBudgetRunsSixTimesAndLogsEachRetry) {
    LogCapture log;
    BRVRetryController controller(true, false, constant(0));
    const Outcome o = runSequence(controller, BRVRetryController::kDefaultMaxRetries, 1000, "SessionStatus");
    EXPECT_EQ(o.calls, 6);
    EXPECT_FALSE(o.finalValue);
    ASSERT_EQ(o.pauses.size(), 5u);
    EXPECT_EQ(o.pauses[0], 4.0);
    // Each failure with a retry left logs its pause and then the retry. The sixth failure has none
    // left and logs nothing, so the list ends on a retry line.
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
        size_t pauses;
    };
    // In each row calls is min(failures, maxRetries) + 1, pauses is one less than calls, and the
    // result is true when failures does not exceed maxRetries.
    const Case cases[] = {
        {5, 0, 1, true, 0},   // succeeds at once: no pause
        {5, 2, 3, true, 2},   // third attempt succeeds
        {5, 5, 6, true, 5},   // the very last attempt succeeds
        {0, 0, 1, true, 0},   // no retries allowed, success
        {0, 1, 1, false, 0},  // no retries allowed, failure: exactly one call
        {1, 1, 2, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "max " << c.maxRetries << " failures " << c.failures);
        BRVRetryController controller(true, false, constant(0));
        const Outcome o = runSequence(controller, c.maxRetries, c.failures);
        EXPECT_EQ(o.calls, c.calls);
        EXPECT_EQ(o.finalValue, c.result);
        EXPECT_EQ(o.pauses.size(), c.pauses);
    }
}

// Turning pauses off leaves the budget alone: 2 retries still make 3 calls, but failed() hands
// back no positive pause.
TEST(RetryController, WithoutPausesRetriesFollowAtOnceWithTheirTwoLines) {
    LogCapture log;
    BRVRetryController controller(false, false, constant(0));
    const Outcome o = runSequence(controller, 2, 1000, "Finalize");
    EXPECT_EQ(o.calls, 3);
    EXPECT_TRUE(o.pauses.empty());
    EXPECT_EQ(log.lines(), (Lines{"Calling Finalize on server", "shouldSleep is false, NOT throttling",
                                  "Retrying Finalize on server", "shouldSleep is false, NOT throttling",
                                  "Retrying Finalize on server"}));
}

TEST(RetryController, QuietLeavesOutOnlyTheFirstLine) {
    LogCapture log;
    BRVRetryController controller(true, true, constant(0x80000000u));
    runSequence(controller, 1, 1000, "Poll");
    EXPECT_EQ(log.lines(), (Lines{"Throttle Poll 4 seconds", "Retrying Poll on server"}));

    // A second capture starts empty, so the lines of the first sequence do not count here. A
    // success at once would log only the opening line, which quiet drops.
    LogCapture quietSuccess;
    runSequence(controller, 5, 0, "Poll");
    EXPECT_TRUE(quietSuccess.lines().empty());
}

TEST(RetryController, MaxDelayDefaultsToSeventyPointTwoWhenUnset) {
    BRVRetryController controller;
    EXPECT_TRUE(controller.shouldSleep());
    EXPECT_FALSE(controller.quiet());
    // Must be read before maxDelay(), which stores the default when it finds nothing saved.
    EXPECT_EQ(controller.savedMaxDelay(), 0.0);
    EXPECT_EQ(controller.maxDelay(), 70.2);
    EXPECT_EQ(controller.savedMaxDelay(), 70.2);
    controller.setSavedMaxDelay(30.0);
    EXPECT_EQ(controller.maxDelay(), 30.0);
    // A tiny value above zero also counts as unset, so the default comes back.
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
