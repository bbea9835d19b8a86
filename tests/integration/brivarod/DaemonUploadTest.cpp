// The brivarod program as the application meets it: a child process on the
// session bus uploading real files to devserver's store, its status read over
// the bus and by brivarod_status, recordings paused, deleted, refused and
// handed over again.

#include "tests/integration/brivarod/DaemonProcessFixture.h"
#include "tests/support/KeychainCalls.h"

namespace brivarod::integration {
namespace {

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
    // The files are looked at once the last change is saved.
    ASSERT_TRUE(waitUntil([&] { return savedStateIs(kGuid, "uploaded"); }, 10s)) << diagnostics();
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
    ASSERT_TRUE(waitUntil(
        [&] {
            auto entry = harness_.status(kGuid);
            if (entry) snapshots.push_back(*entry);
            return entry && entry->value("state").toString() == "uploaded";
        },
        90s))
        << diagnostics();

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
    ASSERT_NO_FATAL_FAILURE(submitUntilUploaded(recording));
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
    return q + "Part: " + std::to_string(number) + "\n" + j + "State: uploaded\n" + j +
           "Progress: " + std::to_string(size) + " bytes written (100.00%)\n" + j + "Data Task: false, State: none\n";
}

TEST_F(DaemonProcessTest, StatusToolPrintsTheDaemonsTree) {
    startDaemon();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string directGuid = "11111111-2222-4333-8444-555555555555";
    const std::string multipartGuid = "21111111-2222-4333-8444-555555555555";
    const std::string failedGuid = "31111111-2222-4333-8444-555555555555";
    const TestRecording direct =
        RecordingBuilder(recordings_.path() / "direct", directGuid).stream("talk.mp4", 1000, "talk.mp4").build();
    const TestRecording multipart = RecordingBuilder(recordings_.path() / "multipart", multipartGuid)
                                        .stream("screen.mp4", 6 * kMiB, "screen.mp4")
                                        .build();
    const TestRecording refused =
        RecordingBuilder(recordings_.path() / "refused", failedGuid).stream("notes.mp4", 10, "notes.mp4").build();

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
    std::string failedFileText =
        printedFile(true, refused.streams[0].path, failedFile.value("state").toString().toStdString(), "0", "0.00", {});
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
    localedef.start("localedef",
                    {"-i", "de_DE", "-f", "UTF-8", QString::fromStdString((locales / "de_DE.UTF-8").string())});
    if (!localedef.waitForFinished(60000) || localedef.exitStatus() != QProcess::NormalExit ||
        !std::filesystem::exists(locales / "de_DE.UTF-8"))
        GTEST_SKIP() << "a German locale cannot be built here";

    BrivarodHarness::Options options;
    options.environment["LOCPATH"] = locales.string();
    options.environment["LC_ALL"] = "de_DE.UTF-8";
    startDaemon(options);
    if (IsSkipped() || HasFatalFailure()) return;
    const TestRecording recording = streamsRecording({{"screen.mp4", 6 * kMiB}, {"cues.txt", 3}});
    ASSERT_NO_FATAL_FAILURE(submitUntilUploaded(recording));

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
// keyring, its folder leaves the archive directory and it is no longer saved.
TEST_F(DaemonProcessTest, DeletingARecordingMidUploadFreesItsSlotAndToken) {
    BrivarodHarness::Options options;
    options.concurrentUploadLimit = 1;
    options.faults = {"route=store.put,delay=300"};
    startDaemon(options);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string otherGuid = "9A2E6B1C-4F3D-4E5A-8B7C-6D5E4F3A2B1C";
    const TestRecording doomed = streamsRecording({{"screen.mp4", 23 * kMiB}});
    const TestRecording next = streamsRecording({{"talk.mp4", 4000}}, otherGuid);
    brv::keychain::SecretServiceKeychain keychain;
    const std::string service = liftwellServiceName();

    ASSERT_TRUE(harness_.submit(doomed).ok());
    ASSERT_TRUE(waitUntil(
        [&] {
            return brv::test::readNow(keychain, service, kGuid).secret.has_value() &&
                   !partPuts(harness_.server().requestLog("store.put"), UploadServer::objectKey("screen.mp4")).empty();
        },
        60s))
        << diagnostics();
    const std::filesystem::path folder = harness_.home().archiveDirectory() / kGuid;
    ASSERT_TRUE(std::filesystem::exists(folder / "Upload.log"));
    auto deleted = harness_.proxy().deleteRecordingWithGuid(kGuid);
    ASSERT_TRUE(deleted.ok()) << deleted.error().description();
    // Its folder and upload log go with it; nothing would remove them later.
    EXPECT_FALSE(std::filesystem::exists(folder));

    auto gone = harness_.proxy().statusOfRecordingWithGuid(kGuid);
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(gone.value().has_value());
    EXPECT_TRUE(waitUntil([&] { return !brv::test::readNow(keychain, service, kGuid).secret.has_value(); }, 10s))
        << "the deleted recording's token stays in the keyring";

    // One slot only: the next recording gets it only if the deleted one gave it back.
    ASSERT_TRUE(harness_.submit(next).ok());
    ASSERT_TRUE(harness_.waitForState(otherGuid, "uploaded", 60s)) << harness_.stateOf(otherGuid) << diagnostics();
    EXPECT_FALSE(harness_.server().objectInfo("screen.mp4"));
    EXPECT_TRUE(
        waitUntil([&] { return brv::test::readFile(harness_.stateFile()).find(kGuid) == std::string::npos; }, 10s))
        << "the deleted recording is still saved";
    expectStatusOk(harness_.daemon().terminate());
}

// Paused in the middle and handed over again: the upload carries on to the end.
TEST_F(DaemonProcessTest, PausedRecordingResumesWhenHandedOverAgain) {
    // As for the kill: the pause comes while the daemon waits for a part
    // URL, so no cancelled PUT can reach the store after the resumed one.
    startDaemonWithSlowPartUrls();
    if (IsSkipped() || HasFatalFailure()) return;
    const TestRecording recording = streamsRecording({{"screen.mp4", 23 * kMiB}});
    ASSERT_TRUE(harness_.submit(recording).ok());
    ASSERT_TRUE(waitUntil(
        [&] { return !savedUploadedParts(readJsonFile(harness_.stateFile()), recording.streams[0].path).empty(); },
        60s))
        << diagnostics();

    ASSERT_TRUE(harness_.proxy().pauseUploadOfRecordingWithGuid(kGuid).ok());
    EXPECT_EQ(harness_.stateOf(kGuid), "paused");
    // A pause survives the daemon's stop and start (a log-out, say).
    expectStatusOk(harness_.daemon().terminate());
    std::string error;
    ASSERT_TRUE(harness_.daemon().start(&error)) << error;
    EXPECT_EQ(harness_.stateOf(kGuid), "paused");

    harness_.server().clearFaults();
    ASSERT_NO_FATAL_FAILURE(submitUntilUploaded(recording));
    expectStoredByteIdentical(recording);
    expectStatusOk(harness_.daemon().terminate());
}

// An expired sign-in ends the recording failed; the application hands it
// over again with a fresh token and it is uploaded.
TEST_F(DaemonProcessTest, FailedRecordingUploadsWhenHandedOverWithANewToken) {
    startDaemon();
    if (IsSkipped() || HasFatalFailure()) return;
    const TestRecording recording = streamsRecording({{"screen.mp4", 6 * kMiB}, {"talk.mp4", 2000}});
    ASSERT_TRUE(harness_.submit(recording, "expired-token-0000").ok());
    ASSERT_TRUE(harness_.waitForState(kGuid, "failed")) << harness_.stateOf(kGuid) << diagnostics();
    EXPECT_FALSE(harness_.status(kGuid).value_or(QVariantMap()).value("error").toString().isEmpty());
    // The user signs in again a while later: by then the refused log upload
    // of the failed attempt is over too (both files and the archive refused).
    ASSERT_TRUE(waitUntil(
        [&] {
            int refused = 0;
            for (const QJsonObject& line : harness_.server().requestLog("upload.initiate"))
                if (line.value("status").toInt() == 401) ++refused;
            const QJsonValue saved = readJsonFile(harness_.logStateFile());
            return refused >= 3 && saved.isArray() && saved.toArray().isEmpty();
        },
        30s))
        << diagnostics();

    ASSERT_TRUE(harness_.submit(recording, harness_.token()).ok());
    ASSERT_TRUE(harness_.waitForState(kGuid, "uploaded")) << harness_.stateOf(kGuid) << diagnostics();
    expectStoredByteIdentical(recording);
    expectStatusOk(harness_.daemon().terminate());
}

// A second daemon on the same bus leaves the first one's uploads and state alone.
TEST_F(DaemonProcessTest, SecondDaemonEndsWithoutTouchingTheState) {
    startDaemon();
    if (IsSkipped() || HasFatalFailure()) return;
    const TestRecording recording = streamsRecording({{"talk.mp4", 2000}});
    ASSERT_NO_FATAL_FAILURE(submitUntilUploaded(recording));
    ASSERT_TRUE(waitUntil([&] { return logUploadFinished(kGuid); }, 60s)) << diagnostics();
    // The log uploads go to disk just before the recordings: the recording's
    // last save may still be on its way.
    ASSERT_TRUE(waitUntil([&] { return savedStateIs(kGuid, "uploaded"); }, 10s)) << diagnostics();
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
    const TestRecording recording = streamsRecording({{"talk.mp4", 100}});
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
        auto reply =
            harness_.proxy().uploadRecordingWithGuid(c.guid, kSessionId, kDeliveryId, now, now, recording.folder,
                                                     harness_.server().hostname(), harness_.token(), c.streams, {});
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
    const TestRecording recording = streamsRecording({{"screen.mp4", 6 * kMiB}, {"talk.mp4", 2000}});
    ASSERT_TRUE(harness_.submit(recording, "expired-token-0000").ok());
    ASSERT_TRUE(harness_.waitForState(kGuid, "failed")) << harness_.stateOf(kGuid) << diagnostics();

    ASSERT_TRUE(harness_.submit(recording, harness_.token()).ok());
    ASSERT_TRUE(harness_.waitForState(kGuid, "uploaded")) << harness_.stateOf(kGuid) << diagnostics();
    expectStoredByteIdentical(recording);
}

}  // namespace
}  // namespace brivarod::integration
