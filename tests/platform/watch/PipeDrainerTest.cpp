/*
 * Runs drainPipes() on the outputs of real shell children and on bare pipes, and checks that both
 * streams are read to their end, byte for byte, without a stall. drainChild() spawns the child,
 * drains on a second thread, and only then reaps the child and closes the pipes. Tests that use it
 * assert finished first, because after a kill the output and the status say nothing about the
 * script.
 */
#include "watch/PipeDrainer.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/platform/watch/ChildProcess.h"

using brv::test::spawnShell;
using namespace std::chrono_literals;

namespace {

// status is the raw wait status, to be read with WIFEXITED and WEXITSTATUS. If the spawn fails,
// finished stays false, so the caller's assertion stops the test.
struct ChildRun {
    brv::watch::DrainedOutput output;
    int status = -1;
    bool finished = false;
};

// Drains the child's pipes on another thread; a drainer that stalls is
// caught by killing the child after a generous limit, so the test fails
// instead of hanging.
ChildRun drainChild(const std::string& script, const brv::watch::DrainOptions& options = {}) {
    ChildRun run;
    brv::test::Child child = spawnShell(script, true);
    // EXPECT_GT and a plain return, since the ASSERT macros work only in functions returning void.
    EXPECT_GT(child.pid, 0);
    if (child.pid <= 0) return run;
    // The lambda borrows child and options by reference, which holds because get() is called
    // before this function returns.
    auto future =
        std::async(std::launch::async, [&] { return brv::watch::drainPipes(child.outFd, child.errFd, options); });
    run.finished = future.wait_for(30s) == std::future_status::ready;
    // get() blocks until the drainer returns, so a stalled run has to be broken up first.
    if (!run.finished) child.kill();
    run.output = future.get();
    // Reaped only after draining: a child blocked on a full pipe never exits, and waiting for it
    // earlier would hang.
    run.status = child.reap();
    child.closePipes();
    return run;
}

std::string repeated(char c, size_t n) { return std::string(n, c); }

TEST(PipeDrainer, ChildWritingMoreThanAPipeHoldsToBothOutputsRunsToItsEnd) {
    // 64 KiB is the default pipe buffer; a drainer that reads one pipe to its
    // end before the other stalls the child in one of these orders.
    constexpr size_t kSize = 1 << 20;
    // The byte counts must equal kSize: 1 << 20 is 1048576, sixteen times the 64 KiB buffer.
    const std::string out = "head -c 1048576 /dev/zero | tr '\\0' o";
    const std::string err = "head -c 1048576 /dev/zero | tr '\\0' e >&2";
    // The error stream first, the output first, then both at once; wait keeps the shell alive
    // until the background half has ended.
    for (const std::string& script : {err + "; " + out, out + "; " + err, "(" + out + ") & " + err + "; wait"}) {
        ChildRun run = drainChild(script);
        ASSERT_TRUE(run.finished) << script;
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << script;
        EXPECT_EQ(run.output.out.size(), kSize) << script;
        EXPECT_EQ(run.output.err.size(), kSize) << script;
        EXPECT_EQ(run.output.out, repeated('o', kSize)) << script;
        EXPECT_EQ(run.output.err, repeated('e', kSize)) << script;
        EXPECT_FALSE(run.output.error) << script;
    }
}

TEST(PipeDrainer, SilentChildGivesTwoEmptyOutputs) {
    ChildRun run = drainChild("exit 3");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(WEXITSTATUS(run.status), 3);
    EXPECT_EQ(run.output.out, "");
    EXPECT_EQ(run.output.err, "");
    EXPECT_FALSE(run.output.outTruncated || run.output.errTruncated);
    EXPECT_FALSE(run.output.error);
}

TEST(PipeDrainer, KeepsBytesExactlyIncludingNul) {
    ChildRun run = drainChild("printf 'a\\000b\\n'; printf 'err\\377' >&2");
    ASSERT_TRUE(run.finished);
    // The length is given because a string built from the bare literal would end at the NUL after
    // one byte.
    EXPECT_EQ(run.output.out, std::string("a\0b\n", 4));
    EXPECT_EQ(run.output.err, "err\xff");
}

TEST(PipeDrainer, OutputBeyondTheCapIsDrainedButNotKept) {
    brv::watch::DrainOptions options;
    // The cap counts for each stream by itself. 200000 bytes do not fit into the pipe buffer, so a
    // drainer that stopped reading after 1000 would block the child, while the 6 bytes of the
    // other stream stay whole.
    options.maxBytesPerStream = 1000;
    ChildRun run = drainChild("head -c 200000 /dev/zero | tr '\\0' o; echo short >&2", options);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << "the child must not be stopped by the cap";
    EXPECT_EQ(run.output.out, repeated('o', 1000));
    EXPECT_TRUE(run.output.outTruncated);
    EXPECT_EQ(run.output.err, "short\n");
    EXPECT_FALSE(run.output.errTruncated);
}

TEST(PipeDrainer, ShortPollStepsStillWaitForTheEnd) {
    brv::watch::DrainOptions options;
    // The child is silent for 50 ms, many times this step, so a step without data must not be
    // taken for the end of the stream.
    options.pollStep = 1ms;
    ChildRun run = drainChild("sleep 0.05; echo late", options);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.output.out, "late\n");
}

TEST(PipeDrainer, MissingOrSharedDescriptors) {
    // -1 stands for a stream that is not there: it gives empty output and no error.
    auto none = brv::watch::drainPipes(-1, -1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "");
    EXPECT_FALSE(none.error);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Four bytes fit into the pipe, so the write needs no reader yet. Closing the write end
    // afterwards lets the drainer see the end of the data.
    ASSERT_EQ(::write(fds[1], "both", 4), 4);
    ::close(fds[1]);
    auto shared = brv::watch::drainPipes(fds[0], fds[0]);
    ::close(fds[0]);
    // One descriptor passed for both streams is read once, and its bytes go to out alone.
    EXPECT_EQ(shared.out, "both");
    EXPECT_EQ(shared.err, "");
}

TEST(PipeDrainer, ClosedDescriptorIsAnErrorNotAHang) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    // Nothing may open a descriptor between the closing and this call, or the number could refer
    // to a live file again.
    auto result = brv::watch::drainPipes(fds[0], -1);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code(), EBADF);
}

}  // namespace
