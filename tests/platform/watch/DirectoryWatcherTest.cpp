/*
 * Runs a DirectoryWatcher on real temporary directories and checks which folders it reports, how
 * changes are grouped into batches, and how it starts, stops and restarts. The fixture's handler
 * appends each batch to batches_, and the reports arrive while the event loop runs, so a test
 * changes the file system first and then spins the loop until enough batches are there. Where a
 * test needs folders made or moved after start(), it lets their batch arrive and clears batches_,
 * so that index 0 is the batch it is about.
 */
#include "watch/DirectoryWatcher.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

#include "tests/support/EventLoop.h"

namespace fs = std::filesystem;
using brv::test::runEventLoopUntil;
using namespace std::chrono_literals;

namespace {

// Sets the cost of settle() too, which waits 6 * 50 = 300 ms; a longer window slows down each test
// that has to prove silence.
constexpr auto kLatency = std::chrono::milliseconds(50);

// The stream is a temporary that closes at the end of the statement, so the write is complete
// before the next step. Opening truncates, so touching an existing path rewrites its contents.
void touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }

class DirectoryWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes the framework skip the test body, which would otherwise run
        // on an unusable path.
        ASSERT_TRUE(tmp_.isValid());
        root_ = fs::path(tmp_.path().toStdString());
    }

    bool start(const std::string& directory) {
        return watcher_.start(directory, [this](const std::vector<std::string>& batch) { batches_.push_back(batch); });
    }
    // Returns as soon as n or more batches are there, so it proves a minimum only. A test that
    // needs an exact count calls settle() afterwards and checks the size.
    bool waitForBatches(size_t n) {
        return runEventLoopUntil([&] { return batches_.size() >= n; }, 5s);
    }
    // Lets several latency windows pass, to show that nothing (more) arrives.
    void settle() {
        // The predicate is never true, so the loop runs for the whole time span.
        runEventLoopUntil([] { return false; }, kLatency * 6);
    }

    // Declared before watcher_, and therefore destroyed after it: the watcher is gone by the time
    // the temporary directory is deleted.
    QTemporaryDir tmp_;
    fs::path root_;
    brv::watch::DirectoryWatcher watcher_{kLatency};
    std::vector<std::vector<std::string>> batches_;
};

TEST_F(DirectoryWatcherTest, ReportsTheDirectoryInWhichAFileWasCreated) {
    ASSERT_TRUE(start(root_.string()));
    touch(root_ / "port");
    ASSERT_TRUE(waitForBatches(1));
    // The batch names the folder that changed, not the file port inside it.
    EXPECT_EQ(batches_[0], std::vector<std::string>{root_.string()});
}

TEST_F(DirectoryWatcherTest, ChangesWithinTheLatencyArriveAsOneBatch) {
    ASSERT_TRUE(start(root_.string()));
    fs::create_directory(root_ / "sub");
    settle();  // the new folder's own batch
    batches_.clear();

    // Five changes in two directories: four in the root and one in sub. The last goes back to the
    // root, so a list that kept repeats, or one ordered by the latest change, would not match.
    touch(root_ / "port");
    touch(root_ / "pid");
    fs::remove(root_ / "port");
    touch(root_ / "sub" / "inner");
    touch(root_ / "pid", "again");
    ASSERT_TRUE(waitForBatches(1));
    // The wait above ends with the first batch; a change that slipped into a second one shows only
    // after this pause.
    settle();
    ASSERT_EQ(batches_.size(), 1u);
    // Each directory once, in the order of its first change.
    EXPECT_EQ(batches_[0], (std::vector<std::string>{root_.string(), (root_ / "sub").string()}));
}

TEST_F(DirectoryWatcherTest, SeesOnlyChangesFromStartOn) {
    touch(root_ / "before");
    ASSERT_TRUE(start(root_.string()));
    settle();
    EXPECT_TRUE(batches_.empty());
}

TEST_F(DirectoryWatcherTest, WatchesSubdirectoriesMadeAfterStart) {
    ASSERT_TRUE(start(root_.string()));
    // Both folders exist before the loop is run again, so b may already be there when the watcher
    // learns of a. The touch inside b then shows that b was picked up as well.
    fs::create_directories(root_ / "a" / "b");
    ASSERT_TRUE(waitForBatches(1));
    settle();
    batches_.clear();

    touch(root_ / "a" / "b" / "file");
    ASSERT_TRUE(waitForBatches(1));
    EXPECT_EQ(batches_[0], std::vector<std::string>{(root_ / "a" / "b").string()});
}

TEST_F(DirectoryWatcherTest, FollowsARenamedSubdirectory) {
    fs::create_directory(root_ / "old");
    ASSERT_TRUE(start(root_.string()));
    fs::rename(root_ / "old", root_ / "new");
    ASSERT_TRUE(waitForBatches(1));
    settle();
    batches_.clear();

    // A watcher that kept the path it first saw would report this change under old.
    touch(root_ / "new" / "file");
    ASSERT_TRUE(waitForBatches(1));
    EXPECT_EQ(batches_[0], std::vector<std::string>{(root_ / "new").string()});
}

TEST_F(DirectoryWatcherTest, AFolderMovedInIsReportedWithItsContentsAndWatched) {
    // Made beside the watched directory (same file system), then moved in whole.
    const fs::path outside = root_ / ".." / (root_.filename().string() + "-outside");
    // Clears what an aborted run may have left, which would get in the way of the setup; a missing
    // path is no error for remove_all().
    fs::remove_all(outside);
    fs::create_directories(outside / "inner");
    touch(outside / "inner" / "file");
    fs::create_directory(root_ / "watched");
    ASSERT_TRUE(start((root_ / "watched").string()));

    fs::rename(outside, root_ / "watched" / "moved");
    ASSERT_TRUE(waitForBatches(1));
    const fs::path watched = root_ / "watched";
    // inner was made before the move, so no creation in the watched tree announces it. It is
    // listed because the moved folder is walked, parents before children.
    EXPECT_EQ(batches_[0], (std::vector<std::string>{watched.string(), (watched / "moved").string(),
                                                     (watched / "moved" / "inner").string()}));
    settle();
    batches_.clear();

    touch(watched / "moved" / "inner" / "later");
    ASSERT_TRUE(waitForBatches(1));
    EXPECT_EQ(batches_[0], std::vector<std::string>{(watched / "moved" / "inner").string()});
}

TEST_F(DirectoryWatcherTest, ReportsTheRootWithoutTrailingSlash) {
    ASSERT_TRUE(start(root_.string() + "//"));
    // Both slashes are trimmed, and the trimmed form is also what the batches carry.
    EXPECT_EQ(watcher_.directory(), root_.string());
    touch(root_ / "f");
    ASSERT_TRUE(waitForBatches(1));
    EXPECT_EQ(batches_[0], std::vector<std::string>{root_.string()});
}

TEST_F(DirectoryWatcherTest, StopDropsPendingChangesAndEndsReports) {
    ASSERT_TRUE(start(root_.string()));
    touch(root_ / "one");
    brv::test::processEvents();  // the change is read and its window opened
    // Comes before the 50 ms window has run out, so the change to one is still pending. The second
    // touch checks that new changes are not picked up either.
    watcher_.stop();
    EXPECT_FALSE(watcher_.isWatching());
    touch(root_ / "two");
    settle();
    EXPECT_TRUE(batches_.empty());
    EXPECT_EQ(watcher_.directory(), "");
}

TEST_F(DirectoryWatcherTest, RestartWatchesTheNewDirectoryOnly) {
    QTemporaryDir other;
    const fs::path second(other.path().toStdString());
    ASSERT_TRUE(start(root_.string()));
    // Started again without stop(): the second call has to drop the watch on the first directory
    // by itself.
    ASSERT_TRUE(start(second.string()));
    touch(root_ / "ignored");
    touch(second / "seen");
    ASSERT_TRUE(waitForBatches(1));
    settle();
    ASSERT_EQ(batches_.size(), 1u);
    EXPECT_EQ(batches_[0], std::vector<std::string>{second.string()});
}

TEST_F(DirectoryWatcherTest, RefusesWhatIsNotADirectory) {
    touch(root_ / "file");
    struct Case {
        std::string path;
        int errnum;
    } cases[] = {
        {(root_ / "missing").string(), ENOENT},
        {(root_ / "file").string(), ENOTDIR},
        {"", ENOENT},
    };
    // All cases share one watcher_, since a refused start must leave it idle. An empty path counts
    // as missing (ENOENT), while an existing regular file gives ENOTDIR.
    for (const auto& c : cases) {
        brv::Error error;
        EXPECT_FALSE(watcher_.start(
            c.path, [](const auto&) {}, &error))
            << c.path;
        EXPECT_EQ(error.domain(), "NSPOSIXErrorDomain") << c.path;
        EXPECT_EQ(error.code(), c.errnum) << c.path;
        EXPECT_FALSE(watcher_.isWatching());
    }
}

TEST(DirectoryWatcherLifetime, HandlerMayDestroyTheWatcher) {
    QTemporaryDir tmp;
    auto watcher = std::make_unique<brv::watch::DirectoryWatcher>(kLatency);
    int calls = 0;
    ASSERT_TRUE(watcher->start(tmp.path().toStdString(), [&](const auto&) {
        ++calls;
        // The closure may be destroyed together with the watcher, so nothing captured is used
        // after this line. The watcher in turn must not touch its own members once the handler
        // returns.
        watcher.reset();
    }));
    touch(fs::path(tmp.path().toStdString()) / "f");
    ASSERT_TRUE(runEventLoopUntil([&] { return calls > 0; }, 5s));
    EXPECT_EQ(watcher, nullptr);
    EXPECT_EQ(calls, 1);
}

}  // namespace
