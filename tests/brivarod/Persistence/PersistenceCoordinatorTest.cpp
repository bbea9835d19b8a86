#include "PersistenceCoordinator.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brivarod {
namespace {

// Runs the main loop for one turn per action: each action is posted, runs,
// then the loop goes idle (where the coordinator saves) before the next one
// is posted. The loop ends at the idle point after the last action.
void runTurns(const std::vector<std::function<void()>>& actions) {
    QEventLoop loop;
    std::size_t next = 0;
    bool waitingForAction = false;
    auto onIdle = [&] {
        // The loop may go idle before a posted action has run.
        if (waitingForAction) return;
        if (next == actions.size()) {
            loop.quit();
            return;
        }
        waitingForAction = true;
        QMetaObject::invokeMethod(
            &loop,
            [&, action = actions[next++]] {
                action();
                waitingForAction = false;
            },
            Qt::QueuedConnection);
    };
    auto* dispatcher = QAbstractEventDispatcher::instance(QThread::currentThread());
    // Connected after the coordinator's hook, so it runs after the save.
    auto probe =
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, &loop, onIdle, Qt::DirectConnection);
    // Safety net only: a broken hook would otherwise hang the test.
    QTimer::singleShot(10000, &loop, [&] {
        ADD_FAILURE() << "the loop never went idle";
        loop.quit();
    });
    loop.exec();
    QObject::disconnect(probe);
}

struct Counter {
    std::atomic<int> saves{0};
    std::atomic<bool> offMainThread{false};
    std::function<void()> handler() {
        return [this] {
            if (QThread::currentThread() != QCoreApplication::instance()->thread()) offMainThread = true;
            ++saves;
        };
    }
};

TEST(PersistenceCoordinator, ManySavesInOneTurnWriteOnce) {
    Counter counter;
    PersistenceCoordinator coordinator(counter.handler());
    coordinator.attachToMainLoop();
    auto tenSaves = [&] {
        for (int i = 0; i < 10; ++i) coordinator.save();
    };
    runTurns({tenSaves, [] {}, tenSaves, [] {}});
    EXPECT_EQ(counter.saves, 2) << "one write per turn that marked something";
    EXPECT_FALSE(coordinator.needsSave());
    EXPECT_FALSE(counter.offMainThread);
}

TEST(PersistenceCoordinator, NothingMarkedNothingWritten) {
    Counter counter;
    PersistenceCoordinator coordinator(counter.handler());
    coordinator.attachToMainLoop();
    runTurns({[] {}, [] {}, [] {}});
    EXPECT_EQ(counter.saves, 0);
}

TEST(PersistenceCoordinator, ASaveFromAnotherThreadIsWrittenOnTheMainThread) {
    Counter counter;
    PersistenceCoordinator coordinator(counter.handler());
    coordinator.attachToMainLoop();
    runTurns({[&] {
        std::thread worker([&] { coordinator.save(); });
        worker.join();
    }});
    EXPECT_EQ(counter.saves, 1);
    EXPECT_FALSE(counter.offMainThread);
}

TEST(PersistenceCoordinator, ASaveMadeDuringAWriteIsKeptForTheNextTurn) {
    // The write marks the state again from another thread while it runs: that
    // change is newer than what is being written and must not be dropped.
    int saves = 0;
    PersistenceCoordinator* self = nullptr;
    PersistenceCoordinator coordinator([&] {
        if (++saves == 1) {
            std::thread worker([&] { self->save(); });
            worker.join();
        }
    });
    self = &coordinator;
    coordinator.attachToMainLoop();
    runTurns({[&] { coordinator.save(); }, [] {}});
    EXPECT_EQ(saves, 2);
    EXPECT_FALSE(coordinator.needsSave());
}

TEST(PersistenceCoordinator, FlushNowSavesOnlyWhatIsMarked) {
    Counter counter;
    PersistenceCoordinator coordinator(counter.handler());
    coordinator.flushNow();
    EXPECT_EQ(counter.saves, 0);
    coordinator.save();
    EXPECT_TRUE(coordinator.needsSave());
    coordinator.flushNow();
    EXPECT_EQ(counter.saves, 1);
    EXPECT_FALSE(coordinator.needsSave());
    coordinator.flushNow();
    EXPECT_EQ(counter.saves, 1);
}

TEST(PersistenceCoordinator, AGoneCoordinatorLeavesTheLoopAlone) {
    Counter counter;
    {
        PersistenceCoordinator coordinator(counter.handler());
        coordinator.attachToMainLoop();
        coordinator.save();
    }
    runTurns({[] {}, [] {}});
    EXPECT_EQ(counter.saves, 0);
}

}  // namespace
}  // namespace brivarod
