#include "dispatch/Dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/EventLoop.h"

using namespace brv::dispatch;
using brv::Clock;

TEST(EventLoopTimers, RepeatingTimerTicksUntilStopped) {
    int ticks = 0;
    auto timer = scheduleRepeating(Clock::system(), Clock::Seconds(0.005), mainQueue(), [&] { ++ticks; });
    EXPECT_TRUE(timer->isActive());
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return ticks >= 3; }));
    timer->stop();
    EXPECT_FALSE(timer->isActive());
    const int atStop = ticks;
    brv::test::runEventLoopUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(ticks, atStop);
}

TEST(EventLoopTimers, OneShotFiresOnceAndDestroyingCancels) {
    int fired = 0, cancelled = 0;
    auto once = scheduleOnce(Clock::system(), Clock::Seconds(0.005), mainQueue(), [&] { ++fired; });
    scheduleOnce(Clock::system(), Clock::Seconds(0.005), mainQueue(), [&] { ++cancelled; });  // dropped at once
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return fired == 1; }));
    brv::test::runEventLoopUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(cancelled, 0);
    EXPECT_FALSE(once->isActive());
}

TEST(ManualTimers, FireOnlyWhenTimeIsAdvancedInDeadlineOrder) {
    brv::ManualClock scheduler;
    std::vector<std::string> log;
    auto every5 = scheduleRepeating(scheduler, Clock::Seconds(5), mainQueue(),
                                    [&] { log.push_back("5@" + std::to_string(int(scheduler.elapsed()))); });
    auto once7 = scheduleOnce(scheduler, Clock::Seconds(7), mainQueue(),
                              [&] { log.push_back("once@" + std::to_string(int(scheduler.elapsed()))); });
    EXPECT_TRUE(log.empty());
    scheduler.advance(4.9);
    EXPECT_TRUE(log.empty());
    scheduler.advance(12.1);  // to 17: ticks at 5, 10, 15 and the one-shot at 7
    EXPECT_EQ(log, (std::vector<std::string>{"5@5", "once@7", "5@10", "5@15"}));
    EXPECT_FALSE(once7->isActive());
    EXPECT_TRUE(every5->isActive());
    EXPECT_EQ(scheduler.activeTimers(), 1);
    every5->stop();
    scheduler.advance(100);
    EXPECT_EQ(log.size(), 4u);
}

TEST(ManualTimers, ATaskMayStopItsOwnTimerOrScheduleAnother) {
    brv::ManualClock scheduler;
    int ticks = 0, later = 0;
    std::unique_ptr<Timer> follow;
    std::unique_ptr<Timer> self;
    self = scheduleRepeating(scheduler, Clock::Seconds(1), mainQueue(), [&] {
        if (++ticks == 2) {
            self->stop();
            follow = scheduleOnce(scheduler, Clock::Seconds(1), mainQueue(), [&] { ++later; });
        }
    });
    scheduler.advance(10);
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(later, 1);
}

TEST(ManualTimers, DestroyingTheHandleCancels) {
    brv::ManualClock scheduler;
    int ticks = 0;
    scheduleRepeating(scheduler, Clock::Seconds(1), mainQueue(), [&] { ++ticks; });
    scheduler.advance(5);
    EXPECT_EQ(ticks, 0);
}

// Owners stop or drop timers from other threads too. Once stop() (or the
// destructor) has returned there, the task must not start again, even when
// its tick is already due on the timer's thread in the same pass.
TEST(EventLoopTimers, StopFromAnotherThreadPreventsATickAlreadyDue) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "stopped");
        int firstTicks = 0, lateTicks = 0;
        bool stopReturned = false;
        std::unique_ptr<Timer> second;
        // Both due in the same pass: the first one stops the second from a
        // worker thread before the second one's turn comes.
        auto first = scheduleOnce(Clock::system(), Clock::Seconds(0.001), mainQueue(), [&] {
            ++firstTicks;
            std::thread([&] {
                if (destroy)
                    second.reset();
                else
                    second->stop();
            }).join();
            stopReturned = true;
        });
        second = scheduleOnce(Clock::system(), Clock::Seconds(0.001), mainQueue(), [&] {
            if (stopReturned) ++lateTicks;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let both fall due
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return firstTicks == 1; }));
        brv::test::runEventLoopUntil([] { return false; }, std::chrono::milliseconds(30));
        EXPECT_EQ(lateTicks, 0) << "the task ran after stop() had returned on another thread";
    }
}

// The point of one time source: a timer's task reads the time it fell due at,
// from the same clock that fired it.
TEST(ManualTimers, ATaskReadsTheTimeItFellDueAt) {
    brv::ManualClock clock;
    const auto start = clock.now();
    std::vector<double> seen;
    auto a = scheduleOnce(clock, Clock::Seconds(2), mainQueue(),
                          [&] { seen.push_back(Clock::Seconds(clock.now() - start).count()); });
    auto b = scheduleOnce(clock, Clock::Seconds(3.5), mainQueue(),
                          [&] { seen.push_back(Clock::Seconds(clock.now() - start).count()); });
    clock.advance(10);
    EXPECT_EQ(seen, (std::vector<double>{2.0, 3.5}));
    EXPECT_DOUBLE_EQ(clock.elapsed(), 10.0);
}

// A sleeping thread moves a manual clock on as well, and the timers it passes fire.
TEST(ManualTimers, SleepForFiresTheTimersItPasses) {
    brv::ManualClock clock;
    int fired = 0;
    auto timer = scheduleOnce(clock, Clock::Seconds(1), mainQueue(), [&] { ++fired; });
    clock.sleepFor(Clock::Seconds(0.5));
    EXPECT_EQ(fired, 0);
    clock.sleepFor(Clock::Seconds(0.5));
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{0.5, 0.5}));
}

// Work for a serial queue is posted there when the clock falls due on another
// thread: it runs on the queue, never on the thread that moved time.
TEST(ManualTimers, ATimerForASerialQueueRunsOnThatQueue) {
    brv::ManualClock clock;
    SerialQueue queue("test.timer");
    std::atomic<int> where{0};  // 1 on the queue, 2 elsewhere
    auto timer = scheduleOnce(clock, Clock::Seconds(1), queue, [&] { where = queue.isCurrent() ? 1 : 2; });
    clock.advance(1);
    queue.sync([] {});
    EXPECT_EQ(where.load(), 1);
}

TEST(ManualTimers, AsyncAfterCannotBeCancelledButRunsOnce) {
    brv::ManualClock clock;
    int ran = 0;
    asyncAfter(clock, Clock::Seconds(1), mainQueue(), [&] { ++ran; });
    EXPECT_EQ(clock.activeTimers(), 1);
    clock.advance(5);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(clock.activeTimers(), 0);
}

// A stop() made on the queue after the clock has already posted the task's
// turn there still wins.
TEST(SystemTimers, StopOnTheQueueAfterThePostWins) {
    SerialQueue queue("test.stop");
    std::atomic<int> ran{0};
    std::promise<void> gateOpen;
    auto gate = gateOpen.get_future().share();
    std::unique_ptr<Timer> timer;
    // Holds the queue while the timer falls due and its turn is posted behind
    // this task, then stops the timer before that turn comes.
    queue.async([&, gate] {
        gate.wait();
        timer->stop();
    });
    timer = scheduleOnce(Clock::system(), Clock::Seconds(0.001), queue, [&] { ++ran; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the timer thread posts the turn
    gateOpen.set_value();
    queue.sync([] {});
    EXPECT_EQ(ran.load(), 0);
    EXPECT_FALSE(timer->isActive());
}
