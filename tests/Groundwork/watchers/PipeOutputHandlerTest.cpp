#include "Groundwork/BRVPipeOutputHandler.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/platform/watch/ChildProcess.h"

using namespace groundwork;

using brv::test::spawnShell;
using namespace std::chrono_literals;

namespace {

struct Outcome {
    std::optional<std::string> out, err;
    int status = -1;
    bool finished = false;
};

// Runs the handler beside a watchdog that kills a child whose pipes the
// handler fails to drain, so that such a fault fails the test instead of
// hanging it.
Outcome runChild(const std::string& script) {
    Outcome outcome;
    brv::test::Child child = spawnShell(script, true);
    EXPECT_GT(child.pid, 0);
    if (child.pid <= 0) return outcome;
    BRVPipeOutputHandler handler(child.outFd, child.errFd);
    EXPECT_FALSE(handler.outData());
    EXPECT_FALSE(handler.errorData());
    auto done = std::async(std::launch::async, [&] { handler.readUntilCompletion(); });
    outcome.finished = done.wait_for(30s) == std::future_status::ready;
    if (!outcome.finished) child.kill();
    done.get();
    outcome.status = child.reap();
    child.closePipes();
    outcome.out = handler.outData();
    outcome.err = handler.errorData();
    return outcome;
}

TEST(PipeOutputHandler, ChattyChildRunsToItsEndAndBothBuffersAreComplete) {
    // Each stream is several times a pipe's 64 KiB buffer and standard error
    // is written first, so a handler reading standard output to its end
    // first would leave the child stuck.
    const std::string script =
        "head -c 300000 /dev/zero | tr '\\0' E >&2; head -c 200000 /dev/zero | tr '\\0' O; echo end";
    Outcome outcome = runChild(script);
    ASSERT_TRUE(outcome.finished);
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0);
    ASSERT_TRUE(outcome.out && outcome.err);
    EXPECT_EQ(*outcome.out, std::string(200000, 'O') + "end\n");
    EXPECT_EQ(*outcome.err, std::string(300000, 'E'));
}

TEST(PipeOutputHandler, SilentChildGivesTwoEmptyButPresentBuffers) {
    Outcome outcome = runChild("true");
    ASSERT_TRUE(outcome.finished);
    ASSERT_TRUE(outcome.out.has_value());
    ASSERT_TRUE(outcome.err.has_value());
    EXPECT_EQ(*outcome.out, "");
    EXPECT_EQ(*outcome.err, "");
}

TEST(PipeOutputHandler, WaitsForAGrandchildThatKeepsThePipesOpen) {
    // The shell exits at once, but its background child inherits both pipes;
    // the output is complete only when that one is done too.
    Outcome outcome = runChild("(sleep 0.1; echo late; echo later >&2) & exit 0");
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.out.value_or("?"), "late\n");
    EXPECT_EQ(outcome.err.value_or("?"), "later\n");
}

}  // namespace
