// The application's legacy upload client and the real Liftwell program, in a
// private runtime directory, against devserver's recorder service (finalize)
// and legacy upload receiver: a recording is finalized, handed over as a job,
// uploaded and followed to the end; the client copes with a daemon that is
// not there yet and with a job the daemon refuses. The client's clock is a
// manual one that the test moves a second at a time (each a poll), while the
// daemon uploads in real time.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Groundwork/BRVLocalized.h"
#include "base/Clock.h"
#include "devserver/Services.h"
#include "devserver/core/DevServerHarness.h"
#include "devserver/core/Faults.h"
#include "http/CookieJar.h"
#include "http/HttpClient.h"
#include "recorder/Library/BRVFilePermissionsHelper.h"
#include "recorder/Library/FileUpload.h"
#include "recorder/Library/FinalizeRecordingOperation.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/Stream.h"
#include "recorder/Library/UploadOperationQueue.h"
#include "recorder/Liftwell/Client/BRVOldLiftwellClient.h"
#include "recorder/Services/RecorderService.h"
#include "tests/integration/liftwell/LiftwellProcess.h"
#include "tests/integration/liftwell/LiftwellTestSupport.h"
#include "tests/recorder/Library/FakeLibraryEnvironment.h"
#include "tests/recorder/Library/FakeUploadClientServices.h"
#include "tests/recorder/Library/PowerPointCopy.h"
#include "tests/recorder/Library/SignedInSite.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestFiles.h"

namespace recorder::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kLegacyPhysicsFolder = "7e52c243-b593-414e-800a-aa086a42194b";
constexpr const char* kLegacyWeek1Session = "ab77ad9b-aedb-4a38-ae39-afc7711dd360";

using LiftwellDaemon = liftwell::integration::LiftwellProcess;

class LegacyUploadClientTest : public ::testing::Test {
protected:
    // `legacyAnswers`: scripted answers of the legacy receiver (its fixture's
    // "legacy.answers"), as a JSON object.
    void start(const QJsonObject& legacyAnswers = {}) {
        devserver::HarnessOptions options;
        options.services = {devserver::makeRecorderSoapService, devserver::makeLegacyUploadService};
        options.fixturePath = fixtureWithAnswers(legacyAnswers);
        options.adjust = [](devserver::DevServerOptions& o) { o.keepState = true; };
        server = std::make_unique<devserver::DevServerHarness>(options);
        ASSERT_TRUE(server->ok()) << server->error();
        host = server->baseUrl().substr(std::string("https://").size());
        ASSERT_NO_FATAL_FAILURE(signInAsFixtureUser(*server, *jar));
        environment = machineEnvironment(dir.path());
        environment->settings().setString("Server", host);
        brv::Error error;
        store = RecordingStore::open((dir.path() / "store.sqlite").string(), *environment, &error);
        ASSERT_TRUE(store) << error.message();

        // Finalize runs are real, on the system clock: nothing in these
        // tests makes them wait.
        services.serverName = host;
        services.newUploadApi = false;
        services.startRealOperation = [this](const FinalizeRecordingRequest& request,
                                             FinalizeRecordingOperationDelegate& delegate) {
            FinalizeRecordingOperation::Options operationOptions;
            operationOptions.service = [this](const std::string& serverName) {
                brivaro::RecorderService::Options serviceOptions;
                serviceOptions.cookieJar = jar;
                serviceOptions.caBundlePath = server->caPath();
                serviceOptions.logSoap = false;
                serviceOptions.clock = &brv::Clock::system();
                return std::make_unique<brivaro::RecorderService>(serverName, false, serviceOptions);
            };
            return FinalizeRecordingOperation::startOnQueue(request, delegate, queue, brv::Clock::system(),
                                                            operationOptions);
        };
        BRVFilePermissionsHelper::Configuration configuration;
        configuration.scriptPath = PERMS_SCRIPT_PATH;
        helper = std::make_unique<BRVFilePermissionsHelper>(configuration);
        daemon = std::make_unique<LiftwellDaemon>(dir.path() / "daemon", server->caPath());
        clientOptions.locatorDirectory = daemon->locatorDir().string();
        clientOptions.fileEventsLatency = 0.1;
        clientOptions.installedApplicationPath = (dir.path() / "no-such-Brivaro").string();
    }

    std::string fixtureWithAnswers(const QJsonObject& answers) {
        QJsonObject fixture =
            QJsonDocument::fromJson(QByteArray::fromStdString(brv::test::readFile(DEVSERVER_FIXTURE))).object();
        QJsonObject legacy = fixture["legacy"].toObject();
        legacy["answers"] = answers;
        fixture["legacy"] = legacy;
        const fs::path path = dir.path() / "fixture.json";
        std::ofstream(path) << QJsonDocument(fixture).toJson().toStdString();
        return path.string();
    }

    void TearDown() override {
        if (client) client->invalidate();
        client.reset();
        store.reset();
    }

    void makeClient() {
        client = std::make_unique<BRVOldLiftwellClient>(*store, services, *helper, clock, clientOptions);
    }

    // Holds every run of the permissions script, and with it every hand-over,
    // until release(): the script waits for a lock that the test holds.
    class ScriptGate {
    public:
        explicit ScriptGate(const fs::path& folder) : lock_(folder / "script.lock"), script_(folder / "gated.sh") {
            fd_ = ::open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
            std::ofstream(script_) << "exec flock '" << lock_.string() << "' /bin/zsh '" << PERMS_SCRIPT_PATH
                                   << "' \"$@\"\n";
        }
        ~ScriptGate() { release(); }
        ScriptGate(const ScriptGate&) = delete;
        ScriptGate& operator=(const ScriptGate&) = delete;
        std::string scriptPath() const { return script_.string(); }
        void release() {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
        }

    private:
        fs::path lock_;
        fs::path script_;
        int fd_ = -1;
    };

    // How often the daemon answered a hand-over (PUT) of this job.
    int handOversAnswered(const std::string& guid) const {
        const std::string log = daemon->log();
        const std::string line = "PUT /jobs/" + guid + " 2";
        int count = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
        return count;
    }

    std::string receiverUrl() const { return server->baseUrl() + "/Brivaro/Services/WCFReceiver.svc"; }

    // A recording of the signed-in site in the physics folder, with a camera
    // file of more than one chunk, a level file and a PowerPoint copy.
    Recording* newRecording(int state, const std::optional<std::string>& sessionId) {
        Recording* recording = Recording::insertInManagedObjectContext(*store);
        recording->setState(state);
        recording->setServer(host);
        recording->setUploadEndpoint(receiverUrl());
        recording->setSessionGroupID(kLegacyPhysicsFolder);
        recording->setSessionName("Lecture 5");
        recording->setSessionID(sessionId);
        recording->setStartTime(std::chrono::system_clock::now() - 1h);
        recording->setEndTime(std::chrono::system_clock::now());
        recording->setTimeOffset(0.25);
        const std::string folder = fs::canonical(recording->RecordingPath()).string();
        auto* camera = Stream::insertInManagedObjectContext(*store);
        camera->setTag("DV");
        recording->setPrimaryStream(camera);
        const std::string id = QString::fromStdString(*camera->Guid()).toLower().toStdString();
        camera->addUploadFromFileNames({id + ".DV.2000000.brvrv", id + ".hist.dat"}, folder);
        std::ofstream(folder + "/" + id + ".DV.2000000.brvrv") << brv::test::patternedBytes(1024 * 1024 + 17, 5);
        std::ofstream(folder + "/" + id + ".hist.dat") << std::string(4096, 'h');
        addPowerPointCopy(*store, *recording, folder);
        EXPECT_TRUE(store->save());
        return recording;
    }

    // The bytes the legacy receiver holds for an upload name of a session.
    std::string storedBytes(const std::string& sessionId, const std::string& remoteName) const {
        return liftwell::integration::legacyStoredBytes(server->stateDir(), sessionId, remoteName);
    }

    // Moves the client's clock on a second (one poll) once the previous poll
    // has been answered, until done() holds.
    bool pump(const std::function<bool()>& done) {
        int64_t answered = client->countCheckStatus();
        bool moved = false;
        return brv::test::runEventLoopUntil(
            [&] {
                if (done()) return true;
                if (!moved || client->countCheckStatus() != answered) {
                    answered = client->countCheckStatus();
                    moved = true;
                    clock.advance(1.0);
                }
                return false;
            },
            90s);
    }

    brv::test::TempDir dir{"legacy-client"};
    brv::ManualClock clock;
    std::shared_ptr<brv::http::CookieJar> jar = std::make_shared<brv::http::CookieJar>(clock);
    std::unique_ptr<devserver::DevServerHarness> server;
    std::string host;
    std::unique_ptr<FakeLibraryEnvironment> environment;
    std::unique_ptr<RecordingStore> store;
    FakeUploadClientServices services;
    UploadOperationQueue queue;
    std::unique_ptr<BRVFilePermissionsHelper> helper;
    std::unique_ptr<LiftwellDaemon> daemon;
    BRVOldLiftwellClient::Options clientOptions;
    std::unique_ptr<BRVOldLiftwellClient> client;
};

TEST_F(LegacyUploadClientTest, ARecordingIsFinalizedUploadedByLiftwellAndFollowedToTheEnd) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(daemon->start()) << daemon->log();
    Recording* recording = newRecording(BRVRecordingStateReadyToUpload, kLegacyWeek1Session);
    makeClient();
    ASSERT_TRUE(client->hasLocatedService());

    int completions = 0;
    int failures = 0;
    client->uploadRecording(
        recording, [&] { ++completions; }, [&] { ++failures; });
    EXPECT_EQ(recording->State(), BRVRecordingStateUploading);

    std::set<float> progress;
    ASSERT_TRUE(pump([&] {
        if (recording->uploadProgress() > 0.0F) progress.insert(recording->uploadProgress());
        return recording->State() == BRVRecordingStateUploaded || recording->State() == BRVRecordingStateFailed;
    })) << daemon->log();
    ASSERT_EQ(recording->State(), BRVRecordingStateUploaded) << recording->FaultString().value_or("");
    EXPECT_FALSE(recording->FaultString());
    EXPECT_TRUE(recording->IsFinalized().value_or(false));
    const std::string sessionId = kLegacyWeek1Session;
    EXPECT_FALSE(progress.empty());
    // The first hand-over was the paused job; the finalize run's end handed
    // it over running.
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(services.alerts.empty()) << services.alerts.front();

    for (Stream* stream : recording->Streams()) {
        for (FileUpload* file : stream->Files()) {
            EXPECT_TRUE(file->isUploaded().value_or(false)) << *file->localPath();
            EXPECT_EQ(file->bytesUploaded(), fs::file_size(*file->localPath()));
            EXPECT_EQ(brv::test::md5Hex(storedBytes(sessionId, *file->remotePath())),
                      brv::test::md5Hex(brv::test::readFile(*file->localPath())))
                << *file->remotePath();
        }
    }
    // Completed, the job is deleted from the daemon.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return daemon->jobs().isEmpty(); }));
}

TEST_F(LegacyUploadClientTest, WithoutTheDaemonNothingIsHandedOverUntilItStartsAndTheUserIsTold) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The daemon has never run: not even its locator directory is there.
    ASSERT_FALSE(fs::exists(daemon->locatorDir()));
    Recording* recording = newRecording(BRVRecordingStateReadyToUpload, kLegacyWeek1Session);
    recording->setIsFinalized(true);
    ASSERT_TRUE(store->save());
    makeClient();
    EXPECT_FALSE(client->hasLocatedService());
    EXPECT_FALSE(client->isPolling());

    int failures = 0;
    client->uploadRecording(
        recording, [] { ADD_FAILURE() << "handed over without a daemon"; }, [&] { ++failures; });
    EXPECT_EQ(failures, 0) << "the failure arrives later, not inside the call";
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return failures == 1; }));
    EXPECT_EQ(recording->State(), BRVRecordingStateUploading);

    // A second after the locator's report the user hears of it, once.
    clock.advance(1.0);
    brv::test::processEvents();
    ASSERT_EQ(services.alerts.size(), 1u);
    EXPECT_EQ(services.alerts[0].rfind("sheet: Brivaro has been moved, and uploads are blocked | ", 0), 0u)
        << services.alerts[0];

    // The daemon starts: the watch finds it, the job list is polled at once
    // and the uploading recording, which it does not hold, is handed over.
    ASSERT_TRUE(daemon->start()) << daemon->log();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return client->hasLocatedService(); }));
    ASSERT_EQ(services.alerts.size(), 2u);
    EXPECT_EQ(services.alerts[1], "info sheet: Solved: Uploads have been restored |  | OK");
    ASSERT_TRUE(pump([&] { return recording->State() == BRVRecordingStateUploaded; })) << daemon->log();
    for (Stream* stream : recording->Streams()) {
        for (FileUpload* file : stream->Files()) {
            EXPECT_EQ(storedBytes(kLegacyWeek1Session, *file->remotePath()), brv::test::readFile(*file->localPath()));
        }
    }
}

TEST_F(LegacyUploadClientTest, AJobTheDaemonRefusesFailsTheRequestAndAFileOutsideTheFolderIsNeverSent) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(daemon->start()) << daemon->log();
    // Liftwell takes only https receivers.
    Recording* refused = newRecording(BRVRecordingStateReadyToUpload, kLegacyWeek1Session);
    refused->setIsFinalized(true);
    refused->setUploadEndpoint("http://203.0.113.9/Brivaro/Services/WCFReceiver.svc");
    // A stream file that lies outside the recording's folder.
    Recording* escaping = newRecording(BRVRecordingStateReadyToUpload, kLegacyWeek1Session);
    escaping->setIsFinalized(true);
    const fs::path outside = dir.path() / "secret.txt";
    std::ofstream(outside) << "not a recording";
    escaping->PrimaryStream()->Files()[1]->setLocalPath(outside.string());
    ASSERT_TRUE(store->save());
    makeClient();

    int failures = 0;
    client->uploadRecording(
        refused, [] { ADD_FAILURE() << "a refused job counted as handed over"; }, [&] { ++failures; });
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return failures == 1; }));
    EXPECT_EQ(refused->State(), BRVRecordingStateUploading) << "the next poll hands it over again";
    ASSERT_EQ(services.alerts.size(), 1u);
    EXPECT_EQ(services.alerts[0].rfind("sheet: Failed to post job to upload daemon for recording Lecture 5 | "
                                       "Recording Lecture 5\n\nError ",
                                       0),
              0u)
        << services.alerts[0];
    EXPECT_TRUE(daemon->jobs().isEmpty());

    failures = 0;
    client->uploadRecording(
        escaping, [] { ADD_FAILURE() << "a file outside the folder was handed over"; }, [&] { ++failures; });
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return failures == 1; }));
    EXPECT_EQ(escaping->State(), BRVRecordingStateFailed);
    EXPECT_EQ(escaping->FaultType(), BRVRecordingFaultTypeUpload);
    EXPECT_NE(escaping->FaultString().value_or("").find("is not inside the recording's folder"), std::string::npos);
    for (const QJsonValue& job : daemon->jobs())
        EXPECT_NE(job.toObject()["id"].toString().toStdString(), *escaping->Guid());
}

TEST_F(LegacyUploadClientTest, ARecordingWhoseSessionCannotBeMadeFailsWithTheSessionFault) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string error;
    const auto rule = devserver::parseFaultRule("route=soap.recorder,soapMethod=AddSession,status=500", &error);
    ASSERT_TRUE(rule) << error;
    server->server().faults().add(*rule);
    ASSERT_TRUE(daemon->start()) << daemon->log();
    Recording* recording = newRecording(BRVRecordingStateReadyToUpload, std::nullopt);
    makeClient();

    client->uploadRecording(recording, nullptr, nullptr);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return recording->State() == BRVRecordingStateFailed; }));
    EXPECT_EQ(recording->FaultType(), BRVRecordingFaultTypeSession);
    EXPECT_EQ(recording->FaultString(), "Failed to create session");
    EXPECT_FALSE(recording->IsFinalized().value_or(false));
    EXPECT_NE(std::find(services.alerts.begin(), services.alerts.end(),
                        "alert: Failed to create session for recording Lecture 5 | Server reported an error in "
                        "AddSession"),
              services.alerts.end());
    int addSessions = 0;
    int finalizes = 0;
    for (const QJsonObject& line : server->requestLog("soap.recorder")) {
        // A fault answers before the body is read: the SOAPAction names the call.
        const QString action = line["headers"].toObject()["SOAPAction"].toString();
        addSessions += action.endsWith("/AddSession\"");
        finalizes += action.endsWith("/FinalizeRecording\"");
    }
    EXPECT_EQ(addSessions, 1);
    EXPECT_EQ(finalizes, 0);
}

TEST_F(LegacyUploadClientTest, ARestartOfAFileByTheDaemonIsShownOnceAndTheUploadGoesOn) {
    // The first verification fails: the daemon uploads that file again.
    ASSERT_NO_FATAL_FAILURE(start(QJsonObject{{"VerifyFile", QJsonArray{QJsonObject{{"result", "false"}}}}}));
    ASSERT_TRUE(daemon->start()) << daemon->log();
    Recording* recording = newRecording(BRVRecordingStateReadyToUpload, kLegacyWeek1Session);
    recording->setIsFinalized(true);
    ASSERT_TRUE(store->save());
    makeClient();

    // Polls go on while the job is handed over: one answered before the
    // daemon held the job must not hand it over again, for that hand-over,
    // arriving after the restart, would clear the daemon's restart flag before
    // anyone saw it.
    client->uploadRecording(recording, nullptr, nullptr);
    ASSERT_TRUE(pump([&] { return recording->State() == BRVRecordingStateUploaded; })) << daemon->log();
    EXPECT_EQ(services.restarted, std::vector<std::string>{*recording->Guid()});
    for (Stream* stream : recording->Streams()) {
        for (FileUpload* file : stream->Files())
            EXPECT_EQ(storedBytes(kLegacyWeek1Session, *file->remotePath()), brv::test::readFile(*file->localPath()));
    }
}

TEST_F(LegacyUploadClientTest, AJobThatFailsForGoodFailsTheRecordingWithTheDaemonsText) {
    ASSERT_NO_FATAL_FAILURE(
        start(QJsonObject{{"VerifyFile", QJsonArray{QJsonObject{{"fault", "MalformedChecksum"}}}}}));
    ASSERT_TRUE(daemon->start()) << daemon->log();
    Recording* recording = newRecording(BRVRecordingStateReadyToUpload, kLegacyWeek1Session);
    recording->setIsFinalized(true);
    ASSERT_TRUE(store->save());
    makeClient();

    client->uploadRecording(recording, nullptr, nullptr);
    ASSERT_TRUE(pump([&] { return recording->State() == BRVRecordingStateFailed; })) << daemon->log();
    EXPECT_EQ(recording->FaultType(), BRVRecordingFaultTypeUpload);
    const QJsonArray jobs = daemon->jobs();
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_EQ(jobs[0].toObject()["state"], "errored");
    EXPECT_FALSE(jobs[0].toObject()["error"].toString().isEmpty());
    EXPECT_EQ(recording->FaultString(), jobs[0].toObject()["error"].toString().toStdString());
}

TEST_F(LegacyUploadClientTest, APollAnsweredBeforeTheDaemonHeldTheJobNeitherSendsItAgainNorRevivesItsFailure) {
    ASSERT_NO_FATAL_FAILURE(
        start(QJsonObject{{"VerifyFile", QJsonArray{QJsonObject{{"fault", "MalformedChecksum"}}}}}));
    ASSERT_TRUE(daemon->start()) << daemon->log();
    Recording* recording = newRecording(BRVRecordingStateReadyToUpload, kLegacyWeek1Session);
    recording->setIsFinalized(true);
    ASSERT_TRUE(store->save());
    ScriptGate gate(dir.path());
    BRVFilePermissionsHelper::Configuration configuration;
    configuration.scriptPath = gate.scriptPath();
    helper = std::make_unique<BRVFilePermissionsHelper>(configuration);
    makeClient();

    // The hand-over waits at the gate while two polls find no job: neither
    // may hand the job over again, for a second "running" that reaches the
    // daemon after the job failed starts the failed job afresh.
    client->uploadRecording(recording, nullptr, nullptr);
    ASSERT_TRUE(pump([&] { return client->countCheckStatus() >= 2; }));
    EXPECT_TRUE(daemon->jobs().isEmpty());
    gate.release();

    ASSERT_TRUE(pump([&] { return recording->State() == BRVRecordingStateFailed; })) << daemon->log();
    const int64_t polled = client->countCheckStatus();
    ASSERT_TRUE(pump([&] { return client->countCheckStatus() >= polled + 3; }));
    EXPECT_EQ(recording->State(), BRVRecordingStateFailed);
    EXPECT_EQ(handOversAnswered(*recording->Guid()), 1) << daemon->log();
    const QJsonArray jobs = daemon->jobs();
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_EQ(jobs[0].toObject()["state"], "errored");
    EXPECT_EQ(recording->FaultString(), jobs[0].toObject()["error"].toString().toStdString());
}

TEST_F(LegacyUploadClientTest, DeletingARecordingInTheDaemonDropsItsJobAndWithoutTheDaemonFails) {
    ASSERT_NO_FATAL_FAILURE(start());
    Recording* recording = newRecording(BRVRecordingStateReadyToUpload, kLegacyWeek1Session);
    makeClient();
    int completions = 0;
    int failures = 0;
    // No daemon yet: the request fails, later.
    client->deleteRecording(
        recording, [&] { ++completions; }, [&] { ++failures; });
    EXPECT_EQ(failures, 0) << "never inside the call";
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return failures == 1; }));

    ASSERT_TRUE(daemon->start()) << daemon->log();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return client->hasLocatedService(); }));
    client->pauseUploadForRecording(recording, nullptr, nullptr);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !daemon->jobs().isEmpty(); })) << daemon->log();
    client->deleteRecording(
        recording, [&] { ++completions; }, [&] { ++failures; });
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return completions + failures == 2; })) << daemon->log();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(daemon->jobs().isEmpty());
}

TEST_F(LegacyUploadClientTest, AFolderWhosePermissionsCannotBeSetIsToldOncePerUploadTheUserAsksFor) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Every run of the permissions script fails.
    const fs::path script = dir.path() / "failing.sh";
    std::ofstream(script) << "exit 1\n";
    BRVFilePermissionsHelper::Configuration configuration;
    configuration.scriptPath = script.string();
    helper = std::make_unique<BRVFilePermissionsHelper>(configuration);
    auto told = [&] {
        return std::count_if(services.alerts.begin(), services.alerts.end(),
                             [](const std::string& a) { return a.rfind("sheet: Unable to prepare upload", 0) == 0; });
    };
    ASSERT_TRUE(daemon->start()) << daemon->log();
    Recording* recording = newRecording(BRVRecordingStateReadyToUpload, kLegacyWeek1Session);
    recording->setIsFinalized(true);
    ASSERT_TRUE(store->save());
    makeClient();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return client->hasLocatedService(); }));

    // Each failed run of the script leaves its fault text on the recording.
    int failuresSeen = 0;
    recording->addObserver("FaultString", [&] {
        if (recording->FaultString() ==
            groundwork::BRVLocalizedLiftwellClientDirectoryPermissionsUpdateFailedErrorMessage.str())
            ++failuresSeen;
    });
    client->uploadRecording(recording, nullptr, nullptr);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return told() == 1; })) << daemon->log();
    EXPECT_EQ(failuresSeen, 1);
    EXPECT_EQ(recording->State(), BRVRecordingStateFailed);
    // Signing in again hands every followed recording over once more by
    // itself: the same failure is not told again.
    environment->signIn(receiverUrl());
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return failuresSeen == 2; })) << daemon->log();
    EXPECT_EQ(told(), 1);
    // The user's own retry is told again.
    client->uploadRecording(recording, nullptr, nullptr);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return failuresSeen == 3; })) << daemon->log();
    EXPECT_EQ(told(), 2);
}

}  // namespace
}  // namespace recorder::test
