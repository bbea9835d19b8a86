#include "dispatch/Dispatch.h"
#include "dispatch/ManualTimerScheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "EventLoop.h"

using namespace brv::dispatch;
using brv::Clock;

TEST(EventLoopTimers, RepeatingTimerTicksUntilStopped) {
    int ticks = 0;
    auto timer = TimerScheduler::eventLoop().scheduleRepeating(Clock::Seconds(0.005), [&] { ++ticks; });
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
    auto once = TimerScheduler::eventLoop().scheduleOnce(Clock::Seconds(0.005), [&] { ++fired; });
    TimerScheduler::eventLoop().scheduleOnce(Clock::Seconds(0.005), [&] { ++cancelled; });  // dropped at once
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return fired == 1; }));
    brv::test::runEventLoopUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(cancelled, 0);
    EXPECT_FALSE(once->isActive());
}

TEST(ManualTimers, FireOnlyWhenTimeIsAdvancedInDeadlineOrder) {
    ManualTimerScheduler scheduler;
    std::vector<std::string> log;
    auto every5 = scheduler.scheduleRepeating(Clock::Seconds(5), [&] { log.push_back("5@" + std::to_string(int(scheduler.elapsed()))); });
    auto once7 = scheduler.scheduleOnce(Clock::Seconds(7), [&] { log.push_back("once@" + std::to_string(int(scheduler.elapsed()))); });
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
    ManualTimerScheduler scheduler;
    int ticks = 0, later = 0;
    std::unique_ptr<Timer> follow;
    std::unique_ptr<Timer> self;
    self = scheduler.scheduleRepeating(Clock::Seconds(1), [&] {
        if (++ticks == 2) {
            self->stop();
            follow = scheduler.scheduleOnce(Clock::Seconds(1), [&] { ++later; });
        }
    });
    scheduler.advance(10);
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(later, 1);
}

TEST(ManualTimers, DestroyingTheHandleCancels) {
    ManualTimerScheduler scheduler;
    int ticks = 0;
    scheduler.scheduleRepeating(Clock::Seconds(1), [&] { ++ticks; });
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
        auto first = TimerScheduler::eventLoop().scheduleOnce(Clock::Seconds(0.001), [&] {
            ++firstTicks;
            std::thread([&] {
                if (destroy) second.reset(); else second->stop();
            }).join();
            stopReturned = true;
        });
        second = TimerScheduler::eventLoop().scheduleOnce(Clock::Seconds(0.001), [&] {
            if (stopReturned) ++lateTicks;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let both fall due
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return firstTicks == 1; }));
        brv::test::runEventLoopUntil([] { return false; }, std::chrono::milliseconds(30));
        EXPECT_EQ(lateTicks, 0) << "the task ran after stop() had returned on another thread";
    }
}
