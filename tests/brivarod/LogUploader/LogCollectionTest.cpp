// Launching the script, reading its outcome, its command line and the state
// copy that goes into the archive.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <QJsonDocument>

#include "brivarod/Extensions/DateAdditions.h"
#include "brivarod/LogCollection.h"
#include "tests/brivarod/LogUploader/LogTestText.h"
#include "tests/support/TestFiles.h"

namespace brivarod {
namespace {

namespace fs = std::filesystem;

using brivarod::test::kGuid;

// The shell takes the script from standard input because of "-s", so the text itself never shows
// up in the command line. The "--" ends the shell's options; whatever follows it becomes $1, $2
// and so on, which collectLogsArguments relies on.
ScriptOutcome runShell(const std::string& script, const std::string& directory = "/") {
    return runScript({"/bin/sh", "-s", "--"}, directory, script);
}

// ---------------------------------------------------------------------------
// Running a script

TEST(RunScriptTest, RunsInTheGivenFolderWithTheDaemonsEnvironment) {
    brv::test::TempDir dir("brv-run-script");
    // Set in this process before the launch, so the script can see it only by inheriting the
    // environment. The variable is removed again right after the run to keep it out of later
    // tests.
    setenv("BRV_COLLECT_TEST_MARK", "marked value", 1);
    const ScriptOutcome outcome =
        runShell("pwd -P; printf '%s\\n' \"$BRV_COLLECT_TEST_MARK\"; exit 3", dir.path().string());
    unsetenv("BRV_COLLECT_TEST_MARK");
    ASSERT_EQ(outcome.kind, ScriptOutcome::Kind::exited);
    EXPECT_EQ(outcome.status, 3);
    // pwd -P prints the path with links resolved, hence the canonical form on this side: a
    // temporary directory reached through a link would otherwise compare unequal.
    EXPECT_EQ(outcome.standardOutput, fs::canonical(dir.path()).string() + "\nmarked value\n");
}

TEST(RunScriptTest, ReadsBothPipesWhileALargeScriptRuns) {
    // More than a pipe holds, in the script and on both outputs: a launcher
    // that writes the whole script first, or reads one pipe after the other,
    // never finishes this.
    std::string script(200 * 1024, '#');
    // The padding is one long comment line, which the shell must read to its end before it reaches
    // the commands. Each pipeline then writes 300000 letters, several times the 64 KiB that a
    // Linux pipe holds by default, first to standard output and then to standard error. Status 7
    // shows that the last line was reached.
    script += "\nhead -c 300000 /dev/zero | tr '\\0' o\nhead -c 300000 /dev/zero | tr '\\0' e >&2\nexit 7\n";
    const ScriptOutcome outcome = runShell(script);
    ASSERT_EQ(outcome.kind, ScriptOutcome::Kind::exited);
    EXPECT_EQ(outcome.status, 7);
    EXPECT_EQ(outcome.standardOutput, std::string(300000, 'o'));
    EXPECT_EQ(outcome.standardError, std::string(300000, 'e'));
}

TEST(RunScriptTest, SurvivesAScriptThatEndsBeforeReadingAllOfItsInput) {
    // The shell stops reading at "exit" and the rest of the text meets a
    // closed pipe: that must not take the daemon down with SIGPIPE.
    const std::string script = "exit 5\n" + std::string(1024 * 1024, '#');
    // A megabyte after the exit line is far more than the pipe can buffer, so the launcher is
    // still writing when the shell goes away. The status must still be the script's own 5, not a
    // write error.
    const ScriptOutcome outcome = runShell(script);
    ASSERT_EQ(outcome.kind, ScriptOutcome::Kind::exited);
    EXPECT_EQ(outcome.status, 5);
}

TEST(RunScriptTest, HandsTheScriptNoneOfTheDaemonsOpenFiles) {
    const int fd = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(fd, 0);
    // The descriptor's number is written into the script, and the shell looks it up in its own
    // /proc entry. The file has to stay open here until the run is over; closed earlier, it would
    // give "closed" for a launcher that leaks descriptors too.
    const ScriptOutcome outcome =
        runShell("if [ -e /proc/self/fd/" + std::to_string(fd) + " ]; then echo open; else echo closed; fi");
    close(fd);
    EXPECT_EQ(outcome.standardOutput, "closed\n");
}

TEST(RunScriptTest, ReportsASignal) {
    // $$ is the shell's own process id, and SIGKILL cannot be caught, so the shell cannot turn it
    // into an exit status. For this kind the status field holds the signal's number.
    const ScriptOutcome outcome = runShell("kill -KILL $$\n");
    ASSERT_EQ(outcome.kind, ScriptOutcome::Kind::signalled);
    EXPECT_EQ(outcome.status, SIGKILL);
}

TEST(RunScriptTest, ReportsAProgramOrFolderThatCannotBeUsed) {
    // A program that cannot be started has to be told apart from a script that ran and failed: the
    // kind is launchFailed and the errno travels in launchError, instead of an exit status such as
    // the shell's 127.
    const ScriptOutcome noProgram = runScript({"/nonexistent/sh", "-s"}, "/", "exit 0\n");
    ASSERT_EQ(noProgram.kind, ScriptOutcome::Kind::launchFailed);
    ASSERT_TRUE(noProgram.launchError);
    EXPECT_EQ(noProgram.launchError->code(), ENOENT);

    // The shell exists this time, so ENOENT can come only from the working folder. Both causes
    // give the same kind and code.
    const ScriptOutcome noFolder = runScript({"/bin/sh", "-s"}, "/nonexistent/folder", "exit 0\n");
    ASSERT_EQ(noFolder.kind, ScriptOutcome::Kind::launchFailed);
    ASSERT_TRUE(noFolder.launchError);
    EXPECT_EQ(noFolder.launchError->code(), ENOENT);
}

// One outcome and the text it must turn into. The status means an exit code for exited and a
// signal number for signalled.
struct OutcomeRow {
    const char* name;
    ScriptOutcome::Kind kind;
    int status;
    const char* expected;  // nullptr: no error
};

// GoogleTest finds this overload by the argument's type and prints the row's name in place of its
// raw bytes.
void PrintTo(const OutcomeRow& row, std::ostream* out) { *out << row.name; }

class ScriptOutcomeErrorTest : public ::testing::TestWithParam<OutcomeRow> {};

TEST_P(ScriptOutcomeErrorTest, GivesTheLogUploadersText) {
    ScriptOutcome outcome;
    outcome.kind = GetParam().kind;
    outcome.status = GetParam().status;
    const auto error = errorForScriptOutcome(outcome);
    // Exit status 0 is the one row without an error, and the early return keeps the checks below
    // from dereferencing an empty optional.
    if (!GetParam().expected) {
        EXPECT_FALSE(error);
        return;
    }
    ASSERT_TRUE(error);
    // The error is a variant, so the alternative is checked as well as the text: another error
    // type with the same description would not do.
    ASSERT_TRUE(std::holds_alternative<LogUploaderError>(*error));
    EXPECT_EQ(localizedDescription(*error), GetParam().expected);
}

// The "other" row has status 0 like the successful one, which shows that the kind decides before
// the status does. Names become part of the test names, so they must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Outcomes, ScriptOutcomeErrorTest,
                         ::testing::Values(OutcomeRow{"exitZero", ScriptOutcome::Kind::exited, 0, nullptr},
                                           OutcomeRow{"exit254", ScriptOutcome::Kind::exited, 254,
                                                      "Unknown exit code 254 from run collect logs script."},
                                           OutcomeRow{"exit1", ScriptOutcome::Kind::exited, 1,
                                                      "Unknown exit code 1 from run collect logs script."},
                                           OutcomeRow{"signal", ScriptOutcome::Kind::signalled, 9,
                                                      "Uncaught signal when trying to run collect logs script."},
                                           OutcomeRow{"other", ScriptOutcome::Kind::other, 0, "Unknown error"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The command line

class LocalZone : public ::testing::Test {
protected:
    // Eastern European time: +0200 in winter, +0300 in summer.
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        // POSIX writes the offset as what is added to local time to get UTC, so "-2" means two
        // hours east. Summer time runs from the last Sunday of March at 3:00 to the last Sunday of
        // October at 4:00. Spelling the rule out makes the test independent of the machine's zone
        // files.
        setenv("TZ", "EET-2EEST,M3.5.0/3,M10.5.0/4", 1);
        // The C library may keep the zone it read earlier; tzset makes it take up the new value,
        // here and after the restore.
        tzset();
    }
    void TearDown() override {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Empty when TZ was not set at all, which differs from TZ set to an empty text; TearDown
    // removes the variable in that case.
    std::optional<std::string> saved_;
};

using CollectLogsDateTest = LocalZone;

TEST_F(CollectLogsDateTest, WritesLocalTimeWithTheOffsetAndTheCalendarYear) {
    // The first of May falls in summer time, so 09:00 UTC is 12:00 local.
    EXPECT_EQ(collectLogsDateString(*dateFromIso8601("2024-05-01T09:00:00Z")), "2024-05-01 12:00:00+0300");
    // 30 December 2024 belongs to week 1 of 2025; the calendar year stays.
    EXPECT_EQ(collectLogsDateString(*dateFromIso8601("2024-12-30T10:15:30Z")), "2024-12-30 12:15:30+0200");
}

TEST_F(CollectLogsDateTest, ArgumentsCarryTheWindowOnlyWithBothDates) {
    Recording recording;
    recording.guid = kGuid;
    recording.path = "/home/u/My Recordings/lecture 1";
    const std::string uuid = "0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0";
    const std::vector<std::string> four{"/bin/sh", "-s", "--", kGuid, uuid, recording.path, "/var/archive dir"};

    EXPECT_EQ(collectLogsArguments(recording, uuid, "/var/archive dir"), four);
    recording.startDate = dateFromIso8601("2024-12-31T22:30:00Z");
    // A start date alone adds nothing: the command line stays at four arguments, not five, since
    // the script could not tell which end of the window a single date is.
    EXPECT_EQ(collectLogsArguments(recording, uuid, "/var/archive dir"), four);

    recording.endDate = dateFromIso8601("2024-12-31T23:30:00Z");
    std::vector<std::string> six = four;
    // The window is an hour wider than the recording on both sides. The start, 22:30 UTC, is 00:30
    // on 1 January local time and becomes 23:30 on 31 December; the end, 23:30 UTC, is 01:30 and
    // becomes 02:30. The pair therefore also crosses a year's end.
    six.push_back("2024-12-31 23:30:00+0200");
    six.push_back("2025-01-01 02:30:00+0200");
    EXPECT_EQ(collectLogsArguments(recording, uuid, "/var/archive dir"), six);
}

// ---------------------------------------------------------------------------
// The state copy

QJsonArray parseArray(const char* text) { return QJsonDocument::fromJson(QByteArray(text)).array(); }

// Tokens go with their key, while signed addresses keep everything before the "?". The recording's
// path has a "?" too and stays whole, so the cut must go by the key and not by the look of the
// value. The nesting checks that every depth is reached.
TEST(RedactedStateTest, DropsTokensAndSignaturesAndKeepsTheRest) {
    const QJsonArray state = parseArray(R"([{
        "authToken": "secret-token",
        "hostname": "brivaro.example.com",
        "fileUploaders": [{
            "state": {"name": "failed", "recoveryState": {
                "name": "uploadingDirect", "fileIdentifier": "F-1",
                "signedUrl": "https://store.example.com/b/k?X-Amz-Signature=abc&X-Amz-Credential=id"}},
            "partUploaders": [{"part": {"number": 1},
                               "state": {"name": "uploading", "signedUrl": "https://s/b/k?partNumber=1&sig=1"}}]
        }],
        "recording": {"path": "/r/a?b"}
    }])");

    const QJsonArray expected = parseArray(R"([{
        "hostname": "brivaro.example.com",
        "fileUploaders": [{
            "state": {"name": "failed", "recoveryState": {
                "name": "uploadingDirect", "fileIdentifier": "F-1",
                "signedUrl": "https://store.example.com/b/k"}},
            "partUploaders": [{"part": {"number": 1},
                               "state": {"name": "uploading", "signedUrl": "https://s/b/k"}}]
        }],
        "recording": {"path": "/r/a?b"}
    }])");

    EXPECT_EQ(redactedRecordingState(state), expected);
}

TEST(StateForLogArchiveTest, WritesTheRedactedCopyPrivately) {
    brv::test::TempDir dir("brv-state-copy");
    const QJsonArray state = parseArray(
        R"([{"authToken": "t0k3n", "state": {"name": "uploadingDirect", "signedUrl": "https://s/k?sig=1"}}])");

    brv::Error error;
    ASSERT_TRUE(writeStateForLogArchive(dir.path().string(), kGuid, state, &error)) << error.message();

    const fs::path copy = dir.path() / kGuid / "brivarod-state.json";
    const std::string text = brv::test::readFile(copy);
    EXPECT_EQ(text.find("t0k3n"), std::string::npos) << text;
    EXPECT_EQ(text.find("authToken"), std::string::npos) << text;
    EXPECT_EQ(text.find('?'), std::string::npos) << text;
    // The closing quote right after the "k" shows that the address ends there, with neither the
    // query nor a leftover separator.
    EXPECT_NE(text.find("\"https://s/k\""), std::string::npos) << text;
    struct stat info {};
    ASSERT_EQ(stat(copy.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(StateForLogArchiveTest, StaysInsideTheArchiveDirectory) {
    brv::test::TempDir dir("brv-state-copy");
    const fs::path archive = dir.path() / "archive";
    fs::create_directories(archive);
    brv::Error error;

    // Seen from the archive directory, "../outside" is its sibling in the temporary directory, so
    // the test can look there for anything written by mistake.
    EXPECT_FALSE(writeStateForLogArchive(archive.string(), "../outside", QJsonArray(), &error));
    EXPECT_FALSE(fs::exists(dir.path() / "outside"));

    // A link in place of the guid's folder would put the file elsewhere.
    fs::create_directories(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", archive / kGuid);
    // The guid itself is well formed here, so checking the name is not enough: the folder on disk
    // has to be looked at too, and a link must be refused before the file is created.
    EXPECT_FALSE(writeStateForLogArchive(archive.string(), kGuid, QJsonArray(), &error));
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "brivarod-state.json"));
}

}  // namespace
}  // namespace brivarod
