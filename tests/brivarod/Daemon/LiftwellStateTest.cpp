// The state files across a restart of the daemon: what is saved, what is
// resumed, and what happens to a file the daemon cannot fully read.

#include <atomic>
#include <fstream>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include "base/PosixError.h"
#include "brivarod/LogUploader.h"
#include "brivarod/Networking/UrlSession.h"
#include "brivarod/Recording.h"
#include "brivarod/RecordingUploader.h"
#include "brivarod/StateFiles.h"
#include "brivarod/TokenStore.h"
#include "tests/brivarod/Daemon/DaemonFixture.h"
#include "tests/support/EventLoop.h"

namespace brivarod::test {
namespace {

QJsonArray readArray(const fs::path& path) {
    QJsonParseError error;
    const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(brv::test::readFile(path)), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << path;
    EXPECT_TRUE(document.isArray()) << path;
    return document.array();
}

void writeArray(const fs::path& path, const QJsonArray& array) {
    std::ofstream(path) << QJsonDocument(array).toJson().toStdString();
}

QJsonObject stateNamed(const char* name, const char* message = nullptr) {
    QJsonObject state{{"name", name}};
    if (message) state.insert("message", message);
    return state;
}

class StateTest : public DaemonTest {
protected:
    // Five recordings of one file each, all uploading, saved and the daemon gone.
    void saveFiveRecordings() {
        start();
        for (int i = 0; i < 5; ++i) {
            guids.push_back("0F8FAD5B-D9CB-469F-A165-70867728950" + std::to_string(i));
            UploadRequest r;
            r.guid = guids.back();
            std::vector<std::string> paths;
            r.path = makeRecordingFolder("lecture " + std::to_string(i), &paths);
            r.streamFilePaths = paths;
            r.authToken = "token-" + std::to_string(i);
            ASSERT_EQ(request(r), std::nullopt);
        }
        stop();
    }

    std::vector<std::size_t> logInitiates(const std::string& guid) const {
        std::vector<std::size_t> found;
        for (std::size_t index : services->indexesOf(CallKind::initiateUpload))
            if (services->call(index).filePath == "log-" + guid + ".zip") found.push_back(index);
        return found;
    }

    std::vector<std::string> guids;
};

TEST_F(StateTest, SavedStateHoldsNoTokenAndListsRecordingsInOrder) {
    saveFiveRecordings();
    const std::string text = brv::test::readFile(statePath());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(text.find("token-" + std::to_string(i)), std::string::npos);
    const QJsonArray saved = readArray(statePath());
    ASSERT_EQ(saved.size(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(saved[i].toObject().value("authToken"), QJsonValue(""));
        EXPECT_EQ(saved[i].toObject().value("recording").toObject().value("guid").toString().toStdString(), guids[i]);
    }
    EXPECT_EQ(readArray(logStatePath()), QJsonArray());
    EXPECT_EQ(fs::status(statePath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StateTest, RestartResumesOnlyWhatWasUnderWay) {
    saveFiveRecordings();
    // One recording and one log upload in each state.
    const char* recordingStates[] = {"initial", "uploading", "paused", "uploaded", "failed"};
    const char* logStates[] = {"initial", "collectingLogs", "uploading", "uploaded", "failed"};
    QJsonArray recordings = readArray(statePath());
    QJsonArray logs;
    TokenStore tokens(keychain);
    for (int i = 0; i < 5; ++i) {
        QJsonObject entry = recordings[i].toObject();
        entry["state"] = i == 4 ? stateNamed("failed", "Disk gone.") : stateNamed(recordingStates[i]);
        recordings[i] = entry;

        std::string error;
        auto recording = Recording::decode(entry.value("recording").toObject(), &error);
        ASSERT_TRUE(recording) << error;
        auto logUploader = LogUploader::make(recording, kHost, "log-token", std::nullopt, &tokens);
        std::ofstream(logUploader->fileUploader()->file()->path) << "zip bytes";
        QJsonObject logEntry = logUploader->encode();
        logEntry["state"] = i == 4 ? stateNamed("failed", "Unknown error") : stateNamed(logStates[i]);
        logs.append(logEntry);
    }
    writeArray(statePath(), recordings);
    writeArray(logStatePath(), logs);
    const std::size_t callsBefore = services->callCount();
    // Room for every log upload at once, so each one that resumes shows a call.
    defaults->setInteger("ConcurrentLogUploadLimit", 5);

    start();
    brv::test::runEventLoopUntil([&] {
        for (const auto& uploader : daemon->logUploaders())
            if (uploader->state().name() == "collectingLogs") return false;
        return true;
    });
    // A log upload whose collection ended starts uploading on later turns of
    // the main queue than the one that moved its state on.
    drainMainQueue();

    ASSERT_EQ(daemon->recordingUploaders().size(), 5u);
    const char* expected[] = {"uploading", "uploading", "paused", "uploaded", "failed"};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(guids[i]);
        EXPECT_EQ(recordingState(guids[i]), expected[i]);
        std::size_t fileInitiates = 0;
        for (std::size_t index : callsFor(CallKind::initiateUpload, guids[i]))
            if (index >= callsBefore) ++fileInitiates;
        EXPECT_EQ(fileInitiates, i < 2 ? 1u : 0u) << services->transcript();
        EXPECT_EQ(logInitiates(guids[i]).size(), i < 3 ? 1u : 0u) << services->transcript();
    }
    ASSERT_EQ(daemon->logUploaders().size(), 5u);

    // Each restored recording signs in with its own token again, in a session of its own.
    const auto first = uploader(guids[1]);
    EXPECT_EQ(
        first->uploadContext()->session->configuration().cookieStorage->cookieHeaderFor("https://" + kHost + "/x"),
        ".ASPXAUTH=token-1");
    EXPECT_NE(first->uploadContext()->session, uploader(guids[0])->uploadContext()->session);
}

TEST_F(StateTest, RecordingThatTurnsOutFinishedAtLoadKeepsItsNewLogUpload) {
    saveFiveRecordings();
    // The daemon was stopped after the last file went up, before the
    // recording noticed: it finishes while loading.
    QJsonArray recordings = readArray(statePath());
    QJsonObject entry = recordings[0].toObject();
    QJsonArray fileUploaders = entry["fileUploaders"].toArray();
    for (int i = 0; i < fileUploaders.size(); ++i) {
        QJsonObject fileUploader = fileUploaders[i].toObject();
        fileUploader["state"] = stateNamed("uploaded");
        fileUploaders[i] = fileUploader;
    }
    entry["fileUploaders"] = fileUploaders;
    writeArray(statePath(), QJsonArray{entry});
    writeArray(logStatePath(), QJsonArray());

    start();
    drainMainQueue();
    EXPECT_EQ(recordingState(guids[0]), "uploaded");
    ASSERT_EQ(daemon->logUploaders().size(), 1u);
    EXPECT_EQ(daemon->logUploaders()[0]->recording()->guid, guids[0]);
    brv::test::runEventLoopUntil([&] { return daemon->logUploaders()[0]->state().name() != "collectingLogs"; });
    daemon->flushState();
    EXPECT_EQ(readArray(logStatePath()).size(), 1);
}

TEST_F(StateTest, KillBetweenTheTwoStateFilesStillLeavesTheLogUploadToResume) {
    // How many more files reach the disk before the process "dies"; shared
    // with the writer's thread.
    auto filesLeft = std::make_shared<std::atomic<int>>(1000);
    writeStateFile = [filesLeft](const std::string& path, const QByteArray& bytes, brv::Error* error) {
        if (filesLeft->fetch_sub(1) <= 0) return true;
        return writeAtomically(path, bytes, error);
    };
    start();
    ASSERT_EQ(request(), std::nullopt);
    daemon->flushState();

    // The recording ends and its log upload begins in one turn; only the
    // first file of that turn's save is written.
    filesLeft->store(1);
    finishUploads();
    ASSERT_EQ(recordingState(), "uploaded");
    ASSERT_EQ(daemon->logUploaders().size(), 1u);
    stop();

    writeStateFile = nullptr;
    start();
    ASSERT_EQ(daemon->logUploaders().size(), 1u) << brv::test::readFile(logStatePath());
    EXPECT_EQ(daemon->logUploaders()[0]->recording()->guid, kGuid);
    // The recording, saved as still uploading, ends again: the log upload
    // under way stays the only one.
    brv::test::runEventLoopUntil([&] { return daemon->logUploaders()[0]->state().name() != "collectingLogs"; });
    finishUploads();
    EXPECT_EQ(recordingState(), "uploaded");
    EXPECT_LE(daemon->logUploaders().size(), 1u);
    EXPECT_EQ(log.countContaining("Log upload already under way for recording with guid: " + kGuid), 1u) << log.all();
}

// Writes state files as the daemon does, or fails as on a full disk while
// `full` holds; counts the attempts.
struct FullableDisk {
    std::shared_ptr<std::atomic<bool>> full = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> attempts = std::make_shared<std::atomic<int>>(0);

    std::function<bool(const std::string&, const QByteArray&, brv::Error*)> writer() const {
        return [full = full, attempts = attempts](const std::string& path, const QByteArray& bytes, brv::Error* error) {
            ++*attempts;
            if (*full) {
                brv::assignError(error, brv::fileError(ENOSPC, path));
                return false;
            }
            return writeAtomically(path, bytes, error);
        };
    }
};

QVariantMap statusOf(Liftwell& daemon) {
    QVariantMap status;
    daemon.checkStatus([&](QVariantMap reply) { status = std::move(reply); });
    return status;
}

// The application forgets a recording once the daemon has taken it: the
// answer must wait until the recording is on disk, and a recording that
// cannot be saved is refused and leaves nothing behind.
TEST_F(StateTest, AHandOverThatCannotBeSavedIsRefusedAndLeavesNothingBehind) {
    FullableDisk disk;
    *disk.full = true;
    writeStateFile = disk.writer();
    start();

    const auto refused = request();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->name, LiftwellXPCErrorName::failed);
    EXPECT_NE(refused->message.find(brv::fileError(ENOSPC, statePath().string()).message()), std::string::npos)
        << refused->message;
    EXPECT_TRUE(daemon->recordingUploaders().empty());
    EXPECT_EQ(services->callCount(), 0u) << services->transcript();
    EXPECT_FALSE(hasToken(kGuid));
    EXPECT_FALSE(fs::exists(archive / kGuid));
    EXPECT_FALSE(fs::exists(statePath()));
    const QVariantMap status = statusOf(*daemon);
    EXPECT_TRUE(status.value("recordings").toList().isEmpty());
    EXPECT_NE(status.value("error").toString().toStdString().find("Could not save daemon state to file: " +
                                                                  statePath().string()),
              std::string::npos)
        << status.value("error").toString().toStdString();

    // With room again the same hand-over is taken, on disk before it is answered.
    *disk.full = false;
    bool onDiskWhenAnswered = false;
    onAnswer = [&] { onDiskWhenAnswered = brv::test::readFile(statePath()).find(kGuid) != std::string::npos; };
    ASSERT_EQ(request(), std::nullopt);
    EXPECT_TRUE(onDiskWhenAnswered);
    EXPECT_EQ(recordingState(), "uploading");
    EXPECT_FALSE(callsFor(CallKind::initiateUpload).empty()) << services->transcript();
    EXPECT_FALSE(statusOf(*daemon).contains("error"));
}

TEST_F(StateTest, ASaveThatFailsLaterShowsInTheStatusAndIsTriedAgain) {
    FullableDisk disk;
    writeStateFile = disk.writer();
    start();
    ASSERT_EQ(request(), std::nullopt);
    daemon->flushState();
    drainMainQueue();
    EXPECT_FALSE(statusOf(*daemon).contains("error"));

    *disk.full = true;
    daemon->pauseUploadOfRecordingWithGuid(kGuid, [](auto) {});
    // Until the pause and what it set off have all tried to save.
    for (int turn = 0; turn < 3; ++turn) {
        daemon->flushState();
        drainMainQueue();
    }
    ASSERT_EQ(recordingState(), "paused");
    const std::string error = statusOf(*daemon).value("error").toString().toStdString();
    EXPECT_NE(error.find("Could not save daemon state to file: " + statePath().string()), std::string::npos) << error;

    // Room again: nothing changes meanwhile, yet the save is tried again.
    *disk.full = false;
    const int attempts = *disk.attempts;
    daemon->flushState();
    EXPECT_EQ(*disk.attempts, attempts);  // nothing new to save by itself
    clock.advance(29.0);
    drainMainQueue();
    daemon->flushState();
    EXPECT_EQ(*disk.attempts, attempts);
    clock.advance(1.0);
    drainMainQueue();
    daemon->flushState();
    drainMainQueue();
    EXPECT_GT(*disk.attempts, attempts);
    EXPECT_FALSE(statusOf(*daemon).contains("error"));
    const QJsonArray saved = readArray(statePath());
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved[0].toObject()["state"].toObject()["name"].toString(), "paused");
}

// Stores in a memory keychain, as a Secret Service would: a later turn of
// the event loop, or never when it is not answering.
class SlowKeychain final : public brv::keychain::Keychain {
public:
    SlowKeychain(brv::keychain::Keychain& store, bool answers) : store_(store), answers_(answers) {}

    void readPassword(const std::string& s, const std::string& a, brv::dispatch::Queue& caller,
                      ReadCompletion done) override {
        later([=, this, &caller] { store_.readPassword(s, a, caller, done); });
    }
    void writePassword(const std::string& s, const std::string& a, const std::string& secret,
                       brv::dispatch::Queue& caller, Completion done) override {
        later([=, this, &caller] { store_.writePassword(s, a, secret, caller, done); });
    }
    void deletePassword(const std::string& s, const std::string& a, brv::dispatch::Queue& caller,
                        Completion done) override {
        later([=, this, &caller] { store_.deletePassword(s, a, caller, done); });
    }

private:
    void later(std::function<void()> work) {
        if (!answers_) return;
        QTimer::singleShot(0, qApp, std::move(work));
    }

    brv::keychain::Keychain& store_;
    bool answers_;
};

TEST_F(StateTest, TokensOnTheirWayToTheKeychainAreStoredBeforeTheDaemonStops) {
    SlowKeychain slow(keychain, true);
    daemonKeychain = &slow;
    start();
    // Only the request: letting the main queue run would let the keychain
    // answer. The answer itself waits for the token.
    std::optional<std::optional<LiftwellXPCError>> answer;
    send({}, &answer);
    ASSERT_FALSE(answer.has_value());
    ASSERT_FALSE(hasToken(kGuid));  // still on its way
    std::optional<bool> allStored;
    daemon->finishTokenWrites(std::chrono::seconds(60), [&](bool all) { allStored = all; });
    EXPECT_FALSE(allStored.has_value()) << "answered inside the call";
    drainMainQueue();
    ASSERT_TRUE(allStored.has_value());
    EXPECT_TRUE(*allStored);
    EXPECT_EQ(storedToken(kGuid), kToken);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::nullopt);
    // Nothing left: the answer needs no time to pass, only its own turn.
    allStored.reset();
    daemon->finishTokenWrites(std::chrono::seconds(0), [&](bool all) { allStored = all; });
    EXPECT_FALSE(allStored.has_value());
    drainMainQueue();
    EXPECT_EQ(allStored, std::optional<bool>(true));
    // The bound passing later changes nothing.
    clock.advance(std::chrono::seconds(60));
    drainMainQueue();
    EXPECT_EQ(allStored, std::optional<bool>(true));
    stop();
}

TEST_F(StateTest, AKeychainThatNeverAnswersHoldsUpTheStopOnlyToItsBound) {
    SlowKeychain silent(keychain, false);
    daemonKeychain = &silent;
    start();
    std::optional<std::optional<LiftwellXPCError>> answer;
    send({}, &answer);
    drainMainQueue();
    EXPECT_FALSE(answer.has_value()) << "a hand-over is answered only once its token is stored";
    std::optional<bool> allStored;
    daemon->finishTokenWrites(std::chrono::seconds(5), [&](bool all) { allStored = all; });
    drainMainQueue();
    clock.advance(std::chrono::milliseconds(4999));
    drainMainQueue();
    EXPECT_FALSE(allStored.has_value()) << "answered before its bound";
    clock.advance(std::chrono::milliseconds(1));
    drainMainQueue();
    EXPECT_EQ(allStored, std::optional<bool>(false));
    stop();
}

TEST_F(StateTest, NoStateFilesMeansNoUploadersAndNothingWritten) {
    start();
    EXPECT_TRUE(daemon->recordingUploaders().empty());
    EXPECT_TRUE(daemon->logUploaders().empty());
    daemon->flushState();
    EXPECT_FALSE(fs::exists(statePath()));
    EXPECT_FALSE(fs::exists(logStatePath()));
    EXPECT_FALSE(log.contains("Could not load daemon state")) << log.all();
}

struct DamagedCase {
    const char* name;
    bool keepGoodEntry;  // else the whole file is unreadable
};

class DamagedStateTest : public StateTest, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedStateTest, IsKeptAsideAndTheReadableEntriesSurvive) {
    saveFiveRecordings();
    std::string damaged;
    if (GetParam().keepGoodEntry) {
        QJsonArray entries = readArray(statePath());
        QJsonArray mixed{entries[1], QJsonObject{{"recording", 5}},
                         QJsonObject{{"state", stateNamed("waiting")}, {"hostname", QString::fromStdString(kHost)}}};
        writeArray(statePath(), mixed);
    } else {
        std::ofstream(statePath()) << "[{\"recording\": ";
    }
    damaged = brv::test::readFile(statePath());

    start();
    EXPECT_TRUE(log.contains("Could not load daemon state from file: " + statePath().string())) << log.all();
    const fs::path aside = statePath().string() + ".unreadable-20240501T090000Z";
    EXPECT_EQ(brv::test::readFile(aside), damaged);

    const std::size_t kept = GetParam().keepGoodEntry ? 1u : 0u;
    ASSERT_EQ(daemon->recordingUploaders().size(), kept);
    if (kept) {
        EXPECT_EQ(recordingState(guids[1]), "uploading");
    }

    // The next save writes what was read; the copy aside stays as it was.
    ASSERT_EQ(request(), std::nullopt);
    daemon->flushState();
    EXPECT_EQ(readArray(statePath()).size(), int(kept) + 1);
    EXPECT_EQ(brv::test::readFile(aside), damaged);
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedStateTest,
                         ::testing::Values(DamagedCase{"someEntriesBad", true}, DamagedCase{"notJson", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brivarod::test
