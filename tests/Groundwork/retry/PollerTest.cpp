#include "Groundwork/BRVPoller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <iterator>
#include <stdexcept>

#include "base/Clock.h"
#include "dispatch/Dispatch.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/support/EventLoop.h"

using namespace groundwork;

using brv::test::LogCapture;

using brv::dispatch::SerialQueue;

namespace {

class PollerTest : public ::testing::Test {
protected:
    std::unique_ptr<BRVPoller> makePoller(BRVPoller::PollAction action, double interval = 5.0) {
        return std::make_unique<BRVPoller>("GetSessionGroups", interval, queue_, std::move(action), clock_,
                                           [] { return 0x80000000u; });
    }
    // Lets the queued run finish and the main queue clear the pending flag.
    void settle(BRVPoller& poller) {
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !poller.pollCallPending(); }));
    }

    // A run can still be scheduling its pause on the clock when a test's
    // poller goes; it must be done before the clock goes.
    void TearDown() override {
        queue_->sync([] {});
    }

    std::shared_ptr<SerialQueue> queue_ = std::make_shared<SerialQueue>("test.poller");
    brv::ManualClock clock_;
    std::atomic<int> calls_{0};
};

}  // namespace

TEST_F(PollerTest, RefusesTheMainQueue) {
    std::shared_ptr<brv::dispatch::Queue> main(&brv::dispatch::mainQueue(), [](auto*) {});
    try {
        BRVPoller poller(
            "SessionStatus", main, [] { return true; }, clock_);
        FAIL() << "the main queue was accepted";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(),
                     "BRVPoller must not be created with a reference to the main queue. This will cause UI "
                     "performance issues.");
    }
}

TEST_F(PollerTest, PollsAtOnceThenOncePerInterval) {
    auto poller = makePoller([this] {
        ++calls_;
        return true;
    });
    EXPECT_EQ(poller->interval(), 5.0);
    poller->startPolling();
    settle(*poller);
    EXPECT_EQ(calls_, 1);
    for (int tick = 2; tick <= 4; ++tick) {
        clock_.advance(4.9);
        settle(*poller);
        EXPECT_EQ(calls_, tick - 1) << "polled before the interval passed";
        clock_.advance(0.1);
        settle(*poller);
        EXPECT_EQ(calls_, tick);
    }
}

TEST_F(PollerTest, TicksDuringALongRunAreSkipped) {
    std::promise<void> gate;
    auto released = gate.get_future().share();
    auto poller = makePoller([&, released] {
        if (++calls_ == 1) released.wait();
        return true;
    });
    poller->startPolling();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return calls_ == 1; }));
    clock_.advance(15);  // three ticks while the first run is still going
    EXPECT_TRUE(poller->pollCallPending());
    gate.set_value();
    settle(*poller);
    EXPECT_EQ(calls_, 1);
    clock_.advance(5);
    settle(*poller);
    EXPECT_EQ(calls_, 2);
}

TEST_F(PollerTest, AFailingRunRetriesSixTimesQuietlyAfterPausesOnTheClockAndBlocksTicks) {
    LogCapture log;
    auto poller = makePoller([this] {
        ++calls_;
        return false;
    });
    poller->startPolling();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return calls_ == 1; }));
    // The pauses of the run and the interval ticks, both on the clock; ticks
    // that fall within the run find it pending.
    const double pauses[] = {4, 8, 16, 32, 64};
    for (std::size_t i = 0; i < std::size(pauses); ++i) {
        SCOPED_TRACE(i);
        // The queue is free while the run waits.
        std::atomic<bool> ran{false};
        queue_->async([&] { ran = true; });
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return ran.load(); }));
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return clock_.activeTimers() == 2; }));
        // The pause began when the retry before it was scheduled, which can
        // be anywhere within the clock's last step (0.45 s): the queue
        // schedules it while the test's advance is still firing timers.
        clock_.advance(pauses[i] - 0.4);
        brv::test::processEvents();
        EXPECT_EQ(calls_, int(i) + 1) << "retried before the pause passed";
        EXPECT_TRUE(poller->pollCallPending());
        clock_.advance(0.45);  // past the pause and its jitter
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return calls_ == int(i) + 2; }));
    }
    settle(*poller);
    EXPECT_EQ(calls_, 6);
    EXPECT_TRUE(clock_.sleeps().empty());
    EXPECT_EQ(log.count("Calling GetSessionGroups on server"), 0u);  // the poller's controller is quiet
    EXPECT_EQ(log.count("Retrying GetSessionGroups on server"), 5u);

    const double sinceTick = std::fmod(clock_.elapsed(), 5.0);
    clock_.advance(5.0 - sinceTick + 0.01);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return calls_ == 7; })) << "the next tick starts a fresh run";
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return clock_.activeTimers() == 2; }));
    clock_.advance(4.05);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return calls_ == 8; })) << "its pauses start again from 4 s";
}

TEST_F(PollerTest, APollerDestroyedDuringAPauseEndsItsRun) {
    auto poller = makePoller([this] {
        ++calls_;
        return false;
    });
    poller->startPolling();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return clock_.activeTimers() == 2; }));
    poller.reset();
    std::atomic<bool> drained{false};
    queue_->async([&] { drained = true; });
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return drained.load(); }));
    EXPECT_EQ(clock_.activeTimers(), 0);
    clock_.advance(600);
    brv::test::processEvents();
    EXPECT_EQ(calls_, 1);
}

TEST_F(PollerTest, StopEndsTheTicksAndStartPollsAtOnceAgain) {
    auto poller = makePoller([this] {
        ++calls_;
        return true;
    });
    poller->startPolling();
    settle(*poller);
    poller->startPolling();  // already polling: no second timer, no extra poll
    settle(*poller);
    EXPECT_EQ(calls_, 1);
    EXPECT_EQ(clock_.activeTimers(), 1);

    poller->stopPolling();
    EXPECT_FALSE(poller->isPolling());
    clock_.advance(60);
    settle(*poller);
    EXPECT_EQ(calls_, 1);

    poller->startPolling();
    settle(*poller);
    EXPECT_EQ(calls_, 2);
    poller.reset();
    EXPECT_EQ(clock_.activeTimers(), 0) << "a destroyed poller left its timer running";
}

TEST_F(PollerTest, ARunQueuedBeforeStopStillCompletes) {
    std::promise<void> gate;
    auto released = gate.get_future().share();
    auto poller = makePoller([&, released] {
        released.wait();
        ++calls_;
        return true;
    });
    poller->startPolling();
    poller->stopPolling();
    gate.set_value();
    settle(*poller);
    EXPECT_EQ(calls_, 1);
}

// Real time on purpose: the ticks come from the system clock's timer through
// the event loop, as in the programs, with no test clock in between.
TEST_F(PollerTest, RunsOnTheEventLoopTimerOfTheSystemClock) {
    BRVPoller poller(
        "SessionStatus", 0.01, queue_,
        [this] {
            ++calls_;
            return true;
        },
        brv::Clock::system());
    poller.startPolling();
    EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return calls_ >= 3; }, std::chrono::seconds(5)));
    poller.stopPolling();
}
