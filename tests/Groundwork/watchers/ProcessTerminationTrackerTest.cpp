/*
 * Checks when a termination tracker reports a child's exit and when it must stay silent. Real
 * shell children are killed to produce the exits, while the delay between exit and report runs on
 * a clock the tests move by hand. A test that expects a report therefore pumps the event loop
 * until hasPendingReport() holds, then advances the clock, then reads what the delegate recorded.
 * Silence is checked by pumping the loop for a fixed time and finding the record still empty.
 */
#include "Groundwork/BRVProcessTerminationTracker.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <mutex>

#include "Groundwork/BRVLog.h"
#include "base/Clock.h"
#include "tests/platform/watch/ChildProcess.h"
#include "tests/support/EventLoop.h"

using namespace groundwork;

using brv::test::runEventLoopUntil;
using brv::test::spawnShell;
using namespace std::chrono_literals;

namespace {

struct Report {
    BRVProcessTerminationTracker* tracker;
    int32_t pid;
    bool onMainThread;
};

// Keeps the callbacks in arrival order, with the thread judged at the moment of the call, so a
// test can check count, sender and thread later.
struct RecordingTerminationDelegate : BRVProcessTerminationTrackerDelegate {
    std::vector<Report> reports;
    void processTerminationTracker(BRVProcessTerminationTracker* tracker, int32_t pid) override {
        reports.push_back({tracker, pid, QThread::currentThread() == QCoreApplication::instance()->thread()});
    }
};

class ProcessTerminationTrackerTest : public ::testing::Test {
protected:
    // Some tests have already killed and reaped a child by now, so both calls must tolerate being
    // repeated on the same one. Reaping here keeps the others from staying behind as zombies.
    void TearDown() override {
        for (auto* c : {&a_, &b_}) {
            c->kill();
            c->reap();
        }
    }
    // The condition never holds, so the loop is pumped until the time is up. That gives an
    // unwanted report its chance to show before a test claims there was none.
    void settle(std::chrono::milliseconds d = 200ms) {
        runEventLoopUntil([] { return false; }, d);
    }

    // The report delay runs on this clock; only the process exits are real.
    brv::ManualClock clock_;
    // With exec the shell becomes the sleep itself, so pid is the process that gets killed and no
    // orphaned sleep is left running.
    brv::test::Child a_ = spawnShell("exec sleep 30");
    brv::test::Child b_ = spawnShell("exec sleep 30");
    // Belongs to the fixture and so outlives the trackers, which are locals of the test bodies and
    // are given its address.
    RecordingTerminationDelegate delegate_;
};

TEST_F(ProcessTerminationTrackerTest, ReportsTheRegisteredChildOnlyOnTheMainQueue) {
    BRVProcessTerminationTracker tracker(clock_, 20ms);
    tracker.setDelegate(&delegate_);
    const int32_t pid = a_.pid;
    ASSERT_TRUE(tracker.registerForPid(pid));
    // The exit of the unregistered child comes first and must leave the record empty.
    b_.kill();
    b_.reap();
    settle();
    EXPECT_TRUE(delegate_.reports.empty());

    a_.kill();
    // The exit is noticed at some real moment after the kill. Advancing the clock before that
    // would spend the step before the delay had begun, and the report would then not fall due.
    ASSERT_TRUE(runEventLoopUntil([&] { return tracker.hasPendingReport(); }, 5s));
    clock_.advance(0.02);
    settle();
    ASSERT_EQ(delegate_.reports.size(), 1u);
    EXPECT_EQ(delegate_.reports[0].tracker, &tracker);
    EXPECT_EQ(delegate_.reports[0].pid, pid);
    EXPECT_TRUE(delegate_.reports[0].onMainThread);
}

TEST_F(ProcessTerminationTrackerTest, ReportWaitsOutTheDelay) {
    const auto delay = 300ms;
    BRVProcessTerminationTracker tracker(clock_, delay);
    tracker.setDelegate(&delegate_);
    ASSERT_TRUE(tracker.registerForPid(a_.pid));
    a_.kill();
    ASSERT_TRUE(runEventLoopUntil([&] { return tracker.hasPendingReport(); }, 5s));
    // One millisecond short of the 300 ms delay: 0.299 s must not release the report, and the
    // further 0.001 s must. That second step is checked without another turn of the event loop.
    clock_.advance(0.299);
    settle(20ms);
    EXPECT_TRUE(delegate_.reports.empty());
    clock_.advance(0.001);
    EXPECT_EQ(delegate_.reports.size(), 1u);
    EXPECT_FALSE(tracker.hasPendingReport());
}

TEST_F(ProcessTerminationTrackerTest, DeregisterPreventsTheReport) {
    BRVProcessTerminationTracker tracker(clock_, 20ms);
    tracker.setDelegate(&delegate_);
    ASSERT_TRUE(tracker.registerForPid(a_.pid));
    tracker.deregister();
    EXPECT_FALSE(tracker.isRegistered());
    a_.kill();
    settle();
    EXPECT_TRUE(delegate_.reports.empty());
}

TEST_F(ProcessTerminationTrackerTest, DeregisterWithdrawsAReportWaitingOutItsDelay) {
    BRVProcessTerminationTracker tracker(clock_, 200ms);
    tracker.setDelegate(&delegate_);
    ASSERT_TRUE(tracker.registerForPid(a_.pid));
    a_.kill();
    ASSERT_TRUE(runEventLoopUntil([&] { return tracker.hasPendingReport(); }, 5s));
    // Unlike the test before, the exit has been noticed and its delay is running, so this must
    // cancel a waiting report and not just a watch. The clock then moves 1 s, well past the 200
    // ms.
    tracker.deregister();
    clock_.advance(1);
    settle(20ms);
    EXPECT_TRUE(delegate_.reports.empty());
}

TEST_F(ProcessTerminationTrackerTest, DroppedTrackerIsNeverCalledBack) {
    auto tracker = std::make_unique<BRVProcessTerminationTracker>(clock_, 100ms);
    tracker->setDelegate(&delegate_);
    ASSERT_TRUE(tracker->registerForPid(a_.pid));
    a_.kill();
    ASSERT_TRUE(runEventLoopUntil([&] { return tracker->hasPendingReport(); }, 5s));
    // The delegate is still alive, so a report that outlived its tracker would show up in the
    // record.
    tracker.reset();
    clock_.advance(1);
    settle(20ms);
    EXPECT_TRUE(delegate_.reports.empty());
}

TEST_F(ProcessTerminationTrackerTest, RegisteringAgainFollowsOnlyTheNewProcess) {
    BRVProcessTerminationTracker tracker(clock_, 20ms);
    tracker.setDelegate(&delegate_);
    ASSERT_TRUE(tracker.registerForPid(a_.pid));
    const int32_t second = b_.pid;
    // Registers anew without deregister() in between; the second call alone has to end the watch
    // on a_.
    ASSERT_TRUE(tracker.registerForPid(second));
    a_.kill();
    settle();
    EXPECT_TRUE(delegate_.reports.empty());
    b_.kill();
    ASSERT_TRUE(runEventLoopUntil([&] { return tracker.hasPendingReport(); }, 5s));
    clock_.advance(0.02);
    ASSERT_EQ(delegate_.reports.size(), 1u);
    EXPECT_EQ(delegate_.reports[0].pid, second);
}

TEST_F(ProcessTerminationTrackerTest, ProcessThatIsGoneIsRefusedAndLogged) {
    const int32_t gone = a_.pid;
    a_.kill();
    // A killed child keeps its pid as a zombie until it is reaped, so the pid is gone only after
    // this.
    a_.reap();
    std::vector<std::pair<BRVLogLevel, std::string>> lines;
    std::mutex m;
    int token = BRVAddLogObserver([&](BRVLogLevel level, const std::string& line) {
        std::lock_guard g(m);
        lines.emplace_back(level, line);
    });
    BRVProcessTerminationTracker tracker(clock_, 20ms);
    tracker.setDelegate(&delegate_);
    EXPECT_FALSE(tracker.registerForPid(gone));
    // The observer captures locals by reference, so it is removed before the assertions below,
    // which may return early.
    BRVRemoveLogObserver(token);
    EXPECT_FALSE(tracker.isRegistered());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, BRVLogLevel::Error);
    EXPECT_NE(lines[0].second.find("Unable to track termination of pid " + std::to_string(gone)), std::string::npos)
        << lines[0].second;
    settle();
    EXPECT_TRUE(delegate_.reports.empty());
}

}  // namespace
