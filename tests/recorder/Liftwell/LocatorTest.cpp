/*
 * Checks how a daemon's port, process id and token are published as files in a private directory
 * and found again from there. The fixture's locator both writes and reads, and its delegate
 * collects what is reported in one list. Tests put files in place, through the locator or by hand
 * with a chosen mode, then call updatePortService and look at the list and at the located state.
 * The path tests at the end need no files and only work out directories from environment values.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "recorder/Liftwell/BRVLiftwellLocator.h"
#include "tests/support/TestFiles.h"

using namespace liftwell;

namespace {

// Both callbacks go into one list, so comparing it with a single entry also shows that nothing
// else was reported.
struct RecordingDelegate : BRVLiftwellLocatorDelegate {
    std::vector<std::int64_t> reports;  // kNoPort for a loss
    void locator(BRVLiftwellLocator*, std::int64_t port) override { reports.push_back(port); }
    void locatorRemovedLocalService(BRVLiftwellLocator*) override { reports.push_back(BRVLiftwellLocator::kNoPort); }
};

// A process id that no process has: a child that has been reaped.
pid_t vanishedPid() {
    // The child leaves through _exit, which skips the exit handlers and the buffered output it
    // copied from the test process. Waiting for it matters too: until it is reaped, an ended child
    // still holds its process id.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

class LocatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        locatorDir_ = dir_.path() / "brivaro";
        locator_ = std::make_unique<BRVLiftwellLocator>(locatorDir_.string(), nullptr, nullptr);
        // This has to come before any call of write, because opening a file for output does not
        // create its directory.
        ASSERT_TRUE(locator_->preparePrivateDirectory());
        locator_->setDelegate(&delegate_);
    }
    // The mode is set with chmod afterwards because the mode of a newly created file depends on
    // the umask.
    void write(const char* name, const std::string& text, mode_t mode = 0600) {
        const auto path = locatorDir_ / name;
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
    }

    brv::test::TempDir dir_;
    std::filesystem::path locatorDir_;
    std::unique_ptr<BRVLiftwellLocator> locator_;
    RecordingDelegate delegate_;
};

}  // namespace

TEST_F(LocatorTest, WritesPortPidAndTokenAsPrivateFilesAndFindsItself) {
    ASSERT_TRUE(locator_->writeLocatorFilesForPort(52000, "secret-token"));
    EXPECT_EQ(brv::test::readFile(locatorDir_ / "Liftwell.port"), "52000");
    // The process id is the test's own, which is surely alive, so the locator can find the service
    // it has just written.
    EXPECT_EQ(brv::test::readFile(locatorDir_ / "Liftwell.pid"), std::to_string(::getpid()));
    for (const char* name : {"Liftwell.port", "Liftwell.pid", "Liftwell.token"}) {
        struct stat status {};
        ASSERT_EQ(::stat((locatorDir_ / name).c_str(), &status), 0) << name;
        EXPECT_EQ(status.st_mode & 0777, 0600u) << name;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(locatorDir_), {}), 3) << "no temporary file left";

    locator_->updatePortService();
    EXPECT_EQ(delegate_.reports, std::vector<std::int64_t>{52000});
    EXPECT_TRUE(locator_->hasLocatedService());
    EXPECT_EQ(locator_->currentPort(), 52000);
    EXPECT_EQ(locator_->accessToken(), "secret-token");

    locator_->deleteLocatorFiles();
    EXPECT_TRUE(std::filesystem::is_empty(locatorDir_));
    // Deleting the files does not by itself show that the service is gone; the next check has to
    // notice it and forget the port.
    locator_->updatePortService();
    EXPECT_FALSE(locator_->hasLocatedService());
    EXPECT_EQ(locator_->currentPort(), BRVLiftwellLocator::kNoPort);
}

TEST_F(LocatorTest, EveryCheckThatFindsNoLiveDaemonReportsALoss) {
    // Cases that use the live process id must fail for another reason: the port's text or the file
    // mode.
    const std::string self = std::to_string(::getpid());
    const struct {
        const char* what;
        const char* port;  // nullptr: no file
        std::string pid;
        mode_t mode;
    } cases[] = {
        {"port without pid", "4000", "", 0600},
        {"pid of no process", "4000", std::to_string(vanishedPid()), 0600},
        {"port that is no number", "40a0", self, 0600},
        {"partly written port", "", self, 0600},
        {"files others may read", "4000", self, 0644},
    };
    // An empty port still creates an empty file, which stands for a write that has only begun,
    // while an empty pid means that no file is made.
    for (const auto& c : cases) {
        // Files of the case before would otherwise mix with this one's; "port without pid" is only
        // true if no pid file remains.
        std::filesystem::remove(locatorDir_ / "Liftwell.port");
        std::filesystem::remove(locatorDir_ / "Liftwell.pid");
        if (c.port) write("Liftwell.port", c.port, c.mode);
        if (!c.pid.empty()) write("Liftwell.pid", c.pid, c.mode);
        delegate_.reports.clear();
        locator_->updatePortService();
        // One loss is expected for each check, even though no service had been located before, so
        // losses are reported every time and not only on a change.
        EXPECT_EQ(delegate_.reports, std::vector<std::int64_t>{BRVLiftwellLocator::kNoPort}) << c.what;
        EXPECT_FALSE(locator_->hasLocatedService()) << c.what;
    }
}

// The files themselves are in order here and only the directory's mode is opened to 0755. That
// alone must hide the port and the token.
TEST_F(LocatorTest, ADirectoryOthersCanEnterIsNotTrusted) {
    ASSERT_TRUE(locator_->writeLocatorFilesForPort(4000, "t"));
    ::chmod(locatorDir_.c_str(), 0755);
    locator_->updatePortService();
    EXPECT_FALSE(locator_->hasLocatedService());
    EXPECT_FALSE(locator_->accessToken());
    EXPECT_FALSE(locator_->preparePrivateDirectory());
}

TEST(LocatorPathTest, StandardizesTheDirectory) {
    // The "." is dropped, "b/.." cancels out and the last slash goes, which leaves "/a/c".
    EXPECT_EQ(BRVLiftwellLocator::standardizedPath("/a/./b/../c/"), "/a/c");
    EXPECT_EQ(BRVLiftwellLocator::standardizedPath("."), std::filesystem::current_path().string());
    ::setenv("HOME", "/home/tester", 1);
    EXPECT_EQ(BRVLiftwellLocator::standardizedPath("~/x"), "/home/tester/x");
    ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    EXPECT_EQ(BRVLiftwellLocator::defaultDirectory(), "/run/user/1000/brivaro");
}

// The daemon reads its environment once and hands it over; the paths follow
// what it was given, whatever the process's environment says by then.
TEST(LocatorPathTest, FollowsTheEnvironmentItIsGiven) {
    ::setenv("HOME", "/home/elsewhere", 1);
    ::setenv("XDG_RUNTIME_DIR", "/run/elsewhere", 1);
    // Both values differ from those just set in the process, so an answer containing "elsewhere"
    // would show that the wrong environment was read.
    const BRVLiftwellLocator::Environment given{"/run/user/1000", "/home/tester"};
    EXPECT_EQ(BRVLiftwellLocator::standardizedPath("~/x/../y", given), "/home/tester/y");
    EXPECT_EQ(BRVLiftwellLocator::defaultDirectory(given), "/run/user/1000/brivaro");
    // A runtime directory that is not absolute is passed over. The fallback carries the effective
    // user id, for example /tmp/brivaro-1000 for user 1000, so that users do not share a
    // directory.
    EXPECT_EQ(BRVLiftwellLocator::defaultDirectory({"relative", std::nullopt}),
              "/tmp/brivaro-" + std::to_string(::geteuid()));
    // Without a directory of its own, the locator takes the default one of the given environment.
    const BRVLiftwellLocator locator(std::nullopt, given, nullptr, nullptr);
    EXPECT_EQ(locator.path(), "/run/user/1000/brivaro");
}
