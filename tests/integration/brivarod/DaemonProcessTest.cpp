// The brivarod program as the application meets it: a child process on the
// session bus, uploading real files to devserver's store, killed and started
// again, its status read over the bus and by brivarod_status.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <signal.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QUrlQuery>

#include "BrivarodHarness.h"
#include "keychain/SecretServiceKeychain.h"

namespace brivarod::integration {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
const std::string kGuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";

class DaemonProcessTest : public ::testing::Test {
protected:
    void startDaemon(BrivarodHarness::Options options = {}) {
        bool fatal = false;
        if (auto why = harness_.setUp(std::move(options), &fatal)) {
            if (fatal) FAIL() << *why;
            GTEST_SKIP() << *why;
        }
    }

    // Five stream files (one of 23 MiB that goes up in 5 MiB parts, one
    // empty, three small) and a PowerPoint copy as the event stream.
    TestRecording lectureRecording(const std::string& guid) {
        return RecordingBuilder(recordings_.path() / guid, guid)
            .stream("screen.mp4", 23 * kMiB, "screen.mp4")
            .stream("empty.mp4", 0, "empty.mp4")
            .stream("Camera/camera.mp4", 700 * 1024 + 3, "Camera/camera.mp4")
            .stream("Camera/microphone.aac", 96 * 1024, "Camera/microphone.aac")
            .stream("cues.txt", 1, "cues.txt")
            .event("Lecture.ppt", 180 * 1024 + 11, "lecture_et/lecture.ppt")
            .extra("Brivaro.log", "recorder log line one\nrecorder log line two\n")
            .build();
    }

    void expectStoredByteIdentical(const TestRecording& recording) {
        for (const RecordingFile* file : recording.allFiles()) {
            auto info = harness_.server().objectInfo(file->uploadName);
            ASSERT_TRUE(info) << "no object for " << file->uploadName;
            EXPECT_EQ(info->size, file->bytes.size()) << file->uploadName;
            EXPECT_EQ(info->md5Hex, md5Hex(file->bytes)) << file->uploadName;
            if (info->md5Hex != md5Hex(file->bytes)) describeDifference(*file);
        }
    }

    // Which 5 MiB pieces of a stored file differ, and what they hold instead.
    void describeDifference(const RecordingFile& file) {
        auto stored = harness_.server().fetchObject(file.uploadName);
        if (!stored) return;
        const std::size_t piece = 5 * kMiB;
        for (std::size_t offset = 0; offset < file.bytes.size(); offset += piece) {
            const std::string expected = file.bytes.substr(offset, piece);
            const std::string got = stored->substr(offset, piece);
            if (expected == got) continue;
            std::string holds = "unknown bytes";
            for (std::size_t other = 0; other < file.bytes.size(); other += piece)
                if (file.bytes.substr(other, piece) == got) holds = "the piece at " + std::to_string(other);
            std::size_t firstDifference = 0;
            while (firstDifference < got.size() && got[firstDifference] == expected[firstDifference]) ++firstDifference;
            ADD_FAILURE() << file.uploadName << ": the piece at " << offset << " holds " << holds
                          << ", first difference at +" << firstDifference;
        }
    }

    // The sign-in cookie goes to the upload API and never to the store.
    void expectCookieOnlyOnTheApi() {
        int apiLines = 0, storeLines = 0;
        for (const QJsonObject& line : harness_.server().requestLog()) {
            const std::string route = line.value("route").toString().toStdString();
            const bool hasCookie = line.value("headers").toObject().contains("Cookie");
            if (route.rfind("store.", 0) == 0) {
                ++storeLines;
                EXPECT_FALSE(hasCookie) << route << " " << line.value("path").toString().toStdString();
            } else if (route.rfind("upload.", 0) == 0) {
                ++apiLines;
                EXPECT_TRUE(hasCookie) << route;
            }
        }
        EXPECT_GT(apiLines, 0);
        EXPECT_GT(storeLines, 0);
    }

    // The token lives in the keyring only: the state files say "" and are
    // private, and no file the daemon wrote holds the token or a signature.
    void expectNoSecretsOnDisk() {
        for (const auto& stateFile : {harness_.stateFile(), harness_.logStateFile()}) {
            if (!std::filesystem::exists(stateFile)) continue;
            const auto perms = std::filesystem::status(stateFile).permissions();
            EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
                << stateFile;
            for (const QJsonObject& object : findObjects(readJsonFile(stateFile), [](const QJsonObject& o) {
                     return o.contains("authToken");
                 }))
                EXPECT_EQ(object.value("authToken").toString(), "") << stateFile;
        }
        const std::filesystem::path keyrings = harness_.home().home() / ".local" / "share" / "keyrings";
        for (auto it = std::filesystem::recursive_directory_iterator(harness_.home().root());
             it != std::filesystem::recursive_directory_iterator(); ++it) {
            if (it->path() == keyrings) {
                it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file()) continue;
            const std::string text = brv::test::readFile(it->path());
            EXPECT_EQ(text.find(harness_.token()), std::string::npos) << "the token is in " << it->path();
            EXPECT_EQ(text.find("Signature="), std::string::npos) << "a URL signature is in " << it->path();
        }
    }

    void expectStatusOk(const std::optional<int>& exitCode) {
        ASSERT_TRUE(exitCode.has_value()) << "brivarod did not end normally on SIGTERM";
        EXPECT_EQ(*exitCode, 0);
    }

    std::string diagnostics() {
        std::string text = "\n--- brivarod output ---\n" + harness_.daemon().output();
        if (auto entry = harness_.status(kGuid))
            text += "\n--- error of " + kGuid + ": " + entry->value("error").toString().toStdString();
        text += "\n--- requests ---";
        for (const QJsonObject& line : harness_.server().requestLog()) {
            text += "\n" + line.value("time").toString().toStdString() + " " +
                    line.value("route").toString().toStdString() + " " +
                    std::to_string(line.value("status").toInt()) + " " +
                    line.value("notes").toObject().value("operation").toString().toStdString() + " " +
                    line.value("path").toString().toStdString();
        }
        const std::string uploadLog = brv::test::readFile(archive() / kGuid / "Upload.log");
        text += "\n--- Upload.log (end) ---\n" + uploadLog.substr(uploadLog.size() > 6000 ? uploadLog.size() - 6000 : 0);
        return text;
    }

    std::filesystem::path archive() { return harness_.home().archiveDirectory(); }

    static std::string logArchiveName(const std::string& guid) { return "log-" + guid + ".zip"; }

    // The log upload of `guid` is over: its object is stored, nothing of it
    // is left in the archive folder, and no log uploader is saved any more.
    bool logUploadFinished(const std::string& guid) {
        if (!harness_.server().objectInfo(logArchiveName(guid))) return false;
        if (std::filesystem::exists(archive() / guid)) return false;
        for (const auto& entry : std::filesystem::directory_iterator(archive()))
            if (entry.path().filename().string().rfind("log-", 0) == 0 &&
                entry.path().extension() == ".zip")
                return false;
        const QJsonValue saved = readJsonFile(harness_.logStateFile());
        return saved.isArray() && saved.toArray().isEmpty();
    }

    // The stored log archive: flat, with the application's log as placed, the
    // daemon's state without signatures or tokens, and no secret anywhere.
    void expectLogArchive(const std::string& guid, const std::string& brivaroLog, std::string* uploadLog = nullptr) {
        auto bytes = harness_.server().fetchObject(logArchiveName(guid));
        ASSERT_TRUE(bytes) << "the log archive cannot be fetched";
        const std::filesystem::path zip = recordings_.path() / ("fetched-" + guid + ".zip");
        std::ofstream(zip, std::ios::binary) << *bytes;

        const std::vector<std::string> entries = zipEntries(zip);
        for (const std::string& entry : entries) EXPECT_EQ(entry.find('/'), std::string::npos) << entry;
        const std::set<std::string> names(entries.begin(), entries.end());
        for (const char* expected : {"Brivaro.log", "brivarod-state.json", "Upload.log", "system_summary.txt"})
            EXPECT_TRUE(names.count(expected)) << "missing from the archive: " << expected;

        EXPECT_EQ(zipEntry(zip, "Brivaro.log"), brivaroLog);
        if (uploadLog) *uploadLog = zipEntry(zip, "Upload.log").value_or("");

        const std::string stateText = zipEntry(zip, "brivarod-state.json").value_or("");
        const QJsonDocument state = QJsonDocument::fromJson(QByteArray::fromStdString(stateText));
        ASSERT_FALSE(state.isNull()) << stateText;
        const QJsonValue root = state.isArray() ? QJsonValue(state.array()) : QJsonValue(state.object());
        EXPECT_TRUE(findObjects(root, [](const QJsonObject& o) { return o.contains("authToken"); }).empty());
        const auto withUrl = findObjects(root, [](const QJsonObject& o) { return o.contains("signedUrl"); });
        for (const QJsonObject& object : withUrl)
            EXPECT_FALSE(object.value("signedUrl").toString().contains('?')) << stateText;
        EXPECT_NE(stateText.find(guid), std::string::npos) << "the state copy does not hold the recording";

        for (const std::string& entry : entries) {
            const std::string text = zipEntry(zip, entry).value_or("");
            EXPECT_EQ(text.find(harness_.token()), std::string::npos) << "the token is in " << entry;
            EXPECT_EQ(text.find("Signature="), std::string::npos) << "a URL signature is in " << entry;
        }
    }

    brv::test::TempDir recordings_{"brivarod-it-recordings"};
    BrivarodHarness harness_;
};

TEST_F(DaemonProcessTest, UploadsRecordingByteIdentical) {
    startDaemon();
    if (IsSkipped() || HasFatalFailure()) return;
    const TestRecording recording = lectureRecording(kGuid);

    auto accepted = harness_.submit(recording);
    ASSERT_TRUE(accepted.ok()) << accepted.error().description();
    ASSERT_TRUE(harness_.waitForState(kGuid, "uploaded")) << "state: " << harness_.stateOf(kGuid) << diagnostics();

    expectStoredByteIdentical(recording);

    // Each completion was checked by the server against the stored object.
    std::set<std::string> completedMd5s;
    for (const QJsonObject& line : harness_.server().requestLog("upload.update")) {
        const QJsonObject notes = line.value("notes").toObject();
        if (notes.value("operation").toString() == "complete" && line.value("status").toInt() == 200)
            completedMd5s.insert(notes.value("md5").toString().toStdString());
    }
    for (const RecordingFile* file : recording.allFiles())
        EXPECT_TRUE(completedMd5s.count(md5Hex(file->bytes))) << "no completion for " << file->uploadName;

    // The 23 MiB file went up as five parts, each PUT once.
    const auto puts = partPuts(harness_.server().requestLog("store.put"), UploadServer::objectKey("screen.mp4"));
    EXPECT_EQ(std::multiset<int>(puts.begin(), puts.end()), (std::multiset<int>{1, 2, 3, 4, 5}));

    expectCookieOnlyOnTheApi();
    expectNoSecretsOnDisk();

    // The finished status: every file uploaded, in the order handed over.
    auto entry = harness_.status(kGuid);
    ASSERT_TRUE(entry);
    const QVariantList files = entry->value("files").toList();
    ASSERT_EQ(files.size(), 6);
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QVariantMap file = files[i].toMap();
        EXPECT_EQ(file.value("path").toString().toStdString(), recording.allFiles()[i]->path);
        EXPECT_EQ(file.value("state").toString(), "uploaded");
        EXPECT_EQ(file.value("percentComplete").toString(), "100.00") << file.value("path").toString().toStdString();
    }

    expectStatusOk(harness_.daemon().terminate());
}


TEST_F(DaemonProcessTest, ShowsProgressInStatusWithTextLeaves) {
    // Two slots and slow store PUTs: the parts of the big file finish one
    // pair at a time, so the status passes through partial progress.
    BrivarodHarness::Options options;
    options.concurrentUploadLimit = 2;
    options.faults = {"route=store.put,delay=300"};
    startDaemon(options);
    if (IsSkipped() || HasFatalFailure()) return;
    const TestRecording recording = lectureRecording(kGuid);
    ASSERT_TRUE(harness_.submit(recording).ok());

    std::vector<QVariantMap> snapshots;
    ASSERT_TRUE(waitUntil([&] {
        auto entry = harness_.status(kGuid);
        if (entry) snapshots.push_back(*entry);
        return entry && entry->value("state").toString() == "uploaded";
    }, 90s)) << diagnostics();

    const QRegularExpression percentPattern("^[0-9]+\\.[0-9][0-9]$");
    // A data task's state is shown exactly when there is one.
    const auto expectDataTaskShape = [](const QVariantMap& entry) {
        const QString hasTask = entry.value("hasDataTask").toString();
        EXPECT_TRUE(hasTask == "true" || hasTask == "false") << hasTask.toStdString();
        if (hasTask == "true")
            EXPECT_TRUE(QStringList({"running", "suspended", "canceling", "completed"})
                            .contains(entry.value("dataTaskState").toString()))
                << entry.value("dataTaskState").toString().toStdString();
        else
            EXPECT_FALSE(entry.contains("dataTaskState"));
    };
    bool sawRunningTask = false;
    const QRegularExpression digits("^[0-9]+$");
    const std::string screenPath = recording.streams[0].path;
    std::vector<double> screenProgress;
    bool sawPartsOfScreen = false;
    for (const QVariantMap& snapshot : snapshots) {
        for (const std::string& bad : nonTextLeaves(snapshot)) ADD_FAILURE() << bad;
        EXPECT_EQ(snapshot.value("guid").toString().toStdString(), kGuid);
        EXPECT_EQ(snapshot.value("deliveryId").toString().toStdString(), kDeliveryId);
        EXPECT_EQ(snapshot.value("sessionId").toString().toStdString(), kSessionId);
        for (const QVariant& fileValue : snapshot.value("files").toList()) {
            const QVariantMap file = fileValue.toMap();
            const QString percent = file.value("percentComplete").toString();
            EXPECT_TRUE(percentPattern.match(percent).hasMatch()) << percent.toStdString();
            EXPECT_TRUE(digits.match(file.value("bytesWritten").toString()).hasMatch());
            expectDataTaskShape(file);
            for (const QVariant& partValue : file.value("parts").toList()) {
                const QVariantMap part = partValue.toMap();
                expectDataTaskShape(part);
                if (part.value("dataTaskState").toString() == "running") sawRunningTask = true;
                EXPECT_TRUE(percentPattern.match(part.value("percentComplete").toString()).hasMatch());
                EXPECT_TRUE(digits.match(part.value("bytesWritten").toString()).hasMatch());
            }
            if (file.value("path").toString().toStdString() != screenPath) continue;
            screenProgress.push_back(percent.toDouble());
            const QVariantList parts = file.value("parts").toList();
            if (parts.size() == 5) {
                sawPartsOfScreen = true;
                for (qsizetype i = 0; i < parts.size(); ++i)
                    EXPECT_EQ(parts[i].toMap().value("number").toString(), QString::number(i + 1));
            }
        }
    }
    EXPECT_TRUE(sawPartsOfScreen) << "the big file never listed its five parts";
    EXPECT_TRUE(sawRunningTask) << "no part was ever seen with its transfer running";
    EXPECT_FALSE(snapshots.back().contains("error"));
    EXPECT_TRUE(std::any_of(screenProgress.begin(), screenProgress.end(), [](double p) { return p > 0 && p < 100; }))
        << "no partial progress seen in " << snapshots.size() << " snapshots";
    EXPECT_TRUE(std::is_sorted(screenProgress.begin(), screenProgress.end())) << "progress went backwards";
    ASSERT_FALSE(screenProgress.empty());
    EXPECT_EQ(screenProgress.back(), 100.0);
}

TEST_F(DaemonProcessTest, CollectsUploadsAndRemovesTheLogArchive) {
    startDaemon();
    if (IsSkipped() || HasFatalFailure()) return;
    const TestRecording recording = lectureRecording(kGuid);
    ASSERT_TRUE(harness_.submit(recording).ok());
    ASSERT_TRUE(harness_.waitForState(kGuid, "uploaded")) << diagnostics();
    ASSERT_TRUE(waitUntil([&] { return logUploadFinished(kGuid); }, 60s)) << diagnostics();

    expectLogArchive(kGuid, brv::test::readFile(std::filesystem::path(recording.folder) / "Brivaro.log"));
    // The archive went up like any other file: the completion was checked.
    auto info = harness_.server().objectInfo(logArchiveName(kGuid));
    ASSERT_TRUE(info);
    EXPECT_GT(info->size, 0u);
    expectCookieOnlyOnTheApi();
    // The recording stays known, uploaded.
    EXPECT_EQ(harness_.stateOf(kGuid), "uploaded");
    expectStatusOk(harness_.daemon().terminate());
}

TEST_F(DaemonProcessTest, ResumesAMultipartUploadAfterKillWithoutResendingSavedParts) {
    // One slot and one part URL per request, each answered slowly: the parts
    // go up strictly one after the other, and between two of them the daemon
    // waits for the server, not the store. The kill comes in such a wait, so
    // no PUT of the killed process is left to reach the store after the
    // restarted one has sent the same part again.
    BrivarodHarness::Options options;
    options.concurrentUploadLimit = 1;
    options.extraSettings["BatchedPartSignedUrlLimit"] = 1;
    options.faults = {"route=upload.signedUrls,delay=500"};
    startDaemon(options);
    if (IsSkipped() || HasFatalFailure()) return;
    const TestRecording recording = RecordingBuilder(recordings_.path() / kGuid, kGuid)
                                        .stream("screen.mp4", 23 * kMiB, "screen.mp4")
                                        .build();
    const std::string screenPath = recording.streams[0].path;
    ASSERT_TRUE(harness_.submit(recording).ok());

    // Killed once two parts are saved with their entity tags.
    ASSERT_TRUE(waitUntil([&] {
        return savedUploadedParts(readJsonFile(harness_.stateFile()), screenPath).size() >= 2;
    }, 60s)) << diagnostics();
    harness_.daemon().kill9();
    const std::set<int> savedParts = savedUploadedParts(readJsonFile(harness_.stateFile()), screenPath);
    ASSERT_GE(savedParts.size(), 2u);
    ASSERT_LT(savedParts.size(), 5u) << "the file was finished before the kill";

    harness_.server().clearFaults();
    std::string error;
    ASSERT_TRUE(harness_.restart(&error)) << error;
    // No new request: the daemon resumes from its state files.
    ASSERT_TRUE(harness_.waitForState(kGuid, "uploaded")) << "state: " << harness_.stateOf(kGuid) << diagnostics();

    expectStoredByteIdentical(recording);
    const auto puts = partPuts(harness_.server().requestLog("store.put"), UploadServer::objectKey("screen.mp4"));
    const std::multiset<int> counted(puts.begin(), puts.end());
    for (int number : savedParts) EXPECT_EQ(counted.count(number), 1u) << "part " << number << " was sent again";
    for (int number = 1; number <= 5; ++number) EXPECT_GE(counted.count(number), 1u) << "part " << number;
    // The same multipart upload was carried on, not started again.
    int multipartStarts = 0;
    for (const QJsonObject& line : harness_.server().requestLog("store.post"))
        if (QUrlQuery(line.value("query").toString()).hasQueryItem("uploads")) ++multipartStarts;
    EXPECT_EQ(multipartStarts, 1);
    expectStatusOk(harness_.daemon().terminate());
}

// A stand-in for `lscpu`, which the collection script runs: the first run
// tells the test its own and its script's process ids, then waits until the
// test releases it (or kills it); later runs answer at once.
class BlockingLscpu {
public:
    explicit BlockingLscpu(const std::filesystem::path& folder)
        : bin_(folder / "bin"), started_(folder / "lscpu-started"), release_(folder / "lscpu-release") {
        std::filesystem::create_directories(bin_);
        const std::filesystem::path tool = bin_ / "lscpu";
        std::ofstream(tool) << "#!/bin/sh\n"
                               "if [ ! -e '" << started_.string() << "' ]; then\n"
                               "  echo \"$$ $PPID\" > '" << started_.string() << ".tmp'\n"
                               "  mv '" << started_.string() << ".tmp' '" << started_.string() << "'\n"
                               "  while [ ! -e '" << release_.string() << "' ]; do sleep 0.02; done\n"
                               "fi\n"
                               "echo 'Architecture: stand-in'\n";
        std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    }
    std::string path() const { return bin_.string() + ":" + qEnvironmentVariable("PATH").toStdString(); }
    bool started() const { return std::filesystem::exists(started_); }
    void release() const { std::ofstream(release_) << "go\n"; }
    // Ends the blocked stand-in and the script that ran it (left behind by a killed daemon).
    void killBlocked() const {
        std::ifstream in(started_);
        long pid = 0, parent = 0;
        in >> pid >> parent;
        if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
        if (parent > 1) ::kill(static_cast<pid_t>(parent), SIGKILL);
    }

private:
    std::filesystem::path bin_, started_, release_;
};

bool savedLogUploaderIn(const QJsonValue& saved, const std::string& stateName) {
    return !findObjects(saved, [&](const QJsonObject& o) {
                return o.contains("uuid") &&
                       o.value("state").toObject().value("name").toString().toStdString() == stateName;
            }).empty();
}

TEST_F(DaemonProcessTest, CollectsLogsAgainAfterKillDuringCollection) {
    BlockingLscpu lscpu(recordings_.path());
    BrivarodHarness::Options options;
    options.environment["PATH"] = lscpu.path();
    startDaemon(options);
    if (IsSkipped() || HasFatalFailure()) return;
    const TestRecording recording = lectureRecording(kGuid);
    ASSERT_TRUE(harness_.submit(recording).ok());
    ASSERT_TRUE(harness_.waitForState(kGuid, "uploaded")) << diagnostics();

    ASSERT_TRUE(waitUntil([&] {
        return lscpu.started() && savedLogUploaderIn(readJsonFile(harness_.logStateFile()), "collectingLogs");
    }, 30s)) << diagnostics();
    harness_.daemon().kill9();
    lscpu.killBlocked();

    std::string error;
    ASSERT_TRUE(harness_.restart(&error)) << error;
    ASSERT_TRUE(waitUntil([&] { return logUploadFinished(kGuid); }, 60s)) << diagnostics();
    std::string uploadLog;
    expectLogArchive(kGuid, brv::test::readFile(std::filesystem::path(recording.folder) / "Brivaro.log"), &uploadLog);
    // The recording's log was appended to across the restart: the first
    // run's lines about the files are still in it.
    for (const RecordingFile* file : recording.allFiles())
        EXPECT_NE(uploadLog.find("Uploaded file: " + file->path), std::string::npos) << file->path;
    expectStatusOk(harness_.daemon().terminate());
}

TEST_F(DaemonProcessTest, FinishesTheLogUploadAfterKillDuringIt) {
    BlockingLscpu lscpu(recordings_.path());
    BrivarodHarness::Options options;
    options.environment["PATH"] = lscpu.path();
    startDaemon(options);
    if (IsSkipped() || HasFatalFailure()) return;
    const TestRecording recording = lectureRecording(kGuid);
    ASSERT_TRUE(harness_.submit(recording).ok());
    ASSERT_TRUE(harness_.waitForState(kGuid, "uploaded")) << diagnostics();

    // The collection is held until the store is slow, so the archive's PUT
    // is under way, and saved as such, when the daemon is killed.
    ASSERT_TRUE(waitUntil([&] { return lscpu.started(); }, 30s)) << diagnostics();
    ASSERT_TRUE(harness_.server().addFault("route=store.put,delay=1500")) << harness_.server().error();
    lscpu.release();
    ASSERT_TRUE(waitUntil([&] {
        const QJsonValue saved = readJsonFile(harness_.logStateFile());
        return savedLogUploaderIn(saved, "uploading") &&
               !findObjects(saved, [](const QJsonObject& o) {
                    return o.value("name").toString() == "uploadingDirect";
                }).empty();
    }, 30s)) << diagnostics();
    harness_.daemon().kill9();
    ASSERT_FALSE(harness_.server().objectInfo(logArchiveName(kGuid))) << "the archive arrived before the kill";
    // The killed process's PUT is still held by the server; it must end
    // before the new process sends the archive, or the two would race in
    // the store.
    // (A kill before the PUT went out leaves nothing to wait for.)
    const std::string archivePath = "/brivaro-uploads/" + UploadServer::objectKey(logArchiveName(kGuid));
    waitUntil([&] {
        for (const QJsonObject& line : harness_.server().requestLog("store.put"))
            if (line.value("path").toString().toStdString() == archivePath) return true;
        return false;
    }, 5s);

    harness_.server().clearFaults();
    std::string error;
    ASSERT_TRUE(harness_.restart(&error)) << error;
    ASSERT_TRUE(waitUntil([&] { return logUploadFinished(kGuid); }, 60s)) << diagnostics();
    expectLogArchive(kGuid, brv::test::readFile(std::filesystem::path(recording.folder) / "Brivaro.log"));
    expectStatusOk(harness_.daemon().terminate());
}


// What brivarod_status prints for one file and its parts, from the tree's rules.
std::string printedFile(bool last, const std::string& path, const std::string& state, const std::string& bytes,
                        const std::string& percent, const std::vector<std::string>& partLines) {
    const std::string p = last ? "└── " : "├── ";
    const std::string i = last ? "│    " : "│   ";
    std::string text = p + "File: " + path + "\n" + i + "State: " + state + "\n" + i + "Progress: " + bytes +
                       " bytes written (" + percent + "%)\n" + i + "Data Task: false, State: none\n";
    for (const std::string& line : partLines) text += line;
    return text;
}

std::string printedUploadedPart(bool last, int number, std::uint64_t size) {
    const std::string q = last ? "│   └── " : "│   ├── ";
    const std::string j = last ? "│       " : "│   │   ";
    return q + "Part: " + std::to_string(number) + "\n" + j + "State: uploaded\n" + j + "Progress: " +
           std::to_string(size) + " bytes written (100.00%)\n" + j + "Data Task: false, State: none\n";
}

TEST_F(DaemonProcessTest, StatusToolPrintsTheDaemonsTree) {
    startDaemon();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string directGuid = "11111111-2222-4333-8444-555555555555";
    const std::string multipartGuid = "21111111-2222-4333-8444-555555555555";
    const std::string failedGuid = "31111111-2222-4333-8444-555555555555";
    const TestRecording direct = RecordingBuilder(recordings_.path() / "direct", directGuid)
                                     .stream("talk.mp4", 1000, "talk.mp4").build();
    const TestRecording multipart = RecordingBuilder(recordings_.path() / "multipart", multipartGuid)
                                        .stream("screen.mp4", 6 * kMiB, "screen.mp4").build();
    const TestRecording refused = RecordingBuilder(recordings_.path() / "refused", failedGuid)
                                      .stream("notes.mp4", 10, "notes.mp4").build();

    ASSERT_TRUE(harness_.submit(direct).ok());
    ASSERT_TRUE(harness_.submit(multipart).ok());
    // A token the server never issued: the upload API refuses the sign-in.
    ASSERT_TRUE(harness_.submit(refused, "not-a-token-of-this-server").ok());
    ASSERT_TRUE(harness_.waitForState(directGuid, "uploaded")) << diagnostics();
    ASSERT_TRUE(harness_.waitForState(multipartGuid, "uploaded")) << diagnostics();
    ASSERT_TRUE(harness_.waitForState(failedGuid, "failed")) << harness_.stateOf(failedGuid) << diagnostics();

    QProcess tool;
    tool.start(QStringLiteral(BRIVAROD_STATUS_PATH), {});
    ASSERT_TRUE(tool.waitForFinished(30000));
    EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    const std::string printed = tool.readAllStandardOutput().toStdString();

    // The failed recording's texts come from the daemon's own entry; the
    // layout around them is the tree's.
    const QVariantMap failedEntry = harness_.status(failedGuid).value_or(QVariantMap());
    const QVariantMap failedFile = failedEntry.value("files").toList().value(0).toMap();
    ASSERT_FALSE(failedEntry.value("error").toString().isEmpty()) << "a failed recording says why";

    std::string expected;
    expected += "Recording: " + directGuid + ", Session: " + kSessionId + ", deliveryId: " + kDeliveryId + "\n";
    expected += "State: uploaded\n";
    expected += printedFile(true, direct.streams[0].path, "uploaded", "1000", "100.00", {});
    expected += "Recording: " + multipartGuid + ", Session: " + kSessionId + ", deliveryId: " + kDeliveryId + "\n";
    expected += "State: uploaded\n";
    expected += printedFile(true, multipart.streams[0].path, "uploaded", std::to_string(6 * kMiB), "100.00",
                            {printedUploadedPart(false, 1, 5 * kMiB), printedUploadedPart(true, 2, kMiB)});
    expected += "Recording: " + failedGuid + ", Session: " + kSessionId + ", deliveryId: " + kDeliveryId + "\n";
    expected += "State: failed\n";
    expected += "Error: " + failedEntry.value("error").toString().toStdString() + "\n";
    std::string failedFileText = printedFile(true, refused.streams[0].path,
                                             failedFile.value("state").toString().toStdString(), "0", "0.00", {});
    if (failedFile.contains("error")) {
        const std::string errorLine = "│    Error: " + failedFile.value("error").toString().toStdString() + "\n";
        failedFileText += errorLine;
    }
    expected += failedFileText;
    EXPECT_EQ(printed, expected);

    // Without the daemon the tool says so and prints nothing.
    harness_.daemon().kill9();
    QProcess absent;
    absent.start(QStringLiteral(BRIVAROD_STATUS_PATH), {});
    ASSERT_TRUE(absent.waitForFinished(60000));
    EXPECT_NE(absent.exitCode(), 0);
    EXPECT_TRUE(absent.readAllStandardOutput().isEmpty());
}


// A user whose locale writes decimal commas: the status still says "100.00",
// the form the application and brivarod_status read.
TEST_F(DaemonProcessTest, StatusNumbersDoNotFollowTheUsersLocale) {
    const std::filesystem::path locales = recordings_.path() / "locales";
    std::filesystem::create_directories(locales);
    QProcess localedef;
    localedef.start("localedef", {"-i", "de_DE", "-f", "UTF-8", QString::fromStdString((locales / "de_DE.UTF-8").string())});
    if (!localedef.waitForFinished(60000) || localedef.exitStatus() != QProcess::NormalExit ||
        !std::filesystem::exists(locales / "de_DE.UTF-8"))
        GTEST_SKIP() << "a German locale cannot be built here";

    BrivarodHarness::Options options;
    options.environment["LOCPATH"] = locales.string();
    options.environment["LC_ALL"] = "de_DE.UTF-8";
    startDaemon(options);
    if (IsSkipped() || HasFatalFailure()) return;
    const TestRecording recording = RecordingBuilder(recordings_.path() / kGuid, kGuid)
                                        .stream("screen.mp4", 6 * kMiB, "screen.mp4")
                                        .stream("cues.txt", 3, "cues.txt")
                                        .build();
    ASSERT_TRUE(harness_.submit(recording).ok());
    ASSERT_TRUE(harness_.waitForState(kGuid, "uploaded")) << diagnostics();

    const QVariantList files = harness_.status(kGuid).value_or(QVariantMap()).value("files").toList();
    ASSERT_EQ(files.size(), 2);
    for (const QVariant& fileValue : files) {
        const QVariantMap file = fileValue.toMap();
        EXPECT_EQ(file.value("percentComplete").toString().toStdString(), "100.00");
        for (const QVariant& part : file.value("parts").toList())
            EXPECT_EQ(part.toMap().value("percentComplete").toString().toStdString(), "100.00");
    }
}


// The application deletes a recording in the middle of its upload: its
// transfers stop, its slot goes to the next recording, its token leaves the
// keyring and it is no longer saved.
TEST_F(DaemonProcessTest, DeletingARecordingMidUploadFreesItsSlotAndToken) {
    BrivarodHarness::Options options;
    options.concurrentUploadLimit = 1;
    options.faults = {"route=store.put,delay=300"};
    startDaemon(options);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string otherGuid = "9A2E6B1C-4F3D-4E5A-8B7C-6D5E4F3A2B1C";
    const TestRecording doomed = RecordingBuilder(recordings_.path() / kGuid, kGuid)
                                     .stream("screen.mp4", 23 * kMiB, "screen.mp4").build();
    const TestRecording next = RecordingBuilder(recordings_.path() / otherGuid, otherGuid)
                                   .stream("talk.mp4", 4000, "talk.mp4").build();
    brv::keychain::SecretServiceKeychain keychain;
    const std::string service = liftwellServiceName();

    ASSERT_TRUE(harness_.submit(doomed).ok());
    ASSERT_TRUE(waitUntil([&] {
        return keychain.password(service, kGuid, nullptr).has_value() &&
               !partPuts(harness_.server().requestLog("store.put"), UploadServer::objectKey("screen.mp4")).empty();
    }, 60s)) << diagnostics();
    auto deleted = harness_.proxy().deleteRecordingWithGuid(kGuid);
    ASSERT_TRUE(deleted.ok()) << deleted.error().description();

    auto gone = harness_.proxy().statusOfRecordingWithGuid(kGuid);
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(gone.value().has_value());
    EXPECT_TRUE(waitUntil([&] { return !keychain.password(service, kGuid, nullptr).has_value(); }, 10s))
        << "the deleted recording's token stays in the keyring";

    // One slot only: the next recording gets it only if the deleted one gave it back.
    ASSERT_TRUE(harness_.submit(next).ok());
    ASSERT_TRUE(harness_.waitForState(otherGuid, "uploaded", 60s)) << harness_.stateOf(otherGuid) << diagnostics();
    EXPECT_FALSE(harness_.server().objectInfo("screen.mp4"));
    EXPECT_TRUE(waitUntil([&] {
        return brv::test::readFile(harness_.stateFile()).find(kGuid) == std::string::npos;
    }, 10s)) << "the deleted recording is still saved";
    expectStatusOk(harness_.daemon().terminate());
}

// Paused in the middle and handed over again: the upload carries on to the end.
TEST_F(DaemonProcessTest, PausedRecordingResumesWhenHandedOverAgain) {
    // As for the kill: the pause comes while the daemon waits for a part
    // URL, so no cancelled PUT can reach the store after the resumed one.
    BrivarodHarness::Options options;
    options.concurrentUploadLimit = 1;
    options.extraSettings["BatchedPartSignedUrlLimit"] = 1;
    options.faults = {"route=upload.signedUrls,delay=500"};
    startDaemon(options);
    if (IsSkipped() || HasFatalFailure()) return;
    const TestRecording recording = RecordingBuilder(recordings_.path() / kGuid, kGuid)
                                        .stream("screen.mp4", 23 * kMiB, "screen.mp4")
                                        .build();
    ASSERT_TRUE(harness_.submit(recording).ok());
    ASSERT_TRUE(waitUntil([&] {
        return !savedUploadedParts(readJsonFile(harness_.stateFile()), recording.streams[0].path).empty();
    }, 60s)) << diagnostics();

    ASSERT_TRUE(harness_.proxy().pauseUploadOfRecordingWithGuid(kGuid).ok());
    EXPECT_EQ(harness_.stateOf(kGuid), "paused");
    // A pause survives the daemon's stop and start (a log-out, say).
    expectStatusOk(harness_.daemon().terminate());
    std::string error;
    ASSERT_TRUE(harness_.daemon().start(&error)) << error;
    EXPECT_EQ(harness_.stateOf(kGuid), "paused");

    harness_.server().clearFaults();
    ASSERT_TRUE(harness_.submit(recording).ok());
    ASSERT_TRUE(harness_.waitForState(kGuid, "uploaded")) << diagnostics();
    expectStoredByteIdentical(recording);
    expectStatusOk(harness_.daemon().terminate());
}

// An expired sign-in ends the recording failed; the application hands it
// over again with a fresh token and it is uploaded.
TEST_F(DaemonProcessTest, FailedRecordingUploadsWhenHandedOverWithANewToken) {
    startDaemon();
    if (IsSkipped() || HasFatalFailure()) return;
    const TestRecording recording = RecordingBuilder(recordings_.path() / kGuid, kGuid)
                                        .stream("screen.mp4", 6 * kMiB, "screen.mp4")
                                        .stream("talk.mp4", 2000, "talk.mp4")
                                        .build();
    ASSERT_TRUE(harness_.submit(recording, "expired-token-0000").ok());
    ASSERT_TRUE(harness_.waitForState(kGuid, "failed")) << harness_.stateOf(kGuid) << diagnostics();
    EXPECT_FALSE(harness_.status(kGuid).value_or(QVariantMap()).value("error").toString().isEmpty());
    // The user signs in again a while later: by then the refused log upload
    // of the failed attempt is over too (both files and the archive refused).
    ASSERT_TRUE(waitUntil([&] {
        int refused = 0;
        for (const QJsonObject& line : harness_.server().requestLog("upload.initiate"))
            if (line.value("status").toInt() == 401) ++refused;
        const QJsonValue saved = readJsonFile(harness_.logStateFile());
        return refused >= 3 && saved.isArray() && saved.toArray().isEmpty();
    }, 30s)) << diagnostics();

    ASSERT_TRUE(harness_.submit(recording, harness_.token()).ok());
    ASSERT_TRUE(harness_.waitForState(kGuid, "uploaded")) << harness_.stateOf(kGuid) << diagnostics();
    expectStoredByteIdentical(recording);
    expectStatusOk(harness_.daemon().terminate());
}

// A second daemon on the same bus leaves the first one's uploads and state alone.
TEST_F(DaemonProcessTest, SecondDaemonEndsWithoutTouchingTheState) {
    startDaemon();
    if (IsSkipped() || HasFatalFailure()) return;
    const TestRecording recording = RecordingBuilder(recordings_.path() / kGuid, kGuid)
                                        .stream("talk.mp4", 2000, "talk.mp4").build();
    ASSERT_TRUE(harness_.submit(recording).ok());
    ASSERT_TRUE(harness_.waitForState(kGuid, "uploaded")) << diagnostics();
    ASSERT_TRUE(waitUntil([&] { return logUploadFinished(kGuid); }, 60s)) << diagnostics();
    const std::string savedBefore = brv::test::readFile(harness_.stateFile());

    BrivarodProcess second(harness_.home());
    const std::optional<int> exitCode = second.runExpectingExit();
    ASSERT_TRUE(exitCode.has_value()) << "the second daemon stayed or crashed";
    EXPECT_NE(*exitCode, 0);
    EXPECT_EQ(brv::test::readFile(harness_.stateFile()), savedBefore);
    EXPECT_EQ(harness_.stateOf(kGuid), "uploaded");
    expectStatusOk(harness_.daemon().terminate());
}


// Files handed over must lie inside the recording's folder: a link out of it
// is refused at the door, and nothing is uploaded or remembered.
TEST_F(DaemonProcessTest, RefusesFilesOutsideTheRecordingFolder) {
    startDaemon();
    if (IsSkipped() || HasFatalFailure()) return;
    const TestRecording recording = RecordingBuilder(recordings_.path() / kGuid, kGuid)
                                        .stream("talk.mp4", 100, "talk.mp4").build();
    const std::filesystem::path secret = recordings_.path() / "secret.txt";
    std::ofstream(secret) << "not for upload";
    const std::filesystem::path link = std::filesystem::path(recording.folder) / "escape.mp4";
    std::filesystem::create_symlink(secret, link);

    struct Case {
        const char* name;
        std::vector<std::string> streams;
        std::string guid;
    };
    const std::vector<Case> cases = {
        {"a link out of the folder", {recording.streams[0].path, link.string()}, kGuid},
        {"a path through ..", {recording.folder + "/../secret.txt"}, kGuid},
        {"a file of another folder", {secret.string()}, kGuid},
        {"a guid that is a path", {recording.streams[0].path}, "../../" + kGuid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto now = std::chrono::system_clock::now();
        auto reply = harness_.proxy().uploadRecordingWithGuid(c.guid, kSessionId, kDeliveryId, now, now,
                                                              recording.folder, harness_.server().hostname(),
                                                              harness_.token(), c.streams, {});
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error().name, LiftwellXPCErrorName::invalidArgs) << reply.error().description();
    }
    auto all = harness_.proxy().checkStatus();
    ASSERT_TRUE(all.ok());
    EXPECT_TRUE(all.value().value("recordings").toList().isEmpty());
    for (const QJsonObject& line : harness_.server().requestLog())
        EXPECT_NE(line.value("route").toString(), "upload.initiate") << "a refused recording reached the server";
}


// The refusal of a request the daemon sent before the recording was handed
// over again (with a fresh token) answers the old attempt only: it must not
// fail the new one. One of the two first requests is held by the server
// until the new attempt is under way (its store PUTs are slow).
TEST_F(DaemonProcessTest, LateRefusalOfTheOldAttemptDoesNotFailTheNewOne) {
    BrivarodHarness::Options options;
    options.faults = {"route=upload.initiate,nth=2,delay=1500", "route=store.put,delay=2500"};
    startDaemon(options);
    if (IsSkipped() || HasFatalFailure()) return;
    const TestRecording recording = RecordingBuilder(recordings_.path() / kGuid, kGuid)
                                        .stream("screen.mp4", 6 * kMiB, "screen.mp4")
                                        .stream("talk.mp4", 2000, "talk.mp4")
                                        .build();
    ASSERT_TRUE(harness_.submit(recording, "expired-token-0000").ok());
    ASSERT_TRUE(harness_.waitForState(kGuid, "failed")) << harness_.stateOf(kGuid) << diagnostics();

    ASSERT_TRUE(harness_.submit(recording, harness_.token()).ok());
    ASSERT_TRUE(harness_.waitForState(kGuid, "uploaded")) << harness_.stateOf(kGuid) << diagnostics();
    expectStoredByteIdentical(recording);
}


// Killed while one step of a multipart upload waits for its answer; the step
// is held by the server, and its request is let through to the end before the
// daemon starts again, as a request sent just before a crash would be. The
// daemon resumes from the saved state and the file still arrives whole.
struct KillCase {
    const char* name;
    const char* fault;       // holds the step's request
    const char* savedState;  // the file uploader's state saved while it waits
};

void PrintTo(const KillCase& step, std::ostream* out) { *out << step.name; }

class KillDuringStepTest : public DaemonProcessTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KillDuringStepTest, ResumesAndUploadsByteIdentical) {
    const KillCase& step = GetParam();
    BrivarodHarness::Options options;
    options.faults = {step.fault};
    startDaemon(options);
    if (IsSkipped() || HasFatalFailure()) return;
    const TestRecording recording = RecordingBuilder(recordings_.path() / kGuid, kGuid)
                                        .stream("screen.mp4", 6 * kMiB + 5, "screen.mp4").build();
    ASSERT_TRUE(harness_.submit(recording).ok());

    // The token goes to the keyring without the request waiting for it; a
    // kill before it is there loses it (the recording then fails with 401
    // and the application hands it over again). Not the case tested here.
    brv::keychain::SecretServiceKeychain keychain;
    ASSERT_TRUE(waitUntil([&] {
        return keychain.password(liftwellServiceName(), kGuid, nullptr).has_value() &&
               !findObjects(readJsonFile(harness_.stateFile()), [&](const QJsonObject& o) {
                    return o.value("name").toString() == step.savedState;
                }).empty();
    }, 30s)) << diagnostics();
    harness_.daemon().kill9();
    // The state is saved as the request goes out; a kill in between leaves
    // no request behind, otherwise the held one ends within its delay.
    waitUntil([&] {
        for (const QJsonObject& line : harness_.server().requestLog())
            if (!line.value("fault").toString().isEmpty()) return true;
        return false;
    }, 5s);
    harness_.server().clearFaults();

    std::string error;
    ASSERT_TRUE(harness_.restart(&error)) << error;
    ASSERT_TRUE(harness_.waitForState(kGuid, "uploaded")) << harness_.stateOf(kGuid) << diagnostics();
    expectStoredByteIdentical(recording);
    expectStatusOk(harness_.daemon().terminate());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, KillDuringStepTest,
    ::testing::Values(
        KillCase{"Initiating", "route=upload.initiate,delay=1500", "initiatingUpload"},
        KillCase{"StartingMultipart", "route=store.post,nth=1,delay=1500", "initiatingMultipartUpload"},
        KillCase{"AskingForTheCompletionUrl", "route=upload.signedUrls,nth=2,delay=1500",
                 "requestingUrlToCompleteMultipartUpload"},
        // Not here: killed while the store completes the upload. The held
        // completion then reaches s3rver, which answers the daemon's repeated
        // completion with 500 for ever (S3 answers 200 or NoSuchUpload).
        KillCase{"CompletingWithTheServer", "route=upload.update,delay=1500", "completingUpload"}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brivarod::integration
