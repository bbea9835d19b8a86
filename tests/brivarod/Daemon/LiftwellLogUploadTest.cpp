// What the daemon does when a recording ends: one log upload per recording,
// and the clean-up when that ends.

#include <fstream>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "brivarod/LogCollection.h"
#include "brivarod/LogUploader.h"
#include "brivarod/RecordingUploader.h"
#include "tests/brivarod/Daemon/DaemonFixture.h"
#include "tests/brivarod/support/CollectionGate.h"
#include "tests/support/EventLoop.h"

namespace brivarod::test {
namespace {

class LogUploadTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        // Each collection waits for the test, which looks at the uploads in
        // between: a run that ended unseen would let finishUploads() answer
        // the log upload's calls with the recording's.
        setCollectLogsScriptForTesting(gate.script(": > \"log-$2.zip\"\n"));
    }

    std::shared_ptr<LogUploader> onlyLogUploader() {
        EXPECT_EQ(daemon->logUploaders().size(), 1u);
        return daemon->logUploaders().empty() ? nullptr : daemon->logUploaders().front();
    }

    // The collection runs on a worker; it reports through the main queue.
    // The uploader's state moves on in one turn and its upload starts in
    // later ones: the wait ends wherever the event loop looked, so the rest
    // runs before the test looks at the calls.
    bool waitForCollection() {
        gate.letOneThrough();
        const bool collected = brv::test::runEventLoopUntil([&] {
            for (const auto& uploader : daemon->logUploaders())
                if (uploader->state().name() == "collectingLogs") return false;
            return true;
        });
        drainMainQueue();
        return collected;
    }

    CollectionGate gate{dir.path()};
};

TEST_F(LogUploadTest, FinishedRecordingUploadsItsLogsThenItsFolderAndLogTokenGo) {
    start();
    ASSERT_EQ(request(), std::nullopt);
    finishUploads();
    ASSERT_EQ(recordingState(), "uploaded");
    const auto logUploader = onlyLogUploader();
    ASSERT_TRUE(logUploader);
    EXPECT_EQ(storedToken(logUploader->uuid()), kToken);
    // The log upload rides in the recording's session.
    EXPECT_EQ(logUploader->uploadContext()->session, uploader()->uploadContext()->session);
    EXPECT_EQ(logUploader->uploadContext()->maximumFailures, 3u);
    EXPECT_TRUE(fs::exists(archive / kGuid / "Upload.log"));

    ASSERT_TRUE(waitForCollection());
    const auto initiate = services->call(services->last(CallKind::initiateUpload));
    EXPECT_EQ(initiate.filePath, "log-" + kGuid + ".zip");
    finishUploads();

    EXPECT_TRUE(daemon->logUploaders().empty());
    EXPECT_FALSE(fs::exists(archive / kGuid));
    EXPECT_FALSE(hasToken(logUploader->uuid()));
    // The recording stays listed, so its token stays for a later request.
    EXPECT_EQ(storedToken(kGuid), kToken);
    ASSERT_EQ(daemon->recordingUploaders().size(), 1u);

    daemon->flushState();
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(brv::test::readFile(logStatePath()))).array(),
              QJsonArray());
}

TEST_F(LogUploadTest, LogArchiveCarriesTheDaemonsRecordingsWithoutTokens) {
    start();
    ASSERT_EQ(request(), std::nullopt);
    finishUploads();
    ASSERT_TRUE(waitForCollection());
    const fs::path copy = archive / kGuid / "brivarod-state.json";
    const std::string text = brv::test::readFile(copy);
    const QJsonArray state = QJsonDocument::fromJson(QByteArray::fromStdString(text)).array();
    ASSERT_EQ(state.size(), 1) << text;
    EXPECT_EQ(state[0].toObject()["recording"].toObject()["guid"].toString().toStdString(), kGuid);
    EXPECT_EQ(state[0].toObject()["state"].toObject()["name"].toString(), "uploaded");
    EXPECT_EQ(text.find(kToken), std::string::npos);
    EXPECT_EQ(text.find("X-Amz-Signature"), std::string::npos);
}

// Descriptors of this process open on the file (also once it is deleted).
int openDescriptorsOf(const fs::path& file) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (!error && target.rfind(file.string(), 0) == 0) ++count;
    }
    return count;
}

// A recording deleted while its logs go up keeps its folder (the log upload
// collected into it and uploads from beside it) until the log upload ends.
TEST_F(LogUploadTest, DeleteDuringTheLogUploadLeavesTheFolderToItsEnd) {
    start();
    ASSERT_EQ(request(), std::nullopt);
    finishUploads();
    ASSERT_TRUE(waitForCollection());
    ASSERT_EQ(daemon->logUploaders().size(), 1u);

    std::optional<std::optional<LiftwellXPCError>> reply;
    daemon->deleteRecordingWithGuid(kGuid, [&](auto error) { reply = error; });
    drainMainQueue();
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(fs::exists(archive / kGuid / "Upload.log"));

    finishUploads();
    EXPECT_TRUE(daemon->logUploaders().empty());
    EXPECT_FALSE(fs::exists(archive / kGuid));
}

TEST_F(LogUploadTest, UploadLogIsClosedWhenTheLogUploadEnds) {
    start();
    ASSERT_EQ(request(), std::nullopt);
    const fs::path uploadLog = archive / kGuid / "Upload.log";
    EXPECT_EQ(openDescriptorsOf(uploadLog), 1);
    finishUploads();
    ASSERT_TRUE(waitForCollection());
    finishUploads();
    ASSERT_TRUE(daemon->logUploaders().empty());
    ASSERT_EQ(recordingState(), "uploaded");
    // The recording stays listed; its log is gone with the folder.
    EXPECT_EQ(openDescriptorsOf(uploadLog), 0);
    EXPECT_FALSE(fs::exists(archive / kGuid));
}

TEST_F(LogUploadTest, RecordingStartedAgainDuringItsLogUploadKeepsLoggingToANewUploadLog) {
    start();
    ASSERT_EQ(request(), std::nullopt);
    failRecording();
    ASSERT_TRUE(waitForCollection());
    ASSERT_EQ(request(), std::nullopt);
    ASSERT_EQ(recordingState(), "uploading");

    // The log upload ends: only its log upload calls are answered.
    for (std::size_t index : services->pending()) {
        if (services->call(index).kind == CallKind::initiateUpload &&
            services->call(index).filePath == "log-" + kGuid + ".zip") {
            services->succeed<UploadMethod>(index,
                                            DirectUpload{"F-log", "https://store.example.com/l?X-Amz-Signature=s"});
        }
    }
    drainMainQueue();
    for (int round = 0; round < 5 && !daemon->logUploaders().empty(); ++round) {
        for (std::size_t index : services->pending()) {
            const auto& call = services->call(index);
            const bool ofLogs = call.fileIdentifier == "F-log" || call.url.find("/l?") != std::string::npos;
            if (ofLogs && call.kind != CallKind::initiateUpload) services->succeed<Nothing>(index, Nothing{});
        }
        drainMainQueue();
    }
    ASSERT_TRUE(daemon->logUploaders().empty()) << services->transcript();
    ASSERT_EQ(recordingState(), "uploading");

    finishUploads();
    const std::string text = brv::test::readFile(archive / kGuid / "Upload.log");
    EXPECT_NE(
        text.find("[Recording Uploader, guid: " + kGuid + "] Transitioning from state uploading to state uploaded"),
        std::string::npos)
        << text;
}

TEST_F(LogUploadTest, ASecondEndOfTheRecordingMakesNoSecondLogUpload) {
    start();
    ASSERT_EQ(request(), std::nullopt);
    failRecording();
    ASSERT_EQ(recordingState(), "failed");
    // A failed recording's logs go up as well.
    ASSERT_EQ(daemon->logUploaders().size(), 1u);
    const std::string firstUuid = daemon->logUploaders()[0]->uuid();
    ASSERT_TRUE(waitForCollection());

    ASSERT_EQ(request(), std::nullopt);
    ASSERT_EQ(recordingState(), "uploading");
    failRecording();
    ASSERT_EQ(recordingState(), "failed");

    EXPECT_EQ(log.countContaining("Log upload already under way for recording with guid: " + kGuid), 1u) << log.all();
    ASSERT_EQ(daemon->logUploaders().size(), 1u);
    EXPECT_EQ(daemon->logUploaders()[0]->uuid(), firstUuid);
}

TEST_F(LogUploadTest, CleanUpRemovesNothingOutsideTheArchiveDirectory) {
    // The recording's folder name in the archive points elsewhere.
    const fs::path outside = dir.path() / "precious";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "keep me";
    fs::create_directory_symlink(outside, archive / kGuid);

    start();
    ASSERT_EQ(request(), std::nullopt);
    // The log is not opened through the link.
    EXPECT_FALSE(fs::exists(outside / "Upload.log"));
    finishUploads();
    ASSERT_TRUE(waitForCollection());
    finishUploads();
    ASSERT_TRUE(daemon->logUploaders().empty());

    EXPECT_EQ(brv::test::readFile(outside / "keep.txt"), "keep me");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(archive / kGuid)));
}

TEST_F(LogUploadTest, RecordingStartedAgainAfterItsLogUploadGetsANewUploadLog) {
    start();
    ASSERT_EQ(request(), std::nullopt);
    failRecording();
    ASSERT_TRUE(waitForCollection());
    finishUploads();
    ASSERT_TRUE(daemon->logUploaders().empty());
    ASSERT_FALSE(fs::exists(archive / kGuid));

    ASSERT_EQ(request(), std::nullopt);
    const std::string text = brv::test::readFile(archive / kGuid / "Upload.log");
    EXPECT_NE(text.find("[Recording Uploader, guid: " + kGuid + "] Transitioning from state failed"), std::string::npos)
        << text;
}

}  // namespace
}  // namespace brivarod::test
