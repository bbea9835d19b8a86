// When the daemon's state reaches the disk: progress is written at most once
// per save interval however many changes a burst brings, an answer to a
// request goes out only once what it changed is written, and a stop writes
// what still waits for its save.

#include <atomic>
#include <map>
#include <mutex>
#include <ostream>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "base/PosixError.h"
#include "brivarod/PersistenceCoordinator.h"
#include "brivarod/RecordingUploader.h"
#include "brivarod/StateFiles.h"
#include "tests/brivarod/Daemon/DaemonFixture.h"

namespace brivarod::test {
namespace {

// Counts the writes of each state file (on the writer's thread) and fails
// them while `full` holds.
struct CountingDisk {
    struct Shared {
        std::mutex mutex;
        std::map<std::string, int> writes;
        std::atomic<bool> full{false};
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    std::function<bool(const std::string&, const QByteArray&, brv::Error*)> writer() const {
        return [shared = shared](const std::string& path, const QByteArray& bytes, brv::Error* error) {
            {
                std::lock_guard g(shared->mutex);
                ++shared->writes[path];
            }
            if (shared->full) {
                brv::assignError(error, brv::fileError(ENOSPC, path));
                return false;
            }
            return writeAtomically(path, bytes, error);
        };
    }
    int writesOf(const fs::path& path) const {
        std::lock_guard g(shared->mutex);
        const auto found = shared->writes.find(path.string());
        return found == shared->writes.end() ? 0 : found->second;
    }
};

// The saved state of the recording's uploader, or its file uploaders'.
QJsonObject savedRecording(const fs::path& statePath, const std::string& guid) {
    const QJsonArray saved = QJsonDocument::fromJson(QByteArray::fromStdString(brv::test::readFile(statePath))).array();
    for (const QJsonValue& entry : saved) {
        const QJsonObject object = entry.toObject();
        if (object["recording"].toObject()["guid"].toString().toStdString() == guid) return object;
    }
    return {};
}

std::vector<std::string> savedFileStates(const fs::path& statePath, const std::string& guid) {
    std::vector<std::string> names;
    for (const QJsonValue& file : savedRecording(statePath, guid)["fileUploaders"].toArray())
        names.push_back(file.toObject()["state"].toObject()["name"].toString().toStdString());
    return names;
}

class SaveTimingTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        writeStateFile = disk.writer();
    }

    // Moves the clock on by one save interval in steps of a millisecond,
    // letting posted work run after each, as the event loop's turns would.
    void advanceOneSaveInterval() {
        const int steps = static_cast<int>(PersistenceCoordinator::kSaveInterval.count() / 0.001 + 0.5);
        for (int i = 0; i < steps; ++i) {
            clock.advance(0.001);
            drainMainQueue();
        }
    }

    // Waits for the writes handed to the writer, without saving anything new.
    void waitForWrites() {
        ASSERT_FALSE(daemon->persistenceCoordinator()->needsSave());
        daemon->flushState();
    }

    CountingDisk disk;
};

TEST_F(SaveTimingTest, ABurstOfProgressIsWrittenOnceWithinTheInterval) {
    start();
    ASSERT_EQ(request(), std::nullopt);
    advanceOneSaveInterval();
    waitForWrites();
    const int before = disk.writesOf(statePath());
    ASSERT_EQ(savedFileStates(statePath(), kGuid), (std::vector<std::string>{"initiatingUpload", "initiatingUpload"}));

    // Both files answered in one turn: each moves through several states,
    // every change asking for a save.
    for (std::size_t index : services->pending())
        services->succeed<UploadMethod>(index,
                                        DirectUpload{"F-" + std::to_string(index), "https://store.example.com/o"});
    drainMainQueue();
    for (std::size_t index : services->pending()) services->succeed<Nothing>(index, Nothing{});
    drainMainQueue();
    EXPECT_TRUE(daemon->persistenceCoordinator()->needsSave());
    EXPECT_EQ(disk.writesOf(statePath()), before) << "nothing is written inside the burst";

    advanceOneSaveInterval();
    waitForWrites();
    EXPECT_EQ(disk.writesOf(statePath()), before + 1);
    EXPECT_EQ(savedFileStates(statePath(), kGuid), (std::vector<std::string>{"completingUpload", "completingUpload"}));
}

// Each answer the daemon gives about a recording is on disk before it goes
// out: the clock never moves here, so no scheduled save can have written it.
struct AnswerCase {
    const char* name;
    std::function<void(Liftwell&, const Liftwell::Completion&)> ask;
    // What the state file holds once the answer is given.
    std::function<bool(const fs::path& statePath)> saved;
};

const AnswerCase kAnswerCases[] = {
    {"pause",
     [](Liftwell& daemon, const Liftwell::Completion& reply) { daemon.pauseUploadOfRecordingWithGuid(kGuid, reply); },
     [](const fs::path& path) { return savedRecording(path, kGuid)["state"].toObject()["name"] == "paused"; }},
    {"delete",
     [](Liftwell& daemon, const Liftwell::Completion& reply) { daemon.deleteRecordingWithGuid(kGuid, reply); },
     [](const fs::path& path) { return savedRecording(path, kGuid).isEmpty(); }},
};

void PrintTo(const AnswerCase& answer, std::ostream* out) { *out << answer.name; }

class AnswerTest : public SaveTimingTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, GoesOutOnlyOnceTheChangeIsWritten) {
    start();
    ASSERT_EQ(request(), std::nullopt);
    ASSERT_FALSE(GetParam().saved(statePath()));

    std::optional<std::optional<LiftwellXPCError>> answer;
    bool savedAtAnswer = false;
    GetParam().ask(*daemon, [&](std::optional<LiftwellXPCError> error) {
        answer = std::move(error);
        savedAtAnswer = GetParam().saved(statePath());
    });
    drainMainQueue();
    ASSERT_TRUE(answer.has_value()) << "no answer";
    EXPECT_EQ(*answer, std::nullopt);
    EXPECT_TRUE(savedAtAnswer);
}

TEST_P(AnswerTest, IsAnErrorWhenTheChangeCannotBeWritten) {
    start();
    ASSERT_EQ(request(), std::nullopt);
    disk.shared->full = true;

    std::optional<std::optional<LiftwellXPCError>> answer;
    GetParam().ask(*daemon, [&](std::optional<LiftwellXPCError> error) { answer = std::move(error); });
    drainMainQueue();
    ASSERT_TRUE(answer.has_value()) << "no answer";
    ASSERT_TRUE(answer->has_value()) << "a change that is not on disk was answered as done";
    EXPECT_EQ((*answer)->name, LiftwellXPCErrorName::failed);
    EXPECT_NE((*answer)->message.find(brv::fileError(ENOSPC, statePath().string()).message()), std::string::npos)
        << (*answer)->message;
    EXPECT_FALSE(GetParam().saved(statePath()));
}

INSTANTIATE_TEST_SUITE_P(Requests, AnswerTest, ::testing::ValuesIn(kAnswerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SaveTimingTest, TheHandOverOfAPausedRecordingIsAnsweredOnceItsResumeIsWritten) {
    start();
    ASSERT_EQ(request(), std::nullopt);
    daemon->pauseUploadOfRecordingWithGuid(kGuid, [](auto) {});
    drainMainQueue();
    ASSERT_EQ(recordingState(), "paused");

    std::optional<std::optional<LiftwellXPCError>> answer;
    std::string savedAtAnswer;
    daemon->uploadRecordingWithGuid(
        kGuid, kSession, kDelivery, std::nullopt, std::nullopt, recordingDir.string(), kHost, "token-two", files, {},
        [&](std::optional<LiftwellXPCError> error) {
            answer = std::move(error);
            savedAtAnswer = savedRecording(statePath(), kGuid)["state"].toObject()["name"].toString().toStdString();
        });
    // A paused recording saved as such would stay paused after a crash.
    drainMainQueue();
    ASSERT_TRUE(answer.has_value()) << "no reply";
    EXPECT_EQ(*answer, std::nullopt);
    EXPECT_EQ(savedAtAnswer, "uploading");
}

TEST_F(SaveTimingTest, AStopWritesTheChangesStillWaitingForTheirSave) {
    start();
    ASSERT_EQ(request(), std::nullopt);
    for (std::size_t index : services->pending())
        services->succeed<UploadMethod>(index,
                                        DirectUpload{"F-" + std::to_string(index), "https://store.example.com/o"});
    drainMainQueue();
    ASSERT_TRUE(daemon->persistenceCoordinator()->saveScheduled());
    const int before = disk.writesOf(statePath());

    // What the program does once the stop signal has ended its event loop.
    daemon->flushState();
    EXPECT_EQ(disk.writesOf(statePath()), before + 1);
    EXPECT_EQ(savedFileStates(statePath(), kGuid), (std::vector<std::string>{"uploadingDirect", "uploadingDirect"}));
    EXPECT_FALSE(daemon->persistenceCoordinator()->needsSave());
}

}  // namespace
}  // namespace brivarod::test

namespace brivarod::test {
namespace {

// The hand-over of a new recording promises that it survives the process,
// and it cannot be uploaded after a restart without its token: the answer
// waits for the keychain as it waits for the state file.
TEST_F(SaveTimingTest, ANewRecordingIsAnsweredOnlyOnceTheKeychainHoldsItsToken) {
    keychain.setDeferOperations(true);
    start();
    std::optional<std::optional<LiftwellXPCError>> answer;
    send({}, &answer);
    drainMainQueue();
    EXPECT_FALSE(answer.has_value()) << "answered before the keychain stored the token";
    EXPECT_TRUE(services->pending().empty()) << "nothing is uploaded before the answer";

    keychain.runPendingOperations();
    drainMainQueue();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::nullopt);
    EXPECT_EQ(storedToken(kGuid), kToken);
    EXPECT_FALSE(services->pending().empty()) << "the upload starts once answered";
}

TEST_F(SaveTimingTest, ANewRecordingWhoseTokenCannotBeStoredIsRefusedAndNotKept) {
    start();
    keychain.setFailure(
        brv::Error("org.freedesktop.Secret.Error.IsLocked", 1, std::string("The keyring is locked."), std::nullopt));
    const auto answer = request();
    ASSERT_TRUE(answer.has_value()) << "a recording without its token was accepted";
    EXPECT_EQ(answer->name, LiftwellXPCErrorName::failed);
    EXPECT_NE(answer->message.find("The keyring is locked."), std::string::npos) << answer->message;
    EXPECT_TRUE(services->pending().empty());
    keychain.setFailure(std::nullopt);
    daemon->flushState();
    EXPECT_TRUE(savedRecording(statePath(), kGuid).isEmpty()) << "the refused recording left the state";
}

}  // namespace
}  // namespace brivarod::test
