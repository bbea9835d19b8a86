#include "base/Clock.h"

#include <gtest/gtest.h>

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
