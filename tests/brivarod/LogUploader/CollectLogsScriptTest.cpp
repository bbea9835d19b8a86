// The collection script as the program carries it, run for real by /bin/sh.

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "brivarod/LogCollection.h"
#include "tests/brivarod/LogUploader/LogTestText.h"
#include "tests/support/TestFiles.h"

namespace brivarod {
namespace {

namespace fs = std::filesystem;

using brivarod::test::kGuid;
// Part of the zip's file name, log-<uuid>.zip, so the tests can work out the archive's path before
// the script runs.
constexpr const char* kUuid = "0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0";
// Follows "Usage: /bin/sh" in the refusal message: the script is read from standard input, so its
// $0 is the shell's own path and not a script file. The bracketed arguments are optional; the
// first four are required.
constexpr const char* kUsageTail =
    " <recording-guid> <uuid> <recording-directory> <brivarod-archive-directory> [start] [end]";

// Creates or overwrites the file, but not its folder, which must exist already. A failed open or
// write is not reported here and shows only in a later expectation.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

using brivarod::test::lines;

class CollectLogsScriptTest : public ::testing::Test {
protected:
    // Makes the archive and recording folders but not the log folder inside the archive, so each
    // test decides whether that one is absent, a real folder or a link.
    void SetUp() override {
        // Blanks on purpose: the default recordings folder has one.
        archive = dir.path() / "brivarod archive";
        recordingDir = dir.path() / "My Recordings" / "lecture 1";
        fs::create_directories(archive);
        fs::create_directories(recordingDir);
    }

    // "-s" makes the shell read the script from standard input, which is the last argument of
    // runScript. "--" ends the shell's own options, so the arguments arrive as $1, $2 and so on
    // even if one begins with a dash.
    ScriptOutcome run(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{kCollectLogsShell, "-s", "--"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return runScript(argv, archive.string(), embeddedCollectLogsScript());
    }
    ScriptOutcome runWithFourArguments() { return run({kGuid, kUuid, recordingDir.string(), archive.string()}); }

    // The log folder is named by the guid and the zip by the uuid. Both sit directly in the
    // archive directory, so the zip is not inside the folder it packs.
    fs::path logFolder() const { return archive / kGuid; }
    fs::path zipPath() const { return archive / (std::string("log-") + kUuid + ".zip"); }

    // What the daemon leaves in the recording's log folder before the script runs.
    void placeDaemonFiles() {
        fs::create_directories(logFolder());
        writeText(logFolder() / "Upload.log", "2024-05-01 09:00:00.000+0000 Uploaded file\n");
        writeText(logFolder() / "brivarod-state.json", "[\n]\n");
    }

    // Lists the zip with one name per line and sorts the names, so tests don't depend on the order
    // of packing. The checks are EXPECT because gtest's ASSERT macros can't be used in a function
    // that returns a value; after a failure the list is still returned.
    std::vector<std::string> zipEntries() {
        const ScriptOutcome listing = runScript({"/usr/bin/unzip", "-Z1", zipPath().string()}, archive.string(), "");
        EXPECT_EQ(listing.kind, ScriptOutcome::Kind::exited);
        EXPECT_EQ(listing.status, 0) << listing.standardError;
        auto entries = lines(listing.standardOutput);
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    std::vector<std::string> expectedEntries(std::vector<std::string> entries) {
        // The status tool is run only where it is installed.
        if (access(BRIVAROD_STATUS_INSTALLED_PATH, X_OK) == 0) entries.push_back("brivarod-status.txt");
        // Sorted the same way as zipEntries, by byte value: capitals come before small letters,
        // and the status file appended last moves between "brivarod-state.json" and
        // "system_summary.txt".
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    brv::test::TempDir dir{"brv-collect-logs"};
    fs::path archive;
    fs::path recordingDir;
};

// Rebuilds the expected text from the source script by putting the installed path in place of the
// marker, then compares it with the embedded script byte for byte. Only the first marker is
// replaced.
TEST_F(CollectLogsScriptTest, ProgramCarriesTheScriptWithTheInstalledStatusToolPath) {
    std::string source = brv::test::readFile(BRIVAROD_COLLECT_LOGS_SOURCE);
    ASSERT_FALSE(source.empty());
    const std::string marker = "@BRIVAROD_STATUS_PATH@";
    const auto at = source.find(marker);
    // Must stop the test here: replace() at npos would throw.
    ASSERT_NE(at, std::string::npos);
    source.replace(at, marker.size(), BRIVAROD_STATUS_INSTALLED_PATH);
    EXPECT_EQ(std::string(embeddedCollectLogsScript()), source);
}

// A row holds a function and not finished arguments, because the table is built before the fixture
// has made the temporary folders whose paths go into the arguments and messages.
struct RefusalRow {
    const char* name;
    int expectedStatus;
    // Given the archive path the test made, the arguments and the expected first output line.
    std::function<std::pair<std::vector<std::string>, std::string>(const fs::path& dir, const fs::path& recording)>
        make;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of RefusalRow.
// Without it a failure would show the row as raw bytes.
void PrintTo(const RefusalRow& row, std::ostream* out) { *out << row.name; }

class CollectLogsRefusalTest : public CollectLogsScriptTest, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(CollectLogsRefusalTest, EndsWithItsStatusAndMessageAndMakesNothing) {
    // The first path handed over is the root of the temporary directory, not the archive inside
    // it; rows that need the real archive append "brivarod archive" themselves.
    const auto [arguments, message] = GetParam().make(dir.path(), recordingDir);
    const ScriptOutcome outcome = run(arguments);
    ASSERT_EQ(outcome.kind, ScriptOutcome::Kind::exited) << outcome.standardError;
    EXPECT_EQ(outcome.status, GetParam().expectedStatus);
    // Compares the whole output, so a refusal must print its one line and nothing before or after
    // it.
    EXPECT_EQ(lines(outcome.standardOutput), std::vector<std::string>{message});
    EXPECT_FALSE(fs::exists(logFolder()));
    EXPECT_FALSE(fs::exists(zipPath()));
}

// The last argument turns each row's name into part of the test name, so names must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Refusals, CollectLogsRefusalTest,
    ::testing::Values(
        RefusalRow{"threeArguments", 255,
                   [](const fs::path&, const fs::path& recording) {
                       return std::make_pair(std::vector<std::string>{kGuid, kUuid, recording.string()},
                                             std::string("Usage: /bin/sh") + kUsageTail);
                   }},
        RefusalRow{"archiveMissing", 254,
                   [](const fs::path& dir, const fs::path& recording) {
                       const std::string missing = (dir / "no such archive").string();
                       return std::make_pair(std::vector<std::string>{kGuid, kUuid, recording.string(), missing},
                                             missing + " does not exist.");
                   }},
        RefusalRow{"archiveIsAFile", 253,
                   [](const fs::path& dir, const fs::path& recording) {
                       // Exists but is no directory, so it gets past the check behind 254 and has
                       // to be refused by the next one, with 253.
                       const fs::path file = dir / "plain file";
                       writeText(file, "x");
                       return std::make_pair(std::vector<std::string>{kGuid, kUuid, recording.string(), file.string()},
                                             file.string() + " is not a directory.");
                   }},
        // The guid names a folder inside the archive directory; it must not lead out of it.
        RefusalRow{"guidLeavesTheArchive", 255,
                   [](const fs::path& dir, const fs::path& recording) {
                       // The archive directory is the real one here, so the guid alone can cause
                       // the refusal. It is answered like a wrong argument count, with the usage
                       // line and 255.
                       return std::make_pair(std::vector<std::string>{"../outside", kUuid, recording.string(),
                                                                      (dir / "brivarod archive").string()},
                                             std::string("Usage: /bin/sh") + kUsageTail);
                   }},
        RefusalRow{"uuidIsDotDot", 255,
                   [](const fs::path& dir, const fs::path& recording) {
                       return std::make_pair(std::vector<std::string>{kGuid, "..", recording.string(),
                                                                      (dir / "brivarod archive").string()},
                                             std::string("Usage: /bin/sh") + kUsageTail);
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CollectLogsScriptTest, CollectsAFlatArchiveFromFoldersWithBlanks) {
    placeDaemonFiles();
    writeText(recordingDir / "Brivaro.log", "application log line\n");

    // Passes both optional times. Each contains a blank and must reach the script as one argument;
    // in UTC they span 08:00 to 10:00.
    const ScriptOutcome outcome = run({kGuid, kUuid, recordingDir.string(), archive.string(),
                                       "2024-05-01 10:00:00+0200", "2024-05-01 12:00:00+0200"});

    ASSERT_EQ(outcome.kind, ScriptOutcome::Kind::exited);
    ASSERT_EQ(outcome.status, 0) << outcome.standardOutput << outcome.standardError;
    const std::vector<std::string> output = lines(outcome.standardOutput);
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(output.front(), "Collecting logs in " + logFolder().string());
    EXPECT_EQ(output.back(), "Successfully collected logs: " + zipPath().string());
    // A step that fails prints this phrase without changing the exit status, so status 0 alone
    // would not show that every step worked.
    EXPECT_EQ(outcome.standardOutput.find("failed with code"), std::string::npos) << outcome.standardOutput;
    // The trace goes to standard error, where the daemon logs it as the execution log.
    EXPECT_NE(outcome.standardError.find("+ "), std::string::npos);

    // The names carry no folder prefix, which is what makes the archive flat.
    EXPECT_EQ(zipEntries(),
              expectedEntries({"Brivaro.log", "Upload.log", "brivarod-state.json", "system_summary.txt"}));
    EXPECT_EQ(brv::test::readFile(logFolder() / "Brivaro.log"), "application log line\n");
    const std::string summary = brv::test::readFile(logFolder() / "system_summary.txt");
    EXPECT_NE(summary.find("Linux"), std::string::npos) << summary;       // uname -a
    EXPECT_NE(summary.find("Filesystem"), std::string::npos) << summary;  // df -lh
}

// A missing application log costs only its own entry: the failed copy is reported with its code,
// the remaining files are still packed and the script exits with 0.
TEST_F(CollectLogsScriptTest, WithoutBrivaroLogReportsTheCopyAndStillSucceeds) {
    placeDaemonFiles();

    const ScriptOutcome outcome = runWithFourArguments();

    ASSERT_EQ(outcome.kind, ScriptOutcome::Kind::exited);
    EXPECT_EQ(outcome.status, 0);
    const auto output = lines(outcome.standardOutput);
    EXPECT_NE(std::find(output.begin(), output.end(), "Collecting Brivaro Recorder logs failed with code: 1"),
              output.end())
        << outcome.standardOutput;
    EXPECT_EQ(zipEntries(), expectedEntries({"Upload.log", "brivarod-state.json", "system_summary.txt"}));
}

TEST_F(CollectLogsScriptTest, DoesNotFollowALinkInPlaceOfBrivaroLog) {
    placeDaemonFiles();
    const fs::path secret = dir.path() / "secret.txt";
    writeText(secret, "not for the archive\n");
    // The target exists and is readable, so a copy that followed the link would succeed and put
    // the secret's text into the archive.
    fs::create_symlink(secret, recordingDir / "Brivaro.log");

    const ScriptOutcome outcome = runWithFourArguments();

    ASSERT_EQ(outcome.kind, ScriptOutcome::Kind::exited);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_NE(outcome.standardOutput.find("Collecting Brivaro Recorder logs failed with code: 1"), std::string::npos);
    // symlink_status looks at the entry itself. Plain exists() follows links and would call a
    // copied link with a missing target absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(logFolder() / "Brivaro.log")));
    EXPECT_EQ(zipEntries(), expectedEntries({"Upload.log", "brivarod-state.json", "system_summary.txt"}));
}

TEST_F(CollectLogsScriptTest, RefusesALinkInPlaceOfTheRecordingsLogFolder) {
    // Whatever the link points at must neither be written to nor end up in the archive.
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    writeText(elsewhere / "private.txt", "not for the archive\n");
    // The link leads to a real directory, so a directory test that follows links would accept it.
    // The script has to notice the link itself, and answers with the 253 of a non-directory.
    fs::create_directory_symlink(elsewhere, logFolder());
    // Gives the script something to copy, so going on past the link would leave a visible file in
    // the linked folder.
    writeText(recordingDir / "Brivaro.log", "application log line\n");

    const ScriptOutcome outcome = runWithFourArguments();

    ASSERT_EQ(outcome.kind, ScriptOutcome::Kind::exited) << outcome.standardError;
    EXPECT_EQ(outcome.status, 253);
    EXPECT_EQ(lines(outcome.standardOutput), std::vector<std::string>{logFolder().string() + " is not a directory."});
    EXPECT_FALSE(fs::exists(zipPath()));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(elsewhere)) left.push_back(entry.path().filename().string());
    // Comparing the full listing catches any file written through the link, whatever its name.
    EXPECT_EQ(left, std::vector<std::string>{"private.txt"});
}

TEST_F(CollectLogsScriptTest, ReportsAMissingStateCopyAndAppendsTheSummaryOnASecondRun) {
    // The folder is there but holds no daemon files, so the state copy fails in both runs.
    fs::create_directories(logFolder());

    const ScriptOutcome first = runWithFourArguments();
    // Runs on what the first run left behind, the summary and the zip included, and must still
    // exit with 0.
    const ScriptOutcome second = runWithFourArguments();

    for (const ScriptOutcome* outcome : {&first, &second}) {
        ASSERT_EQ(outcome->kind, ScriptOutcome::Kind::exited);
        EXPECT_EQ(outcome->status, 0);
        EXPECT_NE(outcome->standardOutput.find("Collecting brivarod state failed with code: 1"), std::string::npos);
    }
    const std::string summary = brv::test::readFile(logFolder() / "system_summary.txt");
    const std::string osLine = "PRETTY_NAME=";
    const auto firstAt = summary.find(osLine);
    ASSERT_NE(firstAt, std::string::npos) << summary;
    // Searching from firstAt + 1 skips the first hit, so a second copy of the line must follow it.
    // A summary started afresh by the second run would hold only that run's line.
    EXPECT_NE(summary.find(osLine, firstAt + 1), std::string::npos) << "the second run replaced the summary";
}

}  // namespace
}  // namespace brivarod
