#pragma once

// The fixture of the tests that run the brivarod program as a child process:
// the harness, a lecture-sized recording, and the checks several tests share
// (stored bytes, cookies, secrets on disk, the log archive's contents).

#include <gtest/gtest.h>

#include <signal.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QUrlQuery>

#include "keychain/SecretServiceKeychain.h"
#include "tests/integration/brivarod/support/BrivarodHarness.h"

namespace brivarod::integration {

inline constexpr std::size_t kMiB = 1024 * 1024;
inline const std::string kGuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";

class BlockingLscpu;

class DaemonProcessTest : public ::testing::Test {
protected:
    void startDaemon(BrivarodHarness::Options options = {}) {
        bool fatal = false;
        if (auto why = harness_.setUp(std::move(options), &fatal)) {
            if (fatal) FAIL() << *why;
            GTEST_SKIP() << *why;
        }
    }

    // One upload slot and one part URL per request, each answered slowly:
    // the parts go up strictly one after the other, and between two of them
    // the daemon waits for the server, not the store.
    void startDaemonWithSlowPartUrls() {
        BrivarodHarness::Options options;
        options.concurrentUploadLimit = 1;
        options.extraSettings["BatchedPartSignedUrlLimit"] = 1;
        options.faults = {"route=upload.signedUrls,delay=500"};
        startDaemon(std::move(options));
    }

    // The daemon runs the stand-in instead of the real `lscpu`.
    void startDaemonWith(const BlockingLscpu& lscpu, BrivarodHarness::Options options = {});

    // Callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void submitUntilUploaded(const TestRecording& recording) {
        ASSERT_TRUE(harness_.submit(recording).ok());
        ASSERT_TRUE(harness_.waitForState(recording.guid, "uploaded")) << diagnostics();
    }

    struct StreamFile {
        const char* name;  // in the folder, and the name it is uploaded under
        std::size_t size;
    };
    TestRecording streamsRecording(std::initializer_list<StreamFile> streams, const std::string& guid = kGuid) {
        RecordingBuilder builder(recordings_.path() / guid, guid);
        for (const StreamFile& file : streams) builder.stream(file.name, file.size, file.name);
        return builder.build();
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
            EXPECT_EQ(perms & std::filesystem::perms::all,
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
                << stateFile;
            for (const QJsonObject& object :
                 findObjects(readJsonFile(stateFile), [](const QJsonObject& o) { return o.contains("authToken"); }))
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
            // A store's error answer is logged with its signatures redacted;
            // only a signature's value is a secret.
            for (std::size_t at = text.find("Signature="); at != std::string::npos;
                 at = text.find("Signature=", at + 1)) {
                const std::size_t value = at + std::string("Signature=").size();
                EXPECT_EQ(text.compare(value, 8, "REDACTED"), 0)
                    << "a URL signature is in " << it->path() << ": " << text.substr(at > 80 ? at - 80 : 0, 200);
            }
        }
    }

    // A state file holds no signed address, nor any piece of one's query:
    // none of the store's query parameter names is in it.
    void expectNoSignedAddressIn(const std::filesystem::path& stateFile) {
        const std::string text = brv::test::readFile(stateFile);
        ASSERT_FALSE(text.empty()) << stateFile;
        for (const char* name : {"Signature", "AWSAccessKeyId", "Expires=", "X-Amz-",
                                 "uploadId=", "partNumber=", "?uploads", "\"signedUrl\""})
            EXPECT_EQ(text.find(name), std::string::npos) << name << " is in " << stateFile << ":\n" << text;
    }

    // The bytes of the log archive waiting in the archive folder.
    std::optional<std::string> waitingLogArchive() {
        for (const auto& entry : std::filesystem::directory_iterator(archive()))
            if (entry.path().filename().string().rfind("log-", 0) == 0 && entry.path().extension() == ".zip")
                return brv::test::readFile(entry.path());
        return std::nullopt;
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
                    line.value("route").toString().toStdString() + " " + std::to_string(line.value("status").toInt()) +
                    " " + line.value("notes").toObject().value("operation").toString().toStdString() + " " +
                    line.value("path").toString().toStdString();
        }
        const std::string uploadLog = brv::test::readFile(archive() / kGuid / "Upload.log");
        text +=
            "\n--- Upload.log (end) ---\n" + uploadLog.substr(uploadLog.size() > 6000 ? uploadLog.size() - 6000 : 0);
        return text;
    }

    std::filesystem::path archive() { return harness_.home().archiveDirectory(); }

    static std::string logArchiveName(const std::string& guid) { return "log-" + guid + ".zip"; }

    // The state file holds `guid` in the state `name`. The daemon saves a
    // moment after a change, so its status may be ahead of the file.
    bool savedStateIs(const std::string& guid, const QString& name) {
        for (const QJsonValue& entry : readJsonFile(harness_.stateFile()).toArray()) {
            const QJsonObject object = entry.toObject();
            if (object["recording"].toObject()["guid"].toString().toStdString() == guid)
                return object["state"].toObject()["name"].toString() == name;
        }
        return false;
    }

    // The log upload of `guid` is over: its object is stored, nothing of it
    // is left in the archive folder, and no log uploader is saved any more.
    bool logUploadFinished(const std::string& guid) {
        if (!harness_.server().objectInfo(logArchiveName(guid))) return false;
        if (std::filesystem::exists(archive() / guid)) return false;
        for (const auto& entry : std::filesystem::directory_iterator(archive()))
            if (entry.path().filename().string().rfind("log-", 0) == 0 && entry.path().extension() == ".zip")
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
                               "if [ ! -e '"
                            << started_.string()
                            << "' ]; then\n"
                               "  echo \"$$ $PPID\" > '"
                            << started_.string()
                            << ".tmp'\n"
                               "  mv '"
                            << started_.string() << ".tmp' '" << started_.string()
                            << "'\n"
                               "  while [ ! -e '"
                            << release_.string()
                            << "' ]; do sleep 0.02; done\n"
                               "fi\n"
                               "echo 'Architecture: stand-in'\n";
        std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    }
    std::string path() const { return bin_.string() + ":" + qEnvironmentVariable("PATH").toStdString(); }
    bool started() const { return std::filesystem::exists(started_); }
    void release() const { std::ofstream(release_) << "go\n"; }
    // The blocked stand-in has ended (or only waits to be reaped).
    bool blockedEnded() const {
        std::ifstream in(started_);
        long pid = 0;
        in >> pid;
        if (pid <= 1) return false;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) return true;
        const auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
    }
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

inline void DaemonProcessTest::startDaemonWith(const BlockingLscpu& lscpu, BrivarodHarness::Options options) {
    options.environment["PATH"] = lscpu.path();
    startDaemon(std::move(options));
}

inline bool savedLogUploaderIn(const QJsonValue& saved, const std::string& stateName) {
    return !findObjects(saved, [&](const QJsonObject& o) {
                return o.contains("uuid") &&
                       o.value("state").toObject().value("name").toString().toStdString() == stateName;
            }).empty();
}

}  // namespace brivarod::integration
