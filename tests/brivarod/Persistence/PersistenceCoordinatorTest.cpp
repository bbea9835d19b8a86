#include "brivarod/PersistenceCoordinator.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "dispatch/Dispatch.h"

namespace brivarod {
namespace {

constexpr double kInterval = PersistenceCoordinator::kSaveInterval.count();

struct SaveCounter {
    std::atomic<int> saves{0};
    std::atomic<bool> offMainThread{false};
    std::function<void()> handler() {
        return [this] {
            if (QThread::currentThread() != QCoreApplication::instance()->thread()) offMainThread = true;
            ++saves;
        };
    }
};

class CoordinatorTest : public ::testing::Test {
protected:
    // Moves the clock on in small steps, as the event loop's turns would, and
    // lets posted work run after each.
    void advanceInSteps(double seconds, double step = 0.001) {
        for (double done = 0; done + step / 2 < seconds; done += step) {
            clock.advance(step);
            brv::dispatch::runPendingMainQueueTasks();
        }
    }

    brv::ManualClock clock;
    SaveCounter counter;
};

TEST_F(CoordinatorTest, ABurstOfChangesIsWrittenOnceWithinTheInterval) {
    PersistenceCoordinator coordinator(counter.handler(), clock);
    for (int burst = 1; burst <= 3; ++burst) {
        for (int i = 0; i < 50; ++i) coordinator.save();
        advanceInSteps(kInterval);
        EXPECT_EQ(counter.saves, burst) << "one write per burst, within the interval";
        EXPECT_FALSE(coordinator.needsSave());
        // Quiet until the next burst: no further write.
        advanceInSteps(0.5, 0.01);
        EXPECT_EQ(counter.saves, burst);
    }
    EXPECT_FALSE(counter.offMainThread);
}

TEST_F(CoordinatorTest, ChangesRightAfterAWriteWaitForTheInterval) {
    PersistenceCoordinator coordinator(counter.handler(), clock);
    coordinator.save();
    clock.advance(0);
    ASSERT_EQ(counter.saves, 1) << "a change after a quiet time is written at once";

    // Changes in every turn after that: one write per interval, not per turn.
    const int turnsInAnInterval = static_cast<int>(kInterval / 0.001 + 0.5);
    for (int turn = 0; turn < turnsInAnInterval - 1; ++turn) {
        coordinator.save();
        clock.advance(0.001);
    }
    EXPECT_EQ(counter.saves, 1);
    coordinator.save();
    clock.advance(0.001);
    EXPECT_EQ(counter.saves, 2);
    EXPECT_FALSE(coordinator.needsSave());
    EXPECT_FALSE(coordinator.saveScheduled());
}

TEST_F(CoordinatorTest, AChangeDearToRedoIsWrittenInTheNextTurnEvenWithinTheInterval) {
    PersistenceCoordinator coordinator(counter.handler(), clock);
    coordinator.save();
    clock.advance(0);
    ASSERT_EQ(counter.saves, 1);

    coordinator.save();  // a part moved on: waits for the interval
    clock.advance(0.001);
    EXPECT_EQ(counter.saves, 1);
    coordinator.saveInNextTurn();  // a file completed: brings that save forward
    clock.advance(0);
    EXPECT_EQ(counter.saves, 2);
    EXPECT_FALSE(coordinator.saveScheduled());

    advanceInSteps(kInterval * 2);
    EXPECT_EQ(counter.saves, 2) << "the save it replaced writes nothing more";
    coordinator.saveInNextTurn();
    coordinator.save();  // a later interval save does not delay it
    clock.advance(0);
    EXPECT_EQ(counter.saves, 3);
}

TEST_F(CoordinatorTest, NothingMarkedNothingWritten) {
    PersistenceCoordinator coordinator(counter.handler(), clock);
    advanceInSteps(1, 0.01);
    EXPECT_EQ(counter.saves, 0);
    EXPECT_EQ(clock.activeTimers(), 0);
}

TEST_F(CoordinatorTest, ASaveFromAnotherThreadIsWrittenOnTheMainThread) {
    PersistenceCoordinator coordinator(counter.handler(), clock);
    std::thread worker([&] {
        for (int i = 0; i < 10; ++i) coordinator.save();
    });
    worker.join();
    advanceInSteps(kInterval);
    EXPECT_EQ(counter.saves, 1);
    EXPECT_FALSE(counter.offMainThread);
}

TEST_F(CoordinatorTest, ASaveMadeDuringAWriteIsKeptForTheNextOne) {
    // The write marks the state again from another thread while it runs: that
    // change is newer than what is being written and must not be dropped.
    int saves = 0;
    std::function<void()> markAgain;
    PersistenceCoordinator coordinator(
        [&] {
            if (++saves == 1) markAgain();
        },
        clock);
    markAgain = [&] {
        std::thread worker([&] { coordinator.save(); });
        worker.join();
    };
    coordinator.save();
    advanceInSteps(kInterval * 3);
    EXPECT_EQ(saves, 2);
    EXPECT_FALSE(coordinator.needsSave());
}

TEST_F(CoordinatorTest, FlushNowWritesWhatIsMarkedAtOnceAndNothingTwice) {
    PersistenceCoordinator coordinator(counter.handler(), clock);
    coordinator.flushNow();
    EXPECT_EQ(counter.saves, 0);

    // A change waiting for its scheduled save, as at a stop of the daemon.
    coordinator.save();
    ASSERT_TRUE(coordinator.saveScheduled());
    coordinator.flushNow();
    EXPECT_EQ(counter.saves, 1);
    EXPECT_FALSE(coordinator.needsSave());
    EXPECT_FALSE(coordinator.saveScheduled());
    advanceInSteps(1, 0.01);
    EXPECT_EQ(counter.saves, 1) << "the scheduled save had nothing left to write";
    coordinator.flushNow();
    EXPECT_EQ(counter.saves, 1);
}

TEST_F(CoordinatorTest, AGoneCoordinatorsScheduledSaveDoesNothing) {
    auto coordinator = std::make_unique<PersistenceCoordinator>(counter.handler(), clock);
    coordinator->save();
    coordinator.reset();
    advanceInSteps(1, 0.01);
    EXPECT_EQ(counter.saves, 0);
}

}  // namespace
}  // namespace brivarod
