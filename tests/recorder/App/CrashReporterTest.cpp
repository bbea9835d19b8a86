// The crash report, from a real crash of the crash handler's helper program
// to the archive on the desktop, and which crash logs count as new.
#include <QSqlDatabase>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dispatch/Dispatch.h"
#include "log/LogDateFormatter.h"
#include "recorder/App/AppFolders.h"
#include "recorder/App/CrashReportSystemLog.h"
#include "recorder/App/CrashReporter.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingStore.h"
#include "tests/recorder/App/ScratchHome.h"
#include "tests/recorder/Library/FakeLibraryEnvironment.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestFiles.h"

// POSIX leaves the declaration of this variable to the program. Both spawns below hand it on, so
// the tools and the helper run in the test's own environment.
extern char** environ;

namespace brivaro::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines these macros under its address and thread sanitizers. The constant is tested at run
// time in crashWithCrashHandler, so both ways of making a crash are compiled in every build.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A newline at the very end adds no empty last entry: "a\nb\n" gives two lines, and empty text
// gives none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// Runs a tool and returns what it wrote to its standard output. Spawned
// without QProcess, whose child runs code in the parent's memory and so
// confuses ThreadSanitizer about forks.
std::string runTool(std::vector<std::string> argv) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, and the child drops the read end
    // it would otherwise inherit.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The pointers lead into argv's own strings, so argv must stay unchanged until the spawn has
    // returned. The null pointer at the end is what tells the spawn where the arguments stop.
    std::vector<char*> args;
    for (auto& argument : argv) args.push_back(argument.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    // Read returns 0 only once no write end is left open, which is why the parent has closed its
    // own first. Reading to the end before waiting matters too: a tool that fills the pipe would
    // block, and the wait would never return.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

// Splits the time into whole seconds and the nanoseconds left over, as timespec wants them: 1.75 s
// becomes 1 and 750000000. Access and modification time get the same value. The time must not lie
// before 1970, or the remainder would be negative.
void setModificationTime(const fs::path& path, std::chrono::system_clock::time_point time) {
    auto since = time.time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = seconds.count();
    times[0].tv_nsec = times[1].tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A crash of the helper program under the crash handler. Under a sanitizer,
// whose own handler owns the crash signals, the test lays down what the
// handler leaves: the crash log and the live log's link beside it.
void crashWithCrashHandler(const std::string& folder, const std::string& liveLog) {
    // The files must look like the handler's own, because the test goes on in the same way after
    // either branch.
    if (kSanitized) {
        fs::create_directories(folder);
        std::time_t now = std::time(nullptr);
        std::tm parts{};
        ::gmtime_r(&now, &parts);
        char stamp[32];
        // The stamp is 17 characters long, as in 2026-12-18-110000, and in UTC. The test cuts
        // exactly that many characters out of the file name to build the report's name.
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &parts);
        std::string base = folder + "/" + CrashReporter::kCrashLogPrefix + stamp + "-4242";
        std::ofstream(base + ".crash") << "Signal: 11 (SIGSEGV)\n";
        // A hard link, not a copy: it keeps the crashed run's log reachable after the next run has
        // put a new file under the live log's name.
        ASSERT_EQ(::link(liveLog.c_str(), (base + ".log").c_str()), 0);
        return;
    }
    // The helper's arguments by position: crash folder, log name prefix, live log, and the kind of
    // crash to have.
    std::vector<std::string> argv{CRASH_HELPER_PATH, folder, CrashReporter::kCrashLogPrefix, liveLog, "segv"};
    std::vector<char*> args;
    for (auto& argument : argv) args.push_back(argument.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The helper has to die of the signal; a normal exit would mean there was no crash to report.
    // A failed assertion leaves only this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(WIFSIGNALED(status));
}

class CrashReporterTest : public ::testing::Test {
protected:
    // Points the desktop folder into the scratch home, so no report lands on the real desktop.
    // $HOME is written out literally, for whoever reads the file to expand. An ofstream makes no
    // folders, so .config has to exist by then.
    void SetUp() override {
        fs::create_directories(desktop);
        std::ofstream(scratch.home / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n";
    }

    // A line stamped the given time before now, in the log's own date format, so that the report's
    // excerpt can tell its age.
    std::string logLine(std::chrono::system_clock::duration ago, const std::string& message) {
        return brv::log::LogDateFormatter::shared().stringFromDate(std::chrono::system_clock::now() - ago) + " " +
               message;
    }

    // The members are built in this order and each needs an earlier one: the scratch home and the
    // environment live in dir, desktop in the scratch home, and folders reads the environment's
    // settings.
    brv::test::TempDir dir;
    brivaro::test::ScratchHome scratch{dir.path()};
    fs::path desktop = scratch.home / "Desktop";
    recorder::test::FakeLibraryEnvironment environment{dir.path()};
    AppFolders folders{environment.settings(), "Brivaro"};
};

// The launch after a crash leaves the report: the crash log, a copy of the
// live store and the crashed run's own lines of the last hour; the launch
// after that finds nothing new.
TEST_F(CrashReporterTest, TheLaunchAfterACrashLeavesAReportOfThreeFilesAndTheNextNone) {
    fs::create_directories(folders.applicationSupportFolder());
    std::string liveLog = folders.applicationSupportFolder() + "/Brivaro.log";
    // One line outside the last hour, one inside it, and a line without a stamp that has to travel
    // with the one before.
    std::ofstream(liveLog) << logLine(2h, "an old line") << "\n"
                           << logLine(10min, "a recent line") << "\nits second line\n";
    // The store stays open until the end of the test, so the report has to copy a database that is
    // in use.
    auto store = recorder::RecordingStore::open(folders.managedObjectDataFile(), environment);
    ASSERT_TRUE(store);
    recorder::Recording::insertInManagedObjectContext(*store)->setSessionName("Lecture 4");
    ASSERT_TRUE(store->save());

    ASSERT_NO_FATAL_FAILURE(crashWithCrashHandler(folders.crashLogFolder(), liveLog));
    // The next run starts a fresh log in the crashed run's place.
    std::ofstream(liveLog + ".new") << logLine(0s, "launched") << "\n";
    // The rename gives the name to a new file and leaves the old one to the link beside the crash
    // log. Writing into the old file instead would have changed what the link shows.
    fs::rename(liveLog + ".new", liveLog);

    CrashReporter reporter(folders, environment.settings());
    auto crashLog = reporter.getLastCrashLogPath();
    ASSERT_TRUE(crashLog);
    // Skips the 17 characters of "Brivaro-crash-log" and takes the 17 of the stamp, so the report
    // carries the crash's time but not the process number.
    std::string reportName = "BrivaroRecorderCrashReport_" + fs::path(*crashLog).filename().string().substr(17, 17);
    // An earlier report of the same name is replaced, not added to.
    std::ofstream(desktop / "stale.txt") << "stale";
    runTool({"zip", "-q", "-j", (desktop / (reportName + ".zip")).string(), (desktop / "stale.txt").string()});
    fs::remove(desktop / "stale.txt");

    // Empty until the callback has run, which tells "not told yet" from "told it failed".
    std::optional<bool> written;
    reporter.createCrashReport(*crashLog, store->path(), [&](bool result) { written = result; });
    EXPECT_FALSE(written) << "told inside the call";
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return written.has_value(); }));
    EXPECT_TRUE(*written);

    // A single entry shows both that the older archive was replaced and that no working files were
    // left behind.
    std::vector<fs::path> onDesktop{fs::directory_iterator(desktop), fs::directory_iterator()};
    ASSERT_EQ(onDesktop.size(), 1u);
    fs::path archive = desktop / (reportName + ".zip");
    ASSERT_EQ(onDesktop[0], archive);
    EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Lists the names one to a line. Folder entries end in a slash and are dropped, so it doesn't
    // matter whether the archive holds any.
    auto entries = lines(runTool({"unzip", "-Z1", archive.string()}));
    entries.erase(std::remove_if(entries.begin(), entries.end(), [](auto& e) { return e.ends_with("/"); }),
                  entries.end());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{reportName + "/Brivaro Recorder.sqlite",
                                                 reportName + "/" + fs::path(*crashLog).filename().string(),
                                                 reportName + "/system.log"}));

    std::string systemLog = runTool({"unzip", "-p", archive.string(), reportName + "/system.log"});
    auto crashTime = std::chrono::system_clock::now();
    // Where the journal has an excerpt for this name, the report's log need not come from the log
    // file, so the file's lines are only looked for when it has none.
    if (!journalExcerpt("Brivaro", crashTime - 2h, crashTime)) {
        EXPECT_EQ(systemLog.find("an old line"), std::string::npos) << systemLog;
        EXPECT_NE(systemLog.find("a recent line\nits second line\n"), std::string::npos) << systemLog;
        EXPECT_EQ(systemLog.find("launched"), std::string::npos) << systemLog;
    }

    fs::path unpacked = dir.path() / "unpacked";
    runTool({"unzip", "-q", archive.string(), "-d", unpacked.string()});
    {
        // The inner block ends the query and the connection object before removeDatabase, which Qt
        // requires of a connection that is to be removed.
        QSqlDatabase copy = QSqlDatabase::addDatabase("QSQLITE", "copy");
        copy.setDatabaseName(QString::fromStdString((unpacked / reportName / "Brivaro Recorder.sqlite").string()));
        ASSERT_TRUE(copy.open());
        QSqlQuery query(copy);
        ASSERT_TRUE(query.exec("SELECT SessionName FROM Recording") && query.next());
        EXPECT_EQ(query.value(0).toString(), "Lecture 4");
        copy.close();
    }
    QSqlDatabase::removeDatabase("copy");

    EXPECT_EQ(reporter.getLastCrashLogPath(), std::nullopt);
    // A second reporter over the same settings also finds nothing, so what has been reported is
    // remembered in the settings and not in the object.
    CrashReporter nextLaunch(folders, environment.settings());
    EXPECT_EQ(nextLaunch.getLastCrashLogPath(), std::nullopt);
}

TEST_F(CrashReporterTest, OnlyTheNewestOfThisProgramsCrashLogsCountsAndOnlyOnce) {
    fs::path crashes = folders.crashLogFolder();
    CrashReporter reporter(folders, environment.settings());
    EXPECT_EQ(reporter.getLastCrashLogPath(), std::nullopt) << "no crash folder yet";

    fs::create_directories(crashes);
    auto now = std::chrono::system_clock::now();
    // Ages count back from the one time taken above, so the order of the files doesn't depend on
    // how fast the test runs.
    auto write = [&](const std::string& name, std::chrono::system_clock::duration ago) {
        std::ofstream(crashes / name) << "Signal: 11 (SIGSEGV)\n";
        setModificationTime(crashes / name, now - ago);
    };
    // These two are the newest files in the folder, so only their names can rule them out: one has
    // another prefix, the other the wrong ending.
    write("Texteditor-crash2026-12-18-110000-7.crash", 1min);
    write("Brivaro-crash-log2026-12-18-110000-8.log", 1min);
    EXPECT_EQ(reporter.getLastCrashLogPath(), std::nullopt) << "another program's log and a live log's link";

    // Name and age disagree on purpose. The 10:00 file was modified two hours ago and the 09:00
    // file one hour ago, and the latter is expected: the modification time decides.
    write("Brivaro-crash-log2026-12-18-100000-9.crash", 2h);
    write("Brivaro-crash-log2026-12-18-090000-10.crash", 1h);
    // The first launch reports what it finds, however old.
    EXPECT_EQ(reporter.getLastCrashLogPath(), (crashes / "Brivaro-crash-log2026-12-18-090000-10.crash").string());
    EXPECT_EQ(reporter.getLastCrashLogPath(), std::nullopt);
    EXPECT_TRUE(environment.settings().stringForKey(CrashReporter::kLastCrashDateKey)->ends_with("Z"));

    // Modified before the earlier calls were made but after the log they reported, so it counts as
    // new only if the remembered date is the log's and not the time of asking.
    write("Brivaro-crash-log2026-12-18-115900-11.crash", 1s);
    EXPECT_EQ(reporter.getLastCrashLogPath(), (crashes / "Brivaro-crash-log2026-12-18-115900-11.crash").string());
    EXPECT_EQ(reporter.getLastCrashLogPath(), std::nullopt);
}

TEST(CrashReportSystemLogTest, OnlyTheLinesOfTheSpanAreKeptWithTheirFollowingLines) {
    brv::test::TempDir dir;
    fs::path log = dir.path() / "Brivaro.log";
    std::ofstream(log) << "2026-12-18 10:59:59.999+0000 before\n"
                          "no stamp: belongs to the line before\n"
                          "2026-12-18 12:30:00.000+0100 inside, written an hour east\n"
                          "continued\n"
                          "2026-12-18 06:45:00.500-0500 inside, written five hours west\n"
                          "2026-12-18 12:00:00.001+0000 after\n";
    // The span is 11:00 to 12:00 UTC. 12:30+0100 is 11:30 and 06:45:00.5-0500 is 11:45:00.5, both
    // inside; the first and last stamps miss it by one millisecond each.
    auto from = std::chrono::sys_days{std::chrono::December / 18 / 2026} + 11h;
    EXPECT_EQ(logFileExcerpt(log.string(), from, from + 1h),
              "2026-12-18 12:30:00.000+0100 inside, written an hour east\n"
              "continued\n"
              "2026-12-18 06:45:00.500-0500 inside, written five hours west\n");
    // A span without lines gives no value rather than empty text, and so does a file that isn't
    // there.
    EXPECT_EQ(logFileExcerpt(log.string(), from + 2h, from + 3h), std::nullopt);
    EXPECT_EQ(logFileExcerpt((dir.path() / "missing.log").string(), from, from + 1h), std::nullopt);
}

}  // namespace
}  // namespace brivaro::app
