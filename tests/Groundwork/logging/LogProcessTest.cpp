// The log file belongs to a process: it is emptied at that process's first log
// call. Each test therefore runs the probe program as a fresh process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestFiles.h"
#include "tests/support/TextShape.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;
namespace fs = std::filesystem;
using brv::test::readFile;

namespace {

// status is the raw value from waitpid. It stays -1 if the probe could not be started, which
// exitedCleanly does not accept as a normal exit.
struct ProbeResult {
    int status = -1;
    std::string out, err;
};

// Gives each test its own data directory and runs the probe in it, so log files of different tests
// never meet.
class LogProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.isValid());
        fs::create_directories(dataHome_);
    }

    // Starts the probe with a controlled environment, waits for it to end and returns its status
    // with everything it printed. The zone defaults to Pacific time so that expected stamps do not
    // depend on the machine.
    ProbeResult run(std::vector<std::string> args, const std::string& tz = "PST8PDT") {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v(*e);
            // Inherited entries are left out before the new ones are added; with duplicates, the
            // one the probe finds would depend on their order.
            if (v.rfind("XDG_DATA_HOME=", 0) == 0 || v.rfind("TZ=", 0) == 0) continue;
            env.push_back(v);
        }
        env.push_back("XDG_DATA_HOME=" + dataHome_.string());
        env.push_back("TZ=" + tz);
        // The program's own path becomes argv[0]. It has to be inserted before pointers are taken,
        // because the insertion moves the strings.
        args.insert(args.begin(), BRV_LOG_PROBE);
        std::vector<char*> argv, envp;
        // The pointers refer to the strings in args and env, so neither vector may change until
        // the spawn. Both pointer lists must end in null.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        const std::string outPath = (root_ / "probe.out").string(), errPath = (root_ / "probe.err").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Output goes to files rather than pipes, so the probe cannot block on a full pipe while
        // this process waits for it.
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        ProbeResult r;
        if (posix_spawn(&pid, BRV_LOG_PROBE, &actions, nullptr, argv.data(), envp.data()) == 0) {
            // The output files are complete only after the probe has ended, so the wait comes
            // before reading them.
            waitpid(pid, &r.status, 0);
        }
        posix_spawn_file_actions_destroy(&actions);
        r.out = readFile(outPath);
        r.err = readFile(errPath);
        return r;
    }

    fs::path logFile(const std::string& folder) const { return dataHome_ / folder / "Brivaro.log"; }

    // The order of these three members matters: root_ is taken from temp_, and dataHome_ from
    // root_.
    brv::test::TempDir temp_{"brv-logproc"};
    const fs::path root_ = temp_.path();
    const fs::path dataHome_ = root_ / "data";
};

// WEXITSTATUS has a meaning only after WIFEXITED; a probe killed by a signal counts as a failure.
bool exitedCleanly(const ProbeResult& r) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

}  // namespace

TEST_F(LogProcessTest, WritesTimeStampedUtf8LinesIntoThePrivateFileOfTheProgramsFolder) {
    // 2021-03-04 23:06:07.089 UTC
    auto r = run({"--executable", "Brivaro", "--fixed-time-ms", "1614899167089", "--log", "Zoë sagt: grüß dich ✓",
                  "--log", "second 100%"});
    ASSERT_TRUE(exitedCleanly(r)) << r.err;
    const fs::path file = logFile("Brivaro Recorder");
    ASSERT_TRUE(fs::exists(file));
    // Both lines carry the same stamp because the clock is fixed. The "%" at the end arrives
    // unchanged since the probe passes the text as an argument to "%s", not as the format.
    const std::string expected =
        "2021-03-04 15:06:07.089-0800 Zo\xC3\xAB sagt: gr\xC3\xBC\xC3\x9F dich \xE2\x9C\x93\n"
        "2021-03-04 15:06:07.089-0800 second 100%\n";
    EXPECT_EQ(readFile(file), expected);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The log file may be read and written by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(r.err, "");
}

TEST_F(LogProcessTest, OtherProgramsLogIntoAFolderOfTheirOwnName) {
    for (const char* exe : {"Liftwell", "Deckhand"}) {
        auto r = run({"--executable", exe, "--log", "hello"});
        ASSERT_TRUE(exitedCleanly(r)) << r.err;
        EXPECT_NE(readFile(logFile(exe)).find(" hello\n"), std::string::npos) << exe;
    }
    // Neither name may fall back to the recorder's folder.
    EXPECT_FALSE(fs::exists(dataHome_ / "Brivaro Recorder"));
}

TEST_F(LogProcessTest, TheFileIsEmptiedAtTheFirstLogCallNotAtStart) {
    fs::create_directories(logFile("Liftwell").parent_path());
    std::ofstream(logFile("Liftwell")) << "previous run\n";
    // The probe prints the file before its first log call, so the old content in its output proves
    // that starting up did not empty the file.
    auto r = run({"--executable", "Liftwell", "--show", logFile("Liftwell").string(), "--log", "new run"});
    ASSERT_TRUE(exitedCleanly(r)) << r.err;
    EXPECT_EQ(r.out, "BEFORE:previous run\n");
    const std::string now = readFile(logFile("Liftwell"));
    EXPECT_EQ(now.find("previous run"), std::string::npos);
    const std::size_t stamp = brv::test::kLogStampShape.size();
    EXPECT_TRUE(brv::test::hasShape(now.substr(0, stamp), brv::test::kLogStampShape)) << now;
    // substr throws when the start lies beyond the end, so min keeps a short or empty file an
    // ordinary test failure.
    EXPECT_EQ(now.substr(std::min(stamp, now.size())), " new run\n") << now;
}

TEST_F(LogProcessTest, AProcessThatNeverLogsLeavesThePreviousFileAlone) {
    fs::create_directories(logFile("Deckhand").parent_path());
    std::ofstream(logFile("Deckhand")) << "previous run\n";
    const auto before = fs::last_write_time(logFile("Deckhand"));
    auto r = run({"--executable", "Deckhand"});
    ASSERT_TRUE(exitedCleanly(r)) << r.err;
    EXPECT_EQ(readFile(logFile("Deckhand")), "previous run\n");
    // Equal content alone would miss a file that was rewritten with the same bytes.
    EXPECT_EQ(fs::last_write_time(logFile("Deckhand")), before);
}

TEST_F(LogProcessTest, EachCallReachesTheSystemLogWithTheBundleIdentifierOrNone) {
    auto withId = run({"--executable", "Liftwell", "--identifier", "com.brivaro.Liftwell", "--capture-system-log",
                       "--log", "to both"});
    ASSERT_TRUE(exitedCleanly(withId)) << withId.err;
    EXPECT_EQ(withId.out, "SYSLOG 5|com.brivaro.Liftwell|to both\n");

    auto withoutId = run({"--executable", "Deckhand", "--capture-system-log", "--log", "no identifier"});
    ASSERT_TRUE(exitedCleanly(withoutId)) << withoutId.err;
    // The subsystem field between the bars is empty, and the line still reaches the file.
    EXPECT_EQ(withoutId.out, "SYSLOG 5||no identifier\n");
    EXPECT_NE(readFile(logFile("Deckhand")).find(" no identifier\n"), std::string::npos);
}

TEST_F(LogProcessTest, WithoutAWritableFolderLogsGoOnlyToTheSystemLogAndTheConsoleSaysWhy) {
    // A file where the data directory should be: nothing can be created under it (even as root).
    fs::remove_all(dataHome_);
    // The name is free for a file because the directory made by SetUp has just been removed.
    std::ofstream(dataHome_) << "not a directory";
    auto r = run({"--executable", "Liftwell", "--capture-system-log", "--log", "one", "--log", "two"});
    ASSERT_TRUE(exitedCleanly(r)) << r.err;
    // Losing the file does not stop logging: both messages still arrive, in order.
    EXPECT_EQ(r.out, "SYSLOG 5||one\nSYSLOG 5||two\n");
    // rfind with position 0 tests whether the text starts with this message.
    EXPECT_EQ(r.err.rfind("Unable to find or create application support directory:\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Unable to create log file at: "), std::string::npos) << r.err;
    // Reported once per process, not once per call.
    EXPECT_EQ(r.err.find("Unable to create log file at: "), r.err.rfind("Unable to create log file at: "));
    // The obstacle must be left as it was, not deleted to make room.
    EXPECT_EQ(readFile(dataHome_), "not a directory");
}

TEST_F(LogProcessTest, WhenTheLogFileCannotBeReplacedTheConsoleNamesItsPath) {
    // A non-empty directory named like the log file cannot be replaced by a file.
    fs::create_directories(logFile("Liftwell") / "inside");
    auto r = run({"--executable", "Liftwell", "--capture-system-log", "--log", "still logged"});
    ASSERT_TRUE(exitedCleanly(r)) << r.err;
    EXPECT_EQ(r.out, "SYSLOG 5||still logged\n");
    // Comparing the whole text shows that no other message appears: the folder exists here, so the
    // one about the support directory must be absent.
    EXPECT_EQ(r.err, "Unable to create log file at: " + logFile("Liftwell").string() + "\n");
    EXPECT_TRUE(fs::is_directory(logFile("Liftwell") / "inside"));
}

TEST_F(LogProcessTest, LinesFromManyThreadsStayWhole) {
    // Eight threads with 300 lines each give the 2400 lines counted at the end. Their lengths
    // vary, so a mixed or cut line can be recognised.
    auto r = run({"--executable", "Liftwell", "--threads", "8", "--lines", "300"});
    ASSERT_TRUE(exitedCleanly(r)) << r.err;
    std::istringstream in(readFile(logFile("Liftwell")));
    // "<stamp> thread <digit> line <number> <x...>"
    const std::size_t stamp = brv::test::kLogStampShape.size();
    // Holds "thread:number" pairs. Repeats collapse in a set, so reaching the full count means
    // that no line was lost.
    std::set<std::string> seen;
    std::string line;
    while (std::getline(in, line)) {
        ASSERT_TRUE(brv::test::hasShape(line.substr(0, stamp), brv::test::kLogStampShape)) << line.substr(0, 120);
        // The views below point into line and are valid until the next getline.
        const std::string_view rest = std::string_view(line).substr(stamp);
        ASSERT_TRUE(brv::test::hasShape(rest.substr(0, 15), " thread # line ")) << line.substr(0, 120);
        // " thread # line " is 15 characters long with the digit at index 8. One digit is enough
        // for threads 0 to 7.
        const std::string_view thread = rest.substr(8, 1);
        const std::string_view tail = rest.substr(15);
        const std::size_t space = tail.find(' ');
        ASSERT_NE(space, std::string_view::npos) << line.substr(0, 120);
        const std::string_view number = tail.substr(0, space);
        ASSERT_TRUE(brv::test::consistsOf(number, "0123456789")) << line.substr(0, 120);
        const std::string_view xs = tail.substr(space + 1);
        ASSERT_TRUE(xs.empty() || brv::test::consistsOf(xs, "x")) << line.substr(0, 120);
        const int l = std::stoi(std::string(number));
        ASSERT_EQ(xs.size(), static_cast<std::size_t>(l * 13 % 3000)) << "torn line";
        seen.insert(std::string(thread) + ":" + std::string(number));
    }
    EXPECT_EQ(seen.size(), 2400u);
}
