/*
 * Runs the permissions helper against real child processes and checks what reached them. SetUp
 * writes small shell scripts into a temporary folder and points the helper's configuration at
 * them; each run appends its arguments to a log that runs() parses back. The helper answers
 * through callbacks, so validate and setPermissions turn the event loop until the answer arrives.
 * A test that needs another script, shell or pkexec changes the configuration before it constructs
 * the helper.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Groundwork/BRVLog.h"
#include "recorder/Library/BRVFilePermissionsHelper.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestFiles.h"

namespace recorder::test {
namespace {

namespace fs = std::filesystem;

// pkexec cannot run here (no polkit agent, no prompt): a stand-in records the
// vector it was given and runs it, or refuses as pkexec does when the
// administrator prompt is dismissed (status 126). The permissions script is
// the one the product would run: it records its arguments and exits with the
// status the test chose.
class FilePermissionsHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = dir.path() / "home";
        fs::create_directories(home);
        // Each argument is followed by a NUL and each run by a newline, so spaces, quotes and
        // empty arguments survive in the log. The exit status is read from a file at run time,
        // which lets a test change it without rewriting the script.
        writeExecutable(dir.path() / "set_file_perms.sh",
                        "#!/bin/zsh\n"
                        "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >> '" +
                            (dir.path() / "script.log").string() +
                            "'\n"
                            "printf '\\n' >> '" +
                            (dir.path() / "script.log").string() +
                            "'\n"
                            "exit $(cat '" +
                            (dir.path() / "status").string() + "')\n");
        // Logs first, then replaces itself with the command it was given, so the script's exit
        // status becomes the status the helper sees from pkexec.
        writeExecutable(dir.path() / "pkexec",
                        "#!/bin/sh\n"
                        "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >> '" +
                            (dir.path() / "pkexec.log").string() +
                            "'\n"
                            "printf '\\n' >> '" +
                            (dir.path() / "pkexec.log").string() +
                            "'\n"
                            "exec \"$@\"\n");
        // Writes no log and never starts the command, so neither log grows when it is used.
        writeExecutable(dir.path() / "refusing-pkexec", "#!/bin/sh\nexit 126\n");
        setScriptStatus(0);
        configuration.scriptPath = (dir.path() / "set_file_perms.sh").string();
        configuration.pkexecPath = (dir.path() / "pkexec").string();
        configuration.homePath = home.string();
        // The observer captures the fixture, so TearDown has to remove it before the fixture is
        // destroyed.
        logToken = groundwork::BRVAddLogObserver([this](auto, const std::string& line) { logged.push_back(line); });
    }
    void TearDown() override { groundwork::BRVRemoveLogObserver(logToken); }

    static void writeExecutable(const fs::path& path, const std::string& text) {
        std::ofstream(path) << text;
        // The temporary stream above is closed by now, so the text is complete before anything
        // executes it. The resulting mode is 0750: all for the owner, read and execute for the
        // group.
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    // Opening the stream truncates the file, so the new status replaces the old one and holds for
    // all later runs until it is set again.
    void setScriptStatus(int status) { std::ofstream(dir.path() / "status") << status; }

    // One entry per run, each the list of arguments it received.
    std::vector<std::vector<std::string>> runs(const std::string& log) {
        // The bytes "/h/r", NUL, NUL, newline give one run with two arguments, "/h/r" and "". A
        // folder name with a newline in it would be split into two runs, so tests must not use
        // one.
        std::vector<std::vector<std::string>> result;
        std::string text = brv::test::readFile(dir.path() / log);
        size_t start = 0;
        for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            std::vector<std::string> arguments;
            std::string line = text.substr(start, end - start);
            size_t from = 0;
            // Only text closed by a NUL counts as an argument, which is how an empty last argument
            // is told from no argument.
            for (size_t nul = line.find('\0'); nul != std::string::npos; nul = line.find('\0', from)) {
                arguments.push_back(line.substr(from, nul - from));
                from = nul + 1;
            }
            result.push_back(arguments);
            start = end + 1;
        }
        return result;
    }

    // The first value is whether the folder passed, the second whether it lies under the home
    // folder. If no answer comes, the expectation fails and the result is a pair of false.
    std::pair<bool, bool> validate(BRVFilePermissionsHelper& helper, const std::string& folder) {
        std::optional<std::pair<bool, bool>> result;
        helper.validateRecordingFolder(folder, [&](bool ok, bool underHome) {
            EXPECT_TRUE(brv::dispatch::mainQueue().isCurrent());
            result = std::pair{ok, underHome};
        });
        EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return result.has_value(); }));
        return result.value_or(std::pair{false, false});
    }

    int32_t setPermissions(BRVFilePermissionsHelper& helper, const std::string& folder, bool asRoot, bool ignore) {
        std::optional<int32_t> status;
        helper.setFilePermissionsForFolder(folder, asRoot, ignore, [&](int32_t s) { status = s; });
        EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return status.has_value(); }));
        // With no answer the result is -1, which a test expecting 0 or 127 cannot mistake for
        // success.
        return status.value_or(-1);
    }

    bool loggedLineStartingWith(const std::string& prefix) const {
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test.
        return std::any_of(logged.begin(), logged.end(), [&](auto& l) { return l.rfind(prefix, 0) == 0; });
    }

    brv::test::TempDir dir;
    fs::path home;
    BRVFilePermissionsHelper::Configuration configuration;
    std::vector<std::string> logged;
    int logToken = 0;
};

using Runs = std::vector<std::vector<std::string>>;

TEST_F(FilePermissionsHelperTest, AFolderUnderHomeWhoseUserRunSucceedsIsNeverRunAsRoot) {
    BRVFilePermissionsHelper helper(configuration);
    std::string folder = (home / "Recordings").string();
    EXPECT_EQ(validate(helper, folder), std::pair(true, true));
    EXPECT_EQ(runs("script.log"), (Runs{{folder}}));
    EXPECT_TRUE(runs("pkexec.log").empty());
}

TEST_F(FilePermissionsHelperTest, AFailedUserRunUnderHomeIsRunAgainAsRoot) {
    setScriptStatus(3);
    BRVFilePermissionsHelper helper(configuration);
    std::string folder = (home / "Recordings").string();
    EXPECT_EQ(validate(helper, folder), std::pair(false, true));
    // The script runs twice, first directly with the folder alone, then through pkexec, where
    // validation adds an empty second argument. That extra argument tells the two runs apart in
    // the log.
    EXPECT_EQ(runs("script.log"), (Runs{{folder}, {folder, ""}}));
    EXPECT_EQ(runs("pkexec.log"), (Runs{{configuration.scriptPath, folder, ""}}));
    EXPECT_TRUE(loggedLineStartingWith("Failed to execute set_file_perms.sh (exit status 3)"));
    EXPECT_TRUE(loggedLineStartingWith("Failed to execute script set_file_perms.sh as root (exit status 3)"));
}

TEST_F(FilePermissionsHelperTest, AFolderOutsideHomeIsRunAsRootOnly) {
    BRVFilePermissionsHelper helper(configuration);
    std::string folder = (dir.path() / "elsewhere").string();
    EXPECT_EQ(validate(helper, folder), std::pair(true, false));
    EXPECT_EQ(runs("pkexec.log"), (Runs{{configuration.scriptPath, folder, ""}}));
    // A single entry with the empty second argument proves that no run as the user came first.
    EXPECT_EQ(runs("script.log"), (Runs{{folder, ""}}));
}

TEST_F(FilePermissionsHelperTest, EveryFolderNameReachesTheScriptAsOneUnchangedArgument) {
    BRVFilePermissionsHelper helper(configuration);
    // Each of these characters means something to a shell, so a name pasted into a command line
    // would be split, expanded or executed on the way.
    std::string folder = (home / "it's a \"quoted\" \\ folder; $(touch x) `id` *").string();
    EXPECT_EQ(setPermissions(helper, folder, false, true), 0);
    EXPECT_EQ(setPermissions(helper, folder, true, true), 0);
    EXPECT_EQ(setPermissions(helper, folder, false, false), 0);
    EXPECT_EQ(runs("script.log"),
              (Runs{{folder, "--ignore-end-criteria"}, {folder, "--ignore-end-criteria"}, {folder}}));
    // A relative path, so this looks in the test's own working directory, where a child that
    // inherited it would have left the file if $(touch x) had been expanded.
    EXPECT_FALSE(fs::exists("x"));
}

TEST_F(FilePermissionsHelperTest, AMissingOrRefusingPkexecFailsTheRootRun) {
    for (std::string pkexec : {(dir.path() / "no-such-pkexec").string(), (dir.path() / "refusing-pkexec").string()}) {
        SCOPED_TRACE(pkexec);
        configuration.pkexecPath = pkexec;
        BRVFilePermissionsHelper helper(configuration);
        // Drops the lines of the previous round, so the message expected below must come from this
        // pkexec.
        logged.clear();
        EXPECT_NE(setPermissions(helper, (home / "r").string(), true, true), 0);
        EXPECT_EQ(validate(helper, (dir.path() / "outside").string()), std::pair(false, false));
        EXPECT_TRUE(loggedLineStartingWith("Failed to execute script set_file_perms.sh as root (exit status "));
    }
    // Both kinds of root run stop before the script, and nothing falls back to running it as the
    // user.
    EXPECT_TRUE(runs("script.log").empty());
}

TEST_F(FilePermissionsHelperTest, AMissingUserShellOrScriptIsAFailure) {
    configuration.scriptPath = (dir.path() / "missing.sh").string();
    BRVFilePermissionsHelper helper(configuration);
    EXPECT_NE(setPermissions(helper, (home / "r").string(), false, true), 0);
    configuration.userShell = (dir.path() / "no-shell").string();
    BRVFilePermissionsHelper noShell(configuration);
    // 127 is the status shells use for a command that was not found; here it stands for the shell
    // itself being absent.
    EXPECT_EQ(setPermissions(noShell, (home / "r").string(), false, true), 127);
}

TEST_F(FilePermissionsHelperTest, HomeOwnershipIsCheckedAndRestoredThroughTheRootRun) {
    BRVFilePermissionsHelper helper(configuration);
    uint32_t uid = BRVFilePermissionsHelper::currentUser();
    EXPECT_TRUE(helper.checkHomeOwnership());
    // Only the matching case can be checked without root, since chown to another user is refused
    // to ordinary users.
    if (uid != 0) GTEST_SKIP() << "giving the home folder to another user needs root";
    // A group of -1 tells chown to leave the group as it is.
    ASSERT_EQ(::chown(home.c_str(), 4242, static_cast<gid_t>(-1)), 0);
    logged.clear();
    EXPECT_FALSE(helper.checkHomeOwnership());
    EXPECT_EQ(logged, std::vector<std::string>{"Owner mismatch for home folder " + home.string() +
                                               ". Owner is 4242 current uid is " + std::to_string(uid)});

    helper.restoreOwnershipOfHomePath();
    // No callback is passed to the restore, so the pkexec log is the first sign that it ran.
    EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return runs("pkexec.log").size() == 1; }));
    EXPECT_EQ(runs("pkexec.log"), (Runs{{"/bin/chown", BRVFilePermissionsHelper::currentUserName(), home.string()}}));
    EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return helper.checkHomeOwnership(); }));

    fs::remove_all(home);
    // Polling above may have logged further mismatches; clearing them lets the next comparison be
    // exact.
    logged.clear();
    EXPECT_FALSE(helper.checkHomeOwnership());
    EXPECT_EQ(logged, std::vector<std::string>{"The home folder " + home.string() + " has no owner"});
}

}  // namespace
}  // namespace recorder::test
