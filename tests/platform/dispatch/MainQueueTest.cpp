/*
 * Checks that tasks given to the main queue run on the application's thread, in order, however
 * they were posted. Background threads post, and the test's own thread runs the event loop until
 * the effect shows. That thread must not block on a worker that is itself waiting for the loop.
 */
#include "dispatch/Dispatch.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/EventLoop.h"

using namespace brv::dispatch;
using namespace std::chrono_literals;

namespace {
bool onMainThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }
}  // namespace

TEST(MainQueue, RunsTasksFromOtherThreadsOnTheMainThreadInOrder) {
    // Needs no lock: the tasks add to it on the main thread, which also reads it.
    std::vector<int> seen;
    std::atomic<bool> allOnMain{true};
    std::thread poster([&] {
        EXPECT_FALSE(mainQueue().isCurrent());
        for (int i = 0; i < 200; ++i) {
            mainQueue().async([&, i] {
                if (!onMainThread()) allOnMain = false;
                seen.push_back(i);
            });
        }
    });
    // All 200 tasks are waiting before the loop first runs, since this thread is blocked until the
    // poster ends.
    poster.join();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return seen.size() == 200; }));
    EXPECT_TRUE(allOnMain);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_TRUE(mainQueue().isCurrent());
}

// Posts from other threads race the loop taking the waiting tasks; none may be
// left waiting without a wake-up.
TEST(MainQueue, NoTaskIsLeftWaitingWhilePostsRaceTheLoop) {
    constexpr int kPerThread = 20000;
    int ran = 0;  // main thread only
    std::vector<std::thread> posters;
    for (int t = 0; t < 2; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) mainQueue().async([&] { ++ran; });
        });
    }
    // The loop runs before the joins, so that it takes tasks while both threads are still posting.
    // A lost wake-up shows as a count short of 40000 after 20 seconds.
    const bool allRan = brv::test::runEventLoopUntil([&] { return ran == 2 * kPerThread; }, 20s);
    // Joined before the result is checked, because destroying a joinable thread ends the program.
    for (auto& poster : posters) poster.join();
    EXPECT_TRUE(allRan) << ran << " of " << 2 * kPerThread << " tasks ran";
}

TEST(MainQueue, SyncFromABackgroundThreadWaitsForTheEventLoop) {
    std::atomic<bool> returned{false};
    bool ranOnMain = false;
    std::thread worker([&] {
        mainQueue().sync([&] { ranOnMain = onMainThread(); });
        returned = true;
    });
    // The loop has to run before the join: joining first would leave this thread waiting for the
    // worker and the worker for this thread.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_TRUE(ranOnMain);
}

// No event loop runs here, so a sync() that queued its task would wait for ever.
TEST(MainQueue, SyncOnTheMainThreadRunsInline) {
    bool ran = false;
    mainQueue().sync([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(MainQueue, AsyncAfterFromABackgroundThreadFiresOnTheMainThread) {
    std::atomic<int> state{0};  // 0 waiting, 1 on main, 2 elsewhere
    // The thread has ended before the loop runs the task, so the delayed task must not depend on
    // the thread that asked for it.
    std::thread([&] {
        asyncAfter(brv::Clock::system(), brv::Clock::Seconds(0.02), mainQueue(),
                   [&] { state = onMainThread() ? 1 : 2; });
    }).join();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return state.load() != 0; }));
    EXPECT_EQ(state.load(), 1);
}

TEST(GlobalAsync, RunsOffTheMainThread) {
    // 0 waiting, 1 off the main thread, 2 on it.
    std::atomic<int> state{0};
    globalAsync([&] { state = onMainThread() ? 2 : 1; });
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return state.load() != 0; }));
    EXPECT_EQ(state.load(), 1);
}
