/*
 * Checks that a group counts work entered by async() or enter(), and that notify() and wait() act
 * once the count is back at zero. Gates and a manual clock hold the work or the time still, so
 * each wait ends for a known reason.
 */
#include "dispatch/Dispatch.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/Clock.h"
#include "tests/support/EventLoop.h"

using namespace brv::dispatch;
using namespace std::chrono_literals;

TEST(Group, NotifyRunsOnceAllTasksOnSeveralQueuesHaveFinished) {
    SerialQueue a("test.group.a"), b("test.group.b");
    Group group;
    std::atomic<int> finished{0};
    std::atomic<int> seenByNotify{-1};
    std::promise<void> gate;
    // Shared, because all ten tasks wait on the one gate; a plain future can be waited for by only
    // one owner.
    auto opened = gate.get_future().share();
    for (int i = 0; i < 10; ++i) {
        group.async(i % 2 ? a : b, [&, opened] {
            opened.wait();
            ++finished;
        });
    }
    bool notifiedOnMain = false;
    group.notify(mainQueue(), [&] {
        seenByNotify = finished.load();
        notifiedOnMain = QThread::currentThread() == QCoreApplication::instance()->thread();
    });
    // Gives a notification posted too early its chance to run and be caught while the gate is
    // still shut.
    brv::test::processEvents();
    EXPECT_EQ(seenByNotify.load(), -1) << "notify ran while work was outstanding";
    gate.set_value();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return seenByNotify.load() != -1; }));
    EXPECT_EQ(seenByNotify.load(), 10);
    EXPECT_TRUE(notifiedOnMain);
}

TEST(Group, NotifyOnAnIdleGroupRunsAtOnce) {
    SerialQueue q("test.group.idle");
    Group group;
    std::promise<void> ran;
    group.notify(q, [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Group, WaitTimesOutOnTheInjectedClockAndSucceedsOnceEmpty) {
    brv::ManualClock clock;
    Group group;
    group.enter();
    // Time moves only after wait() has registered with the clock. Moved earlier, it would pass
    // before the deadline was set, and the wait would never time out.
    std::thread mover([&] {
        while (clock.waiters() == 0) std::this_thread::sleep_for(1ms);
        clock.advance(brv::Clock::Seconds(30));
    });
    EXPECT_FALSE(group.wait(brv::Clock::Seconds(30), clock));
    mover.join();

    std::thread leaver([&] {
        while (clock.waiters() == 0) std::this_thread::sleep_for(1ms);
        group.leave();
    });
    // Nobody advances the clock here, so only the leave() can end this wait.
    EXPECT_TRUE(group.wait(brv::Clock::Seconds(3600), clock));
    leaver.join();
    // With an empty group even a zero time-out succeeds.
    EXPECT_TRUE(group.wait(brv::Clock::Seconds(0), clock));
}

TEST(Group, AnExtraLeaveDoesNotBreakLaterWaits) {
    Group group;
    group.leave();  // unbalanced: reported, count stays at zero
    group.enter();
    group.leave();
    brv::ManualClock clock;
    EXPECT_TRUE(group.wait(brv::Clock::Seconds(0), clock));
}
