/*
 * Changes real files in a temporary directory and runs the event loop until the helper reports the
 * changed directories to a recording delegate. The helper gathers changes over a latency window
 * and reports directories, not single files. Most tests therefore wait for a first report and then
 * settle for several windows, so that a surplus report would show up in the count. The delegate is
 * set before watching starts.
 */
#include "Groundwork/BRVFileEventsHelper.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "Groundwork/BRVLog.h"
#include "tests/support/EventLoop.h"

using namespace groundwork;

using brv::test::runEventLoopUntil;
using namespace std::chrono_literals;

namespace {

// Short, to keep the tests quick; settle() waits six of these windows, 300 ms.
constexpr auto kLatency = std::chrono::milliseconds(50);

// The temporary stream closes at the end of the statement, so the file is written by the time this
// returns.
void touch(const std::string& path) { std::ofstream(path) << "1234"; }

struct RecordingEventsDelegate : BRVFileEventsHelperDelegate {
    std::vector<std::pair<BRVFileEventsHelper*, std::string>> calls;
    std::function<void()> onCall;
    void fileEventsHelper(BRVFileEventsHelper* helper, const std::string& path) override {
        // Recorded before onCall runs, so the call counts even when onCall stops or destroys the
        // helper. The pointer is only stored, never followed.
        calls.emplace_back(helper, path);
        // Calling an empty std::function would throw, and most tests leave it unset.
        if (onCall) onCall();
    }
};

class FileEventsHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        dir_ = tmp_.path().toStdString();
        helper_.setDelegate(&delegate_);
    }
    void settle() {
        // The condition never holds, so the loop runs for the whole time.
        runEventLoopUntil([] { return false; }, kLatency * 6);
    }

    QTemporaryDir tmp_;
    std::string dir_;
    RecordingEventsDelegate delegate_;
    // Declared last so that it is destroyed first, while the delegate and the directory still
    // exist.
    BRVFileEventsHelper helper_{kLatency};
};

TEST_F(FileEventsHelperTest, ReportsTheWatchedDirectoryOnceForABurstOfChanges) {
    ASSERT_TRUE(helper_.startWatchingDirectory(dir_));
    EXPECT_EQ(helper_.path(), dir_);
    touch(dir_ + "/Liftwell.port");
    touch(dir_ + "/Liftwell.pid");
    // Two creations and a removal in the same directory must still come out as one report.
    std::remove((dir_ + "/Liftwell.port").c_str());
    ASSERT_TRUE(runEventLoopUntil([&] { return !delegate_.calls.empty(); }, 5s));
    settle();
    ASSERT_EQ(delegate_.calls.size(), 1u);
    EXPECT_EQ(delegate_.calls[0].first, &helper_);
    EXPECT_EQ(delegate_.calls[0].second, dir_);
}

TEST_F(FileEventsHelperTest, ReportsEachChangedDirectoryOfABatchInOrder) {
    // Made before watching starts, so that its creation is not one of the reported changes.
    std::filesystem::create_directory(dir_ + "/sub");
    ASSERT_TRUE(helper_.startWatchingDirectory(dir_));
    touch(dir_ + "/sub/a");
    touch(dir_ + "/b");
    ASSERT_TRUE(runEventLoopUntil([&] { return delegate_.calls.size() >= 2; }, 5s));
    settle();
    ASSERT_EQ(delegate_.calls.size(), 2u);
    // The order is that of the changes, not of the tree: the subdirectory was touched first and
    // comes before its parent.
    EXPECT_EQ(delegate_.calls[0].second, dir_ + "/sub");
    EXPECT_EQ(delegate_.calls[1].second, dir_);
}

TEST_F(FileEventsHelperTest, StopWatchingEndsReports) {
    ASSERT_TRUE(helper_.startWatchingDirectory(dir_));
    touch(dir_ + "/first");
    // Gives the helper a chance to take in the first change while its window is still open, so
    // stopping has to discard a change already gathered.
    brv::test::processEvents();
    helper_.stopWatching();
    EXPECT_FALSE(helper_.isWatching());
    EXPECT_EQ(helper_.path(), "");
    touch(dir_ + "/second");
    settle();
    EXPECT_TRUE(delegate_.calls.empty());
}

TEST_F(FileEventsHelperTest, DelegateThatStopsWatchingEndsTheBatch) {
    std::filesystem::create_directory(dir_ + "/sub");
    ASSERT_TRUE(helper_.startWatchingDirectory(dir_));
    // Stops from inside the first report; the batch holds two directories, and the second must not
    // be delivered.
    delegate_.onCall = [&] { helper_.stopWatching(); };
    touch(dir_ + "/a");
    touch(dir_ + "/sub/b");
    ASSERT_TRUE(runEventLoopUntil([&] { return !delegate_.calls.empty(); }, 5s));
    settle();
    EXPECT_EQ(delegate_.calls.size(), 1u);
}

TEST_F(FileEventsHelperTest, DelegateMayDropTheHelper) {
    // A helper of its own, since the fixture's is a plain member and cannot be destroyed from the
    // callback.
    auto helper = std::make_unique<BRVFileEventsHelper>(kLatency);
    helper->setDelegate(&delegate_);
    std::filesystem::create_directory(dir_ + "/sub");
    ASSERT_TRUE(helper->startWatchingDirectory(dir_));
    // Destroys the helper while it is still delivering, so it must not use its own members once
    // the delegate returns.
    delegate_.onCall = [&] { helper.reset(); };
    touch(dir_ + "/a");
    touch(dir_ + "/sub/b");
    ASSERT_TRUE(runEventLoopUntil([&] { return !delegate_.calls.empty(); }, 5s));
    settle();
    EXPECT_EQ(delegate_.calls.size(), 1u);
    EXPECT_EQ(helper, nullptr);
}

TEST_F(FileEventsHelperTest, MissingDirectoryIsRefusedAndLogged) {
    std::vector<std::string> lines;
    std::mutex m;
    int token = BRVAddLogObserver([&](BRVLogLevel, const std::string& line) {
        // Log lines can come from any thread, hence the lock.
        std::lock_guard g(m);
        lines.push_back(line);
    });
    const std::string missing = dir_ + "/missing";
    EXPECT_FALSE(helper_.startWatchingDirectory(missing));
    // Removed before the assertions, as a failing ASSERT returns early and the observer refers to
    // locals of this test.
    BRVRemoveLogObserver(token);
    EXPECT_FALSE(helper_.isWatching());
    EXPECT_EQ(helper_.path(), "");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Unable to watch directory " + missing), std::string::npos) << lines[0];
}

TEST(FileEventsHelperDefaults, LatencyIsFiveSeconds) {
    // A short wait shows that the default window is not a short one.
    BRVFileEventsHelper helper;
    QTemporaryDir tmp;
    RecordingEventsDelegate delegate;
    helper.setDelegate(&delegate);
    ASSERT_TRUE(helper.startWatchingDirectory(tmp.path().toStdString()));
    touch(tmp.path().toStdString() + "/f");
    // Six times the short window used above, so a helper with that latency would have reported by
    // now.
    runEventLoopUntil([] { return false; }, 300ms);
    EXPECT_TRUE(delegate.calls.empty()) << "a change was handed over well before the 5 s window closed";
}

}  // namespace
