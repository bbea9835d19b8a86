// The daemon object in this process against devserver's store with faults
// injected. Retry delays of the failure strategy are seconds to minutes, so
// the daemon runs on a manual clock that the test moves on to the daemon's
// next timer each time it looks: what is tested is that each fault is retried
// into a finished upload (or, for a store that refuses everything, into a
// failure), not how long it waits.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "brivarod/Config.h"
#include "brivarod/Liftwell.h"
#include "brivarod/LogUploader.h"
#include "brivarod/PersistenceCoordinator.h"
#include "brivarod/RecordingUploader.h"
#include "devserver/core/Faults.h"
#include "http/HttpClient.h"
#include "keychain/MemoryKeychain.h"
#include "settings/UserDefaults.h"
#include "tests/brivarod/support/DrainMainQueue.h"
#include "tests/integration/brivarod/support/BrivarodHarness.h"

namespace brivarod::integration {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
const std::string kGuid = "7D444840-9DC0-11D1-B245-5FFDCE74FAD2";

class InProcessDaemonTest : public ::testing::Test {
protected:
    void start(std::vector<std::string> faults, brv::Clock* serverClock = nullptr) {
        server_ = std::make_unique<UploadServer>(std::move(faults), serverClock);
        ASSERT_TRUE(server_->ok()) << server_->error();
        defaults_ = std::make_unique<brv::UserDefaults>(home_.settingsPath().string());
        defaults_->setString("ArchiveDirectory", home_.archiveDirectory().string());
        defaults_->setInteger("ConcurrentUploadLimit", 4);
        Config::setUserDefaults(defaults_.get());
        brv::http::setDefaultCaBundlePath(server_->caPath());

        Liftwell::Options options;
        options.keychain = &keychain_;
        options.clock = &timers_;
        daemon_ = Liftwell::make(std::move(options));
    }

    // While the test waits, each look moves the daemon's clock on to its next
    // timer, so a retry minutes away comes within a look.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s,
                   std::chrono::milliseconds every = 20ms) {
        return integration::waitUntil(
            [&] {
                timers_.advanceToNextCall();
                return done();
            },
            limit, every);
    }

    // One-shots longer than a state save's wait: the retries.
    int retriesScheduled() const {
        const auto delays = timers_.delays();
        return static_cast<int>(std::count_if(delays.begin(), delays.end(), [](double delay) {
            return brv::Clock::Seconds(delay) > PersistenceCoordinator::kSaveInterval;
        }));
    }

    void TearDown() override {
        if (daemon_) daemon_->flushState();
        daemon_.reset();
        // What the daemon posted before it went holds its uploaders, which
        // use this fixture's clock: it runs while the clock is still here.
        brivarod::test::drainMainQueue();
        brv::http::setDefaultCaBundlePath(std::nullopt);
        Config::setUserDefaults(nullptr);
    }

    TestRecording submit(TestRecording recording) {
        std::optional<std::optional<LiftwellXPCError>> answer;
        daemon_->uploadRecordingWithGuid(recording.guid, kSessionId, kDeliveryId, std::nullopt, std::nullopt,
                                         recording.folder, server_->hostname(), server_->issueToken(),
                                         recording.streamPaths(), recording.eventPaths(),
                                         [&](std::optional<LiftwellXPCError> error) { answer = std::move(error); });
        EXPECT_TRUE(waitUntil([&] { return answer.has_value(); }, 10s)) << "no reply";
        EXPECT_FALSE(answer.value_or(std::nullopt).has_value()) << answer.value_or(std::nullopt)->description();
        return recording;
    }

    std::optional<QVariantMap> status(const std::string& guid) {
        std::optional<std::optional<QVariantMap>> answer;
        daemon_->statusOfRecordingWithGuid(guid, [&](std::optional<QVariantMap> entry) { answer = std::move(entry); });
        waitUntil([&] { return answer.has_value(); }, 10s, 1ms);
        return answer.value_or(std::nullopt);
    }

    std::string stateOf(const std::string& guid) {
        auto entry = status(guid);
        return entry ? entry->value("state").toString().toStdString() : "";
    }

    bool waitForState(const std::string& guid, const std::string& state) {
        return waitUntil(
                   [&] {
                       const std::string now = stateOf(guid);
                       return now == state || (now == "failed" && state != "failed");
                   },
                   120s) &&
               stateOf(guid) == state;
    }

    // The fault rules that were applied, in their text form, with how often.
    std::map<std::string, int> appliedFaults() const {
        std::map<std::string, int> applied;
        for (const QJsonObject& line : server_->requestLog()) {
            const std::string fault = line.value("fault").toString().toStdString();
            if (!fault.empty()) ++applied[fault];
        }
        return applied;
    }

    brv::test::TempDir recordings_{"brivarod-it-recordings"};
    PrivateHome home_;
    std::unique_ptr<UploadServer> server_;
    std::unique_ptr<brv::UserDefaults> defaults_;
    brv::keychain::MemoryKeychain keychain_;
    brv::ManualClock timers_;
    std::shared_ptr<Liftwell> daemon_;
};

TEST_F(InProcessDaemonTest, CompletesEveryUploadThroughServerAndStoreFaults) {
    const std::vector<std::string> faults = {
        "route=upload.initiate,nth=2,status=500",
        "route=upload.signedUrls,nth=2,status=503",
        "route=store.put,nth=4,drop",
        // A signed URL that expired on its way: the store refuses it once.
        "route=store.put,nth=5,status=403",
        "route=store.put,every=3,status=500",
        "route=upload.update,nth=3,status=500",
        "route=store.post,nth=1,status=503",
        // Half a reply: the part URLs cannot be read.
        "route=upload.signedUrls,nth=3,truncate",
    };
    start(faults);
    if (HasFatalFailure()) return;
    const TestRecording recording = submit(RecordingBuilder(recordings_.path() / kGuid, kGuid)
                                               .stream("screen.mp4", 23 * kMiB, "screen.mp4")
                                               .stream("empty.mp4", 0, "empty.mp4")
                                               .stream("Camera/camera.mp4", 300 * 1024 + 5, "Camera/camera.mp4")
                                               .stream("cues.txt", 17, "cues.txt")
                                               .event("Lecture.ppt", 90 * 1024, "lecture_et/lecture.ppt")
                                               .build());

    ASSERT_TRUE(waitForState(kGuid, "uploaded"))
        << "state: " << stateOf(kGuid) << ", "
        << status(kGuid).value_or(QVariantMap()).value("error").toString().toStdString();
    for (const RecordingFile* file : recording.allFiles()) {
        auto info = server_->objectInfo(file->uploadName);
        ASSERT_TRUE(info) << file->uploadName;
        EXPECT_EQ(info->size, file->bytes.size()) << file->uploadName;
        EXPECT_EQ(info->md5Hex, md5Hex(file->bytes)) << file->uploadName;
    }

    // Every kind of fault met the daemon at least once and was retried.
    const auto applied = appliedFaults();
    for (const std::string& rule : faults) {
        std::string error;
        auto parsed = devserver::parseFaultRule(rule, &error);
        ASSERT_TRUE(parsed) << error;
        EXPECT_GE(applied.count(parsed->text()), 1u) << "never met: " << rule;
    }
    EXPECT_GT(retriesScheduled(), 0) << "no retry timer was ever set";

    // The log archive goes up through the same faults.
    ASSERT_TRUE(waitUntil([&] { return daemon_->logUploaders().empty(); }, 60s));
    EXPECT_TRUE(server_->objectInfo("log-" + kGuid + ".zip"));
}

TEST_F(InProcessDaemonTest, StoreThatRefusesEveryPartFailsTheRecordingWithAccessDenied) {
    start({"route=store.put,status=403"});
    if (HasFatalFailure()) return;
    const TestRecording recording = submit(
        RecordingBuilder(recordings_.path() / kGuid, kGuid).stream("screen.mp4", 6 * kMiB, "screen.mp4").build());

    ASSERT_TRUE(waitForState(kGuid, "failed")) << "state: " << stateOf(kGuid);
    const QVariantMap entry = status(kGuid).value_or(QVariantMap());
    EXPECT_EQ(entry.value("error").toString(), "Access Denied");
    // The failed recording stops its files: they leave their slots cancelled,
    // each in a turn of its own after the recording's.
    const auto fileState = [&] {
        const QVariantMap now = status(kGuid).value_or(QVariantMap());
        return now.value("files").toList().value(0).toMap().value("state").toString().toStdString();
    };
    EXPECT_TRUE(waitUntil([&] { return fileState() == "cancelled"; }, 10s)) << fileState();
    EXPECT_FALSE(server_->objectInfo("screen.mp4"));

    // Refused more often than one expired URL explains, yet not without end.
    const auto puts = server_->requestLog("store.put");
    EXPECT_GT(puts.size(), kAccessDeniedFailureLimit);
    for (const QJsonObject& line : puts) EXPECT_EQ(line.value("status").toInt(), 403);
}

// Trouble that a recording's upload sits out for as long as it lasts (here
// a gateway's 502, which is no answer of the upload API) counts towards a log
// upload's failure maximum (3 by default): the log upload gives up at the
// fourth failure and takes its archive with it.
TEST_F(InProcessDaemonTest, ALogUploadBehindAFailingGatewayGivesUpAtItsMaximum) {
    // The recording's one initiate goes through; the log archive's meet the 502.
    start({"route=upload.initiate,nth=2,status=502", "route=upload.initiate,nth=3,status=502",
           "route=upload.initiate,nth=4,status=502", "route=upload.initiate,nth=5,status=502"});
    if (HasFatalFailure()) return;
    submit(RecordingBuilder(recordings_.path() / kGuid, kGuid).stream("talk.mp4", 4000, "talk.mp4").build());
    ASSERT_TRUE(waitForState(kGuid, "uploaded")) << "state: " << stateOf(kGuid);

    ASSERT_TRUE(waitUntil([&] { return daemon_->logUploaders().empty(); }, 60s));
    EXPECT_FALSE(server_->objectInfo("log-" + kGuid + ".zip"));
    EXPECT_EQ(server_->requestLog("upload.initiate").size(), 5u);
    for (const auto& entry : std::filesystem::directory_iterator(home_.archiveDirectory()))
        EXPECT_NE(entry.path().extension(), ".zip") << entry.path();
}

// A daemon that goes while a request of it is under way (a stop signal
// mid-upload) takes its uploaders and their sessions with it, though the
// server has not answered yet: a transfer and its session must not keep each
// other (and the session's thread) for as long as the request would take.
// The server holds the reply of an upload API call (whose task nobody keeps)
// or of a part's transfer (which its part uploader keeps) until the test
// lets it go.
class GoingMidRequestTest : public InProcessDaemonTest, public ::testing::WithParamInterface<const char*> {
protected:
    GoingMidRequestTest() { replies_.setSleepsWait(true); }
    void TearDown() override {
        replies_.setSleepsWait(false);
        InProcessDaemonTest::TearDown();
        server_.reset();  // before the clock it holds
    }

    // The threads of this process that deliver a session's answers.
    static int sessionThreads() {
        int count = 0;
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name) && name.starts_with("urlsession-")) ++count;
        }
        return count;
    }

    brv::ManualClock replies_;
};

TEST_P(GoingMidRequestTest, LeavesNoUploaderOrSessionBehind) {
    start({std::string("route=") + GetParam() + ",nth=1,hold=1000"}, &replies_);
    if (HasFatalFailure()) return;
    submit(RecordingBuilder(recordings_.path() / kGuid, kGuid).stream("talk.mp4", 4000, "talk.mp4").build());
    ASSERT_TRUE(waitUntil([&] { return replies_.sleepers() == 1; }, 30s)) << "the request never reached the server";
    ASSERT_GT(sessionThreads(), 0);

    std::weak_ptr<RecordingUploader> uploader = daemon_->recordingUploaders().at(0);
    daemon_->flushState();
    daemon_.reset();
    EXPECT_TRUE(waitUntil([&] { return uploader.expired() && sessionThreads() == 0; }, 10s))
        << sessionThreads() << " session threads are still held by the request the server has not answered";
    EXPECT_EQ(replies_.sleepers(), 1) << "the server answered before the daemon went";
}

INSTANTIATE_TEST_SUITE_P(Requests, GoingMidRequestTest, ::testing::Values("upload.initiate", "store.put"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             std::erase(name, '.');
                             return name;
                         });

// A file deleted or cut short while its parts go up cannot be uploaded as it
// was recorded: the recording fails with a text that says so, rather than
// asking again for ever. The server holds the part URLs until the file has
// changed, so the file changes while the file uploader is in its parts and
// before any part is read, however slowly the test gets to change it.
struct ChangedFileCase {
    const char* name;
    std::function<void(const std::string& path)> change;
    std::function<std::string(const std::string& path)> error;
};

void PrintTo(const ChangedFileCase& c, std::ostream* out) { *out << c.name; }

class ChangedFileTest : public InProcessDaemonTest, public ::testing::WithParamInterface<ChangedFileCase> {
protected:
    ChangedFileTest() { partUrls_.setSleepsWait(true); }
    void TearDown() override {
        partUrls_.setSleepsWait(false);
        InProcessDaemonTest::TearDown();
        server_.reset();  // before the clock it holds
    }
    // The server's clock: a delayed request is held until the test lets it go.
    brv::ManualClock partUrls_;
};

TEST_P(ChangedFileTest, FailsTheRecordingWithAClearError) {
    start({"route=upload.signedUrls,nth=1,delay=1"}, &partUrls_);
    if (HasFatalFailure()) return;
    const TestRecording recording = submit(
        RecordingBuilder(recordings_.path() / kGuid, kGuid).stream("screen.mp4", 11 * kMiB, "screen.mp4").build());
    const std::string path = recording.streams[0].path;
    const auto fileState = [&] {
        const QVariantMap entry = status(kGuid).value_or(QVariantMap());
        return entry.value("files").toList().value(0).toMap().value("state").toString().toStdString();
    };
    ASSERT_TRUE(waitUntil([&] { return fileState() == "uploadingParts"; }, 30s)) << fileState();
    GetParam().change(path);
    partUrls_.setSleepsWait(false);

    ASSERT_TRUE(waitUntil([&] { return stateOf(kGuid) != "uploading"; }, 60s)) << fileState();
    const QVariantMap entry = status(kGuid).value_or(QVariantMap());
    EXPECT_EQ(entry.value("state").toString(), "failed");
    EXPECT_EQ(entry.value("error").toString().toStdString(), GetParam().error(path));
    // The recording's failure cancels its files in a later turn of the
    // daemon's queue: a status read in between still shows the file failed.
    EXPECT_TRUE(waitUntil([&] { return fileState() == "cancelled"; }, 10s)) << fileState();
    EXPECT_FALSE(server_->objectInfo("screen.mp4"));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedFileTest,
    ::testing::Values(ChangedFileCase{"Deleted", [](const std::string& path) { std::filesystem::remove(path); },
                                      [](const std::string& path) { return "The file is gone: " + path; }},
                      ChangedFileCase{
                          "Truncated", [](const std::string& path) { std::filesystem::resize_file(path, 3 * kMiB); },
                          [](const std::string& path) {
                              // The first part's end: the first part to find its bytes missing.
                              return "The file shrank during its upload: it has " + std::to_string(3 * kMiB) +
                                     " bytes, the upload needs " + std::to_string(5 * kMiB) + ": " + path;
                          }}),
    [](const ::testing::TestParamInfo<ChangedFileCase>& info) { return std::string(info.param.name); });

// A refusal that asking again cannot change fails the recording at once, with
// the message the server or the store wrote into it; a request that timed out
// or came too often is asked again and goes through.
struct RefusalCase {
    const char* name;
    std::vector<std::string> faults;  // each met exactly once
    const char* error;                // "" when the recording is uploaded
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RefusalTest : public InProcessDaemonTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, FailsWithTheServersMessageOrIsRetried) {
    const RefusalCase& c = GetParam();
    start(c.faults);
    if (HasFatalFailure()) return;
    const TestRecording recording = submit(
        RecordingBuilder(recordings_.path() / kGuid, kGuid).stream("screen.mp4", 11 * kMiB, "screen.mp4").build());
    const std::string expected = *c.error ? "failed" : "uploaded";
    ASSERT_TRUE(waitUntil([&] { return stateOf(kGuid) == expected; }, 60s))
        << "state: " << stateOf(kGuid) << ", "
        << status(kGuid).value_or(QVariantMap()).value("error").toString().toStdString();
    if (*c.error) {
        EXPECT_EQ(status(kGuid).value_or(QVariantMap()).value("error").toString().toStdString(), c.error);
    } else {
        const auto info = server_->objectInfo("screen.mp4");
        ASSERT_TRUE(info);
        EXPECT_EQ(info->md5Hex, md5Hex(recording.streams[0].bytes));
    }
    // A rule that hits every request of its route and was met once shows
    // that the refused request was not asked again.
    auto applied = appliedFaults();
    for (const std::string& rule : c.faults) {
        auto parsed = devserver::parseFaultRule(rule, nullptr);
        ASSERT_TRUE(parsed) << rule;
        EXPECT_EQ(applied[parsed->text()], 1) << rule;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RefusalTest,
    ::testing::Values(
        RefusalCase{"ApiRefusesTheRequest",
                    {R"(route=upload.initiate,status=400,body={"Error":{"ErrorCode":"InvalidParameter","Message":)"
                     R"("FilePath is not a relative file path","Success":false}})"},
                    "FilePath is not a relative file path"},
        RefusalCase{"StoreRefusesAPart",
                    {"route=store.put,nth=2,status=400,body=<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                     "<Error><Code>EntityTooLarge</Code><Message>Your proposed upload exceeds the maximum allowed "
                     "size</Message></Error>"},
                    "Your proposed upload exceeds the maximum allowed size"},
        RefusalCase{"ApiPathNotServed",
                    {"route=upload.signedUrls,nth=2,status=404"},
                    "The server answered with HTTP status 404"},
        RefusalCase{"TimeOutsAndTooManyRequestsAreRetried",
                    {"route=upload.initiate,nth=1,status=408", "route=store.put,nth=1,status=429",
                     "route=upload.signedUrls,nth=1,status=429", "route=store.post,nth=2,status=408"},
                    ""}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brivarod::integration
