// The crash handler, in a helper process that crashes on purpose: the log it
// leaves, its name, and the default action that still follows.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "crash/CrashLogWriter.h"
#include "tests/support/TestFiles.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// 17 characters long; the test that takes the log's name apart counts on that length.
constexpr const char* kPrefix = "Brivaro-crash-log";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Runs the helper and returns its wait status.
int runHelper(const std::vector<std::string>& arguments, pid_t* pid) {
    // Owns the strings that argv points into, so it is filled before the pointers are taken and
    // lives until the helper has ended.
    std::vector<std::string> all{CRASH_HELPER_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : all) argv.push_back(argument.data());
    // posix_spawn finds the end of the arguments by this null entry.
    argv.push_back(nullptr);
    if (::posix_spawn(pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(*pid, &status, 0);
    return status;
}

// The extension is compared with its dot, as in ".crash". A folder that does not exist makes the
// iterator throw, and the order of the results is unspecified.
std::vector<fs::path> filesIn(const fs::path& folder, const std::string& extension) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == extension) found.push_back(entry.path());
    }
    return found;
}

// Seconds since 1970 of a "YYYY-MM-DD-HHMMSS" UTC time; -1 when it is none.
long long parseNameTime(const std::string& text) {
    std::tm parts{};
    std::istringstream in(text);
    in >> std::get_time(&parts, "%Y-%m-%d-%H%M%S");
    // Reading must also have reached the end of the text, so a valid time with something after it
    // is refused.
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) return -1;
    // timegm reads the parts as UTC; mktime would shift them by the local time zone.
    return static_cast<long long>(::timegm(&parts));
}

long long nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class CrashLogWriterTest : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test's body from running at all.
    void SetUp() override {
        // The sanitizers handle these signals themselves.
        if (kSanitized) GTEST_SKIP() << "the sanitizer's own crash handler is installed";
        std::ofstream(liveLog) << "2026-12-18 10:00:00.000+0000 launched\n";
    }

    // Stays ahead of the two paths below: members are initialised in declaration order, and both
    // paths are built from it.
    brv::test::TempDir dir;
    fs::path folder = dir.path() / "state" / "crashes";
    fs::path liveLog = dir.path() / "Brivaro.log";
};

TEST_F(CrashLogWriterTest, ACrashLeavesANamedLogWithFramesAndEndsByItsSignal) {
    const struct {
        const char* how;
        int signal;
        const char* name;
    } cases[] = {
        {"segv", SIGSEGV, "SIGSEGV"},
        {"abort", SIGABRT, "SIGABRT"},
        {"fpe", SIGFPE, "SIGFPE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // Clears the previous case's files, so that exactly one crash log can be expected below.
        fs::remove_all(folder);
        // The clock is read on both sides of the run because the name holds whole seconds and the
        // crash may fall in any second between.
        long long before = nowSeconds();
        pid_t pid = 0;
        int status = runHelper({folder.string(), kPrefix, liveLog.string(), c.how}, &pid);
        long long after = nowSeconds();
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);

        auto logs = filesIn(folder, ".crash");
        ASSERT_EQ(logs.size(), 1u);
        std::string name = logs[0].filename().string();
        // 17 characters of prefix and 17 of time make 34, with nothing between them: a crash at
        // 10:00:00 by process 4242 gives "Brivaro-crash-log2026-12-18-100000-4242.crash".
        ASSERT_GE(name.size(), 34u);
        EXPECT_EQ(name.substr(0, 17), kPrefix);
        long long nameTime = parseNameTime(name.substr(17, 17));
        EXPECT_GE(nameTime, before);
        EXPECT_LE(nameTime, after);
        EXPECT_EQ(name.substr(34), "-" + std::to_string(pid) + ".crash");
        // Exactly 0600: a crash log is readable and writable by its owner and nobody else.
        EXPECT_EQ(fs::status(logs[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

        std::string text = brv::test::readFile(logs[0]);
        EXPECT_NE(text.find(std::string("(") + c.name + ")"), std::string::npos) << text;
        // "Frames:\n" is 8 characters, so the text kept starts at the first frame's line.
        auto frames = text.substr(text.find("Frames:\n") + 8);
        EXPECT_GE(std::count(frames.begin(), frames.end(), '\n'), 3) << text;
        EXPECT_NE(frames.find("[0x"), std::string::npos) << text;
    }
}

// The next run empties the live log by putting a new file in its place; the
// crashed run's lines stay in the link beside the crash log.
TEST_F(CrashLogWriterTest, TheCrashedRunsLogOutlivesTheNextRunsFreshLog) {
    pid_t pid = 0;
    runHelper({folder.string(), kPrefix, liveLog.string(), "segv"}, &pid);
    auto linked = filesIn(folder, ".log");
    ASSERT_EQ(linked.size(), 1u);
    // The same name but for the extension is what pairs a log with its crash.
    EXPECT_EQ(linked[0].stem(), filesIn(folder, ".crash").at(0).stem());

    fs::path fresh = dir.path() / "fresh.log";
    std::ofstream(fresh) << "2026-12-18 10:05:00.000+0000 launched again\n";
    // The rename points the live path at a new file and leaves the old one's contents to the link.
    // Emptying the old file in place would empty the link too, and a symbolic link would now show
    // the new run's line.
    fs::rename(fresh, liveLog);
    EXPECT_EQ(brv::test::readFile(linked[0]), "2026-12-18 10:00:00.000+0000 launched\n");
}

// The helper exits with 3 when the installation is refused. Its last argument is "none", so an
// installation wrongly accepted would end with 0 and fail the check instead of crashing.
TEST_F(CrashLogWriterTest, AnInstallationThatCannotWorkIsRefused) {
    const struct {
        const char* name;
        std::string folder;
        std::string prefix;
    } cases[] = {
        {"prefix too short", folder.string(), "Brivaro"},
        {"prefix with a folder", folder.string(), "Brivaro/crash-log"},
        {"folder is a file", liveLog.string(), kPrefix},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t pid = 0;
        int status = runHelper({c.folder, c.prefix, liveLog.string(), "none"}, &pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 3);
    }
}

}  // namespace
