/*
 * Watches real sleeping children and checks that an exit is reported once, for the right process,
 * and not after a cancel or a replaced watch. The fixture's handler appends the reported pid to
 * reports_; a test ends a child, spins the event loop and compares the list. Killing and reaping
 * are separate steps, because between them the child is a zombie whose pid is still taken, and
 * some tests depend on that state.
 */
#include "watch/ProcessExitWatcher.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/platform/watch/ChildProcess.h"
#include "tests/support/EventLoop.h"

using brv::test::runEventLoopUntil;
using brv::test::spawnShell;
using namespace std::chrono_literals;

namespace {

class ProcessExitWatcherTest : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so no sleeping child is left behind. Many tests have
    // already ended one or both children, so kill() and reap() must tolerate a second call.
    void TearDown() override {
        for (auto* c : {&a_, &b_}) {
            c->kill();
            c->reap();
        }
    }
    bool watch(pid_t pid, brv::Error* error = nullptr) {
        return watcher_.watch(
            pid, [this](pid_t p) { reports_.push_back(p); }, error);
    }
    void settle() {
        // Fixed pause with a predicate that is never true, used to show that no report arrives.
        runEventLoopUntil([] { return false; }, 200ms);
    }

    // exec replaces the shell with sleep, so the signal reaches the sleeping process itself and
    // does not leave it running under a dead shell.
    brv::test::Child a_ = spawnShell("exec sleep 30");
    brv::test::Child b_ = spawnShell("exec sleep 30");
    brv::watch::ProcessExitWatcher watcher_;
    std::vector<pid_t> reports_;
};

TEST_F(ProcessExitWatcherTest, ReportsTheExitOfTheWatchedProcessOnlyOnce) {
    ASSERT_GT(a_.pid, 0);
    ASSERT_GT(b_.pid, 0);
    const pid_t watched = a_.pid;
    ASSERT_TRUE(watch(watched));
    EXPECT_TRUE(watcher_.isWatching());

    b_.kill();
    b_.reap();
    settle();
    EXPECT_TRUE(reports_.empty()) << "another process's exit was reported";

    a_.kill(SIGTERM);
    // The report is awaited before the child is reaped, so it must come from the exit itself and
    // not from the reaping.
    ASSERT_TRUE(runEventLoopUntil([&] { return !reports_.empty(); }, 5s));
    a_.reap();
    settle();
    EXPECT_EQ(reports_, std::vector<pid_t>{watched});
    EXPECT_FALSE(watcher_.isWatching());
}

TEST_F(ProcessExitWatcherTest, CancelPreventsTheReport) {
    ASSERT_TRUE(watch(a_.pid));
    watcher_.cancel();
    a_.kill();
    a_.reap();
    settle();
    EXPECT_TRUE(reports_.empty());
    EXPECT_FALSE(watcher_.isWatching());
}

TEST_F(ProcessExitWatcherTest, AnExitedButUnreapedChildIsReportedAtOnce) {
    const pid_t pid = a_.pid;
    a_.kill();
    // Wait for the zombie without reaping it.
    siginfo_t info{};
    // WNOWAIT leaves the zombie in place, so its pid still exists for watch(). If it were reaped
    // here, watch() would fail with ESRCH.
    ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
    ASSERT_TRUE(watch(pid));
    ASSERT_TRUE(runEventLoopUntil([&] { return !reports_.empty(); }, 5s));
    EXPECT_EQ(reports_, std::vector<pid_t>{pid});
}

TEST_F(ProcessExitWatcherTest, RefusesProcessesThatDoNotExist) {
    const pid_t gone = a_.pid;
    a_.kill();
    a_.reap();
    struct Case {
        pid_t pid;
        // Reaping frees the pid, which gives ESRCH. 0 and -1 name no single process and are
        // refused as invalid arguments.
        int errnum;
    } cases[] = {{gone, ESRCH}, {0, EINVAL}, {-1, EINVAL}};
    for (const auto& c : cases) {
        brv::Error error;
        EXPECT_FALSE(watch(c.pid, &error)) << c.pid;
        EXPECT_EQ(error.code(), c.errnum) << c.pid;
        EXPECT_FALSE(watcher_.isWatching());
    }
    settle();
    EXPECT_TRUE(reports_.empty());
}

TEST_F(ProcessExitWatcherTest, WatchingAgainReplacesTheFirstWatch) {
    ASSERT_TRUE(watch(a_.pid));
    const pid_t second = b_.pid;
    ASSERT_TRUE(watch(second));
    // This exit belongs to the watch that was replaced and must stay silent.
    a_.kill();
    a_.reap();
    settle();
    EXPECT_TRUE(reports_.empty());
    b_.kill();
    ASSERT_TRUE(runEventLoopUntil([&] { return !reports_.empty(); }, 5s));
    EXPECT_EQ(reports_, std::vector<pid_t>{second});
}

TEST_F(ProcessExitWatcherTest, HandlerMayStartANewWatch) {
    const pid_t first = a_.pid, second = b_.pid;
    // Calls watcher_ directly, because the handler itself has to start the next watch. The first
    // watch must be finished with before the handler runs, or its cleanup would take the new one
    // down; the second report proves that it does not.
    ASSERT_TRUE(watcher_.watch(first, [&](pid_t p) {
        reports_.push_back(p);
        watch(second);
    }));
    a_.kill();
    ASSERT_TRUE(runEventLoopUntil([&] { return reports_.size() == 1; }, 5s));
    b_.kill();
    ASSERT_TRUE(runEventLoopUntil([&] { return reports_.size() == 2; }, 5s));
    EXPECT_EQ(reports_, (std::vector<pid_t>{first, second}));
}

}  // namespace
