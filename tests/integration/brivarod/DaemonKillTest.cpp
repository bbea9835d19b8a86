// brivarod killed with SIGKILL at the moments that matter, then started
// again: it resumes from its state files, sends no part twice that it had
// saved as sent, and everything still arrives whole.

#include "tests/integration/brivarod/DaemonProcessFixture.h"
#include "tests/support/KeychainCalls.h"

namespace brivarod::integration {
namespace {

TEST_F(DaemonProcessTest, ResumesAMultipartUploadAfterKillWithoutResendingSavedParts) {
    // The kill comes while the daemon waits for a part URL, so no PUT of the
    // killed process is left to reach the store after the restarted one has
    // sent the same part again.
    startDaemonWithSlowPartUrls();
    if (IsSkipped() || HasFatalFailure()) return;
    const TestRecording recording = streamsRecording({{"screen.mp4", 23 * kMiB}});
    const std::string screenPath = recording.streams[0].path;
    ASSERT_TRUE(harness_.submit(recording).ok());

    // Killed once two parts are saved with their entity tags.
    ASSERT_TRUE(
        waitUntil([&] { return savedUploadedParts(readJsonFile(harness_.stateFile()), screenPath).size() >= 2; }, 60s))
        << diagnostics();
    harness_.daemon().kill9();
    const std::set<int> savedParts = savedUploadedParts(readJsonFile(harness_.stateFile()), screenPath);
    ASSERT_GE(savedParts.size(), 2u);
    expectNoSignedAddressIn(harness_.stateFile());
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

TEST_F(DaemonProcessTest, CollectsLogsAgainAfterKillDuringCollection) {
    BlockingLscpu lscpu(recordings_.path());
    startDaemonWith(lscpu);
    if (IsSkipped() || HasFatalFailure()) return;
    const TestRecording recording = lectureRecording(kGuid);
    ASSERT_NO_FATAL_FAILURE(submitUntilUploaded(recording));

    ASSERT_TRUE(waitUntil(
        [&] { return lscpu.started() && savedLogUploaderIn(readJsonFile(harness_.logStateFile()), "collectingLogs"); },
        30s))
        << diagnostics();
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

// Stopped with SIGTERM while its log collection waits on a program that
// never ends by itself: the daemon ends the script and what it started, ends
// normally, and its next start collects again.
TEST_F(DaemonProcessTest, AStopDuringTheLogCollectionEndsTheScriptAndTheNextStartCollectsAgain) {
    BlockingLscpu lscpu(recordings_.path());
    startDaemonWith(lscpu);
    if (IsSkipped() || HasFatalFailure()) return;
    const TestRecording recording = streamsRecording({{"talk.mp4", 3000}});
    ASSERT_NO_FATAL_FAILURE(submitUntilUploaded(recording));
    ASSERT_TRUE(waitUntil([&] { return lscpu.started(); }, 30s)) << diagnostics();

    expectStatusOk(harness_.daemon().terminate());
    EXPECT_TRUE(waitUntil([&] { return lscpu.blockedEnded(); }, 10s)) << "the collection outlived the daemon";
    EXPECT_TRUE(savedLogUploaderIn(readJsonFile(harness_.logStateFile()), "collectingLogs"))
        << brv::test::readFile(harness_.logStateFile());
    if (!lscpu.blockedEnded()) lscpu.killBlocked();

    std::string error;
    ASSERT_TRUE(harness_.restart(&error)) << error;
    ASSERT_TRUE(waitUntil([&] { return logUploadFinished(kGuid); }, 60s)) << diagnostics();
    expectStatusOk(harness_.daemon().terminate());
}

TEST_F(DaemonProcessTest, FinishesTheLogUploadAfterKillDuringIt) {
    BlockingLscpu lscpu(recordings_.path());
    startDaemonWith(lscpu);
    if (IsSkipped() || HasFatalFailure()) return;
    const TestRecording recording = lectureRecording(kGuid);
    ASSERT_NO_FATAL_FAILURE(submitUntilUploaded(recording));

    // The collection is held until the store is slow, so the archive's PUT
    // is under way, and saved as such, when the daemon is killed.
    ASSERT_TRUE(waitUntil([&] { return lscpu.started(); }, 30s)) << diagnostics();
    ASSERT_TRUE(harness_.server().addFault("route=store.put,delay=1500")) << harness_.server().error();
    lscpu.release();
    ASSERT_TRUE(waitUntil(
        [&] {
            const QJsonValue saved = readJsonFile(harness_.logStateFile());
            return savedLogUploaderIn(saved, "uploading") &&
                   !findObjects(saved, [](const QJsonObject& o) {
                        return o.value("name").toString() == "uploadingDirect";
                    }).empty();
        },
        30s))
        << diagnostics();
    harness_.daemon().kill9();
    ASSERT_FALSE(harness_.server().objectInfo(logArchiveName(kGuid))) << "the archive arrived before the kill";
    // The PUT's signed address stayed in the killed process.
    expectNoSignedAddressIn(harness_.logStateFile());
    const std::optional<std::string> archiveBytes = waitingLogArchive();
    ASSERT_TRUE(archiveBytes) << "no log archive waits in " << archive();
    // The killed process's PUT is still held by the server; it must end
    // before the new process sends the archive, or the two would race in
    // the store.
    // (A kill before the PUT went out leaves nothing to wait for.)
    const std::string archivePath = "/brivaro-uploads/" + UploadServer::objectKey(logArchiveName(kGuid));
    waitUntil(
        [&] {
            for (const QJsonObject& line : harness_.server().requestLog("store.put"))
                if (line.value("path").toString().toStdString() == archivePath) return true;
            return false;
        },
        5s);

    harness_.server().clearFaults();
    std::string error;
    ASSERT_TRUE(harness_.restart(&error)) << error;
    ASSERT_TRUE(waitUntil([&] { return logUploadFinished(kGuid); }, 60s)) << diagnostics();
    EXPECT_EQ(harness_.server().fetchObject(logArchiveName(kGuid)), archiveBytes) << "the stored archive differs";
    expectLogArchive(kGuid, brv::test::readFile(std::filesystem::path(recording.folder) / "Brivaro.log"));
    expectStatusOk(harness_.daemon().terminate());
}

// A log archive big enough to go up in parts (the application's log is
// large): killed between two parts, the restarted daemon sends only the parts
// it had not saved as sent. The part URLs are slow, not the store, so no PUT
// of the killed process is left to race the restarted one.
TEST_F(DaemonProcessTest, ResumesAMultipartLogUploadWithoutResendingSavedParts) {
    BlockingLscpu lscpu(recordings_.path());
    BrivarodHarness::Options options;
    options.extraSettings["ConcurrentLogUploadLimit"] = 1;
    options.extraSettings["BatchedPartSignedUrlLimit"] = 1;
    startDaemonWith(lscpu, options);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string bigLog = patternedBytes(12 * kMiB, 77);
    const TestRecording recording = RecordingBuilder(recordings_.path() / kGuid, kGuid)
                                        .stream("talk.mp4", 3000, "talk.mp4")
                                        .extra("Brivaro.log", bigLog)
                                        .build();
    ASSERT_NO_FATAL_FAILURE(submitUntilUploaded(recording));
    ASSERT_TRUE(waitUntil([&] { return lscpu.started(); }, 30s)) << diagnostics();
    ASSERT_TRUE(harness_.server().addFault("route=upload.signedUrls,delay=500")) << harness_.server().error();
    lscpu.release();

    const auto savedArchiveParts = [&] {
        std::set<int> numbers;
        const auto parts = findObjects(readJsonFile(harness_.logStateFile()), [](const QJsonObject& o) {
            const QJsonObject state = o.value("state").toObject();
            return o.value("part").isObject() && state.value("name").toString() == "uploaded" &&
                   !state.value("etag").toString().isEmpty();
        });
        for (const QJsonObject& part : parts) numbers.insert(part.value("part").toObject().value("number").toInt());
        return numbers;
    };
    ASSERT_TRUE(waitUntil([&] { return !savedArchiveParts().empty(); }, 60s)) << diagnostics();
    harness_.daemon().kill9();
    const std::set<int> savedParts = savedArchiveParts();
    ASSERT_LT(savedParts.size(), 3u) << "the archive was sent whole before the kill";
    expectNoSignedAddressIn(harness_.logStateFile());
    const std::optional<std::string> archiveBytes = waitingLogArchive();
    ASSERT_TRUE(archiveBytes) << "no log archive waits in " << archive();

    harness_.server().clearFaults();
    std::string error;
    ASSERT_TRUE(harness_.restart(&error)) << error;
    ASSERT_TRUE(waitUntil([&] { return logUploadFinished(kGuid); }, 60s)) << diagnostics();
    EXPECT_EQ(harness_.server().fetchObject(logArchiveName(kGuid)), archiveBytes) << "the stored archive differs";
    expectLogArchive(kGuid, bigLog);

    const auto puts =
        partPuts(harness_.server().requestLog("store.put"), UploadServer::objectKey(logArchiveName(kGuid)));
    const std::multiset<int> counted(puts.begin(), puts.end());
    for (int number : savedParts) EXPECT_EQ(counted.count(number), 1u) << "part " << number << " was sent again";
    expectStatusOk(harness_.daemon().terminate());
}

// A state file with an entry this daemon cannot read (a newer version's, or
// damaged): the daemon keeps the good entries, sets a copy of the file aside
// instead of overwriting it, and carries on.
TEST_F(DaemonProcessTest, KeepsTheGoodEntriesOfAPartlyUnreadableStateFile) {
    startDaemon();
    if (IsSkipped() || HasFatalFailure()) return;
    const TestRecording first = streamsRecording({{"talk.mp4", 3000}});
    ASSERT_NO_FATAL_FAILURE(submitUntilUploaded(first));
    ASSERT_TRUE(waitUntil([&] { return logUploadFinished(kGuid); }, 60s)) << diagnostics();
    expectStatusOk(harness_.daemon().terminate());

    QJsonArray entries = readJsonFile(harness_.stateFile()).toArray();
    ASSERT_EQ(entries.size(), 1);
    entries.append(QJsonObject{{"recordingFromTheFuture", true}});
    {
        std::ofstream out(harness_.stateFile(), std::ios::trunc);
        out << QJsonDocument(entries).toJson().toStdString();
    }

    std::string error;
    ASSERT_TRUE(harness_.daemon().start(&error)) << error;
    EXPECT_EQ(harness_.stateOf(kGuid), "uploaded");
    const auto keptAside = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(archive())) {
            const std::string name = entry.path().filename().string();
            if (name != "state.json" && name.rfind("state.json", 0) == 0 &&
                brv::test::readFile(entry.path()).find("recordingFromTheFuture") != std::string::npos)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(keptAside()) << "the unreadable entry was not kept aside";

    const std::string secondGuid = "5C0F2A71-8B3D-4E69-9A1F-2D3C4B5A6978";
    const TestRecording second = streamsRecording({{"talk.mp4", 4000}}, secondGuid);
    ASSERT_NO_FATAL_FAILURE(submitUntilUploaded(second));
    expectStatusOk(harness_.daemon().terminate());
    const std::string saved = brv::test::readFile(harness_.stateFile());
    EXPECT_NE(saved.find(kGuid), std::string::npos) << "the good entry was lost";
    EXPECT_NE(saved.find(secondGuid), std::string::npos);
    EXPECT_TRUE(keptAside()) << "the copy set aside was overwritten";
}

// Killed while one step of a multipart upload waits for its answer; the step
// is held by the server, and its request is let through to the end before the
// daemon starts again, as a request sent just before a crash would be. The
// daemon resumes from the saved state and the file still arrives whole.
struct KillCase {
    const char* name;
    const char* fault;                // holds the step's request, or its reply
    const char* savedState;           // the file uploader's state saved while it waits
    std::size_t size = 6 * kMiB + 5;  // two parts unless smaller than one
    // The fault holds the reply: the kill comes once the server has done
    // what the request asked (its line is logged), before the daemon hears of it.
    bool killAfterTheRequestTookEffect = false;
};

void PrintTo(const KillCase& step, std::ostream* out) { *out << step.name; }

class KillDuringStepTest : public DaemonProcessTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KillDuringStepTest, ResumesAndUploadsByteIdentical) {
    const KillCase& step = GetParam();
    BrivarodHarness::Options options;
    options.faults = {step.fault};
    startDaemon(options);
    if (IsSkipped() || HasFatalFailure()) return;
    const TestRecording recording = streamsRecording({{"screen.mp4", step.size}});
    ASSERT_TRUE(harness_.submit(recording).ok());

    // The token goes to the keyring without the request waiting for it; a
    // kill before it is there loses it (the recording then fails with 401
    // and the application hands it over again). Not the case tested here.
    brv::keychain::SecretServiceKeychain keychain;
    ASSERT_TRUE(waitUntil(
        [&] {
            return brv::test::readNow(keychain, liftwellServiceName(), kGuid).secret.has_value() &&
                   !findObjects(readJsonFile(harness_.stateFile()), [&](const QJsonObject& o) {
                        return o.value("name").toString() == step.savedState;
                    }).empty();
        },
        30s))
        << diagnostics();
    const auto faultLogged = [&] {
        for (const QJsonObject& line : harness_.server().requestLog())
            if (!line.value("fault").toString().isEmpty()) return true;
        return false;
    };
    if (step.killAfterTheRequestTookEffect) {
        ASSERT_TRUE(waitUntil(faultLogged, 30s)) << diagnostics();
    }
    harness_.daemon().kill9();
    expectNoSignedAddressIn(harness_.stateFile());
    // The state is saved as the request goes out; a kill in between leaves
    // no request behind, otherwise the held one ends within its delay.
    waitUntil(faultLogged, 5s);
    harness_.server().clearFaults();

    std::string error;
    ASSERT_TRUE(harness_.restart(&error)) << error;
    ASSERT_TRUE(harness_.waitForState(kGuid, "uploaded")) << harness_.stateOf(kGuid) << diagnostics();
    expectStoredByteIdentical(recording);
    if (step.killAfterTheRequestTookEffect && std::string(step.savedState) == "completingMultipartUpload") {
        // The restarted daemon's completion found the upload gone, and the
        // file was started over rather than completed again for ever.
        int refused = 0;
        for (const QJsonObject& line : harness_.server().requestLog("store.post"))
            if (line.value("status").toInt() == 404) ++refused;
        EXPECT_EQ(refused, 1) << diagnostics();
    }
    expectStatusOk(harness_.daemon().terminate());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, KillDuringStepTest,
    ::testing::Values(KillCase{"Initiating", "route=upload.initiate,delay=1500", "initiatingUpload"},
                      KillCase{"StartingMultipart", "route=store.post,nth=1,delay=1500", "initiatingMultipartUpload"},
                      KillCase{"AskingForTheCompletionUrl", "route=upload.signedUrls,nth=2,delay=1500",
                               "requestingUrlToCompleteMultipartUpload"},
                      // The store has completed the upload when the daemon dies; the
                      // restarted daemon's completion is answered NoSuchUpload.
                      KillCase{"CompletingMultipart", "route=store.post,nth=2,hold=1500", "completingMultipartUpload",
                               6 * kMiB + 5, true},
                      KillCase{"CompletingWithTheServer", "route=upload.update,delay=1500", "completingUpload"},
                      KillCase{"UploadingDirect", "route=store.put,delay=1500", "uploadingDirect", 3 * kMiB}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brivarod::integration
