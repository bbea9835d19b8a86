// The application's upload client and the brivarod program: a recording goes
// from the store to the daemon and back as progress, is handed over again
// when the daemon does not list it, and the client finds the daemon again
// after it was killed and restarted. The client's clock is a manual one: the
// test moves it on to make the client poll or reconnect, while the daemon
// uploads in real time.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/Clock.h"
#include "recorder/Library/BRVFilePermissionsHelper.h"
#include "recorder/Library/FileUpload.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/Stream.h"
#include "recorder/Liftwell/Client/BRVNewLiftwellClient.h"
#include "tests/integration/brivarod/support/BrivarodHarness.h"
#include "tests/recorder/Library/FakeLibraryEnvironment.h"
#include "tests/recorder/Library/FakeUploadClientServices.h"
#include "tests/recorder/Library/PowerPointCopy.h"
#include "tests/support/TestFiles.h"

namespace recorder::test {
namespace {

namespace fs = std::filesystem;
using brivarod::integration::BrivarodHarness;
using brivarod::integration::kDeliveryId;
using brivarod::integration::kSessionId;
using brivarod::integration::waitUntil;
using namespace std::chrono_literals;

// Checks that a recording's state in the store, the daemon's own record of it and the client's
// view of the daemon stay in step through success, loss, restart and refusal. startDaemon builds
// the harness, environment, store and permissions helper; makeClient then builds the client from
// them, so it has to come second. newRecording puts real files on disk, and pump or waitUntil runs
// until the expected state shows. Failed requests end in two ways: with no usable daemon the
// recording stays in Uploading and can be handed over later, while a recording that lacks
// something it needs goes to Failed.
constexpr size_t kMiB = 1024 * 1024;

class UploadClientTest : public ::testing::Test {
protected:
    // FAIL and GTEST_SKIP return only from this method, not from the test that called it. That is
    // why a test checks IsSkipped() || HasFatalFailure() right after the call; without the check
    // it would go on with a null store.
    void startDaemon(BrivarodHarness::Options options = {}) {
        bool fatal = false;
        if (auto why = harness.setUp(std::move(options), &fatal)) {
            if (fatal) FAIL() << *why;
            GTEST_SKIP() << *why;
        }
        environment = std::make_unique<FakeLibraryEnvironment>(dir.path());
        environment->settings().setString("RecordingFolder", (dir.path() / "Recordings").string());
        environment->settings().setString("Server", harness.server().hostname());
        brv::Error error;
        store = RecordingStore::open((dir.path() / "Brivaro Recorder.sqlite").string(), *environment, &error);
        ASSERT_TRUE(store) << error.message();
        services.serverName = harness.server().hostname();
        // The key is the site's origin, a space and the cookie name. The "no token" case below
        // empties this map to take the sign-in away.
        services.cookies["https://" + harness.server().hostname() + " .ASPXAUTH"] = harness.token();
        std::ofstream(dir.path() / "set_file_perms.sh") << "#!/bin/zsh\nexit 0\n";
        BRVFilePermissionsHelper::Configuration configuration;
        configuration.scriptPath = (dir.path() / "set_file_perms.sh").string();
        helper = std::make_unique<BRVFilePermissionsHelper>(configuration);
        options_.daemonPath = BRIVAROD_PATH;
    }

    void TearDown() override {
        // The client was built on *store, so it is invalidated and destroyed before the store
        // goes. It is null when the daemon's setup failed or was skipped.
        if (client) client->invalidate();
        client.reset();
        store.reset();
    }

    void makeClient() { client = std::make_unique<BRVNewLiftwellClient>(*store, services, *helper, clock, options_); }

    // A finalized recording of the signed-in site with real files: `big` MiB
    // of camera, a level file and a PowerPoint copy.
    Recording* newRecording(int state, size_t big = 1) {
        Recording* recording = Recording::insertInManagedObjectContext(*store);
        recording->setState(state);
        recording->setIsFinalized(true);
        recording->setServer(harness.server().hostname());
        recording->setUploadEndpoint("https://" + harness.server().hostname() + "/receiver");
        recording->setSessionGroupID("folder");
        recording->setSessionID(kSessionId);
        recording->setDeliveryID(kDeliveryId);
        recording->setStartTime(std::chrono::system_clock::now() - 1h);
        recording->setEndTime(std::chrono::system_clock::now());
        std::string folder = recording->RecordingPath();
        std::string id = QString::fromStdString(*recording->Guid()).toLower().toStdString();
        auto* camera = Stream::insertInManagedObjectContext(*store);
        camera->setTag("DV");
        recording->setPrimaryStream(camera);
        // The order of the names matters: the tests take Files()[0] as the camera file and
        // Files()[1] as the level file.
        camera->addUploadFromFileNames({id + ".DV.2000000.brvrv", id + ".hist.dat"}, folder);
        // The extra 17 bytes keep the size off a whole number of MiB: big = 1 gives 1048593 bytes.
        // The temporary stream closes at the end of the statement, so the file is complete before
        // any hand-over.
        std::ofstream(folder + "/" + id + ".DV.2000000.brvrv") << brv::test::patternedBytes(big * kMiB + 17, 3);
        std::ofstream(folder + "/" + id + ".hist.dat") << std::string(4096, 'h');
        addPowerPointCopy(*store, *recording, folder);
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_TRUE(store->save());
        return recording;
    }

    // Moves the client's clock on a second at a time (each a poll) until done() holds.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 90s) {
        // done() is asked before the clock moves, so time stands still once it holds. The clock
        // moves whether or not the previous poll was answered, so several simulated seconds may
        // pass during one reply. done() runs many times, which lets a test collect samples in it.
        return waitUntil(
            [&] {
                if (done()) return true;
                clock.advance(1.0);
                return false;
            },
            limit, 20ms);
    }

    brv::test::TempDir dir{"recorder-upload-client"};
    BrivarodHarness harness;
    brv::ManualClock clock;
    std::unique_ptr<FakeLibraryEnvironment> environment;
    std::unique_ptr<RecordingStore> store;
    FakeUploadClientServices services;
    std::unique_ptr<BRVFilePermissionsHelper> helper;
    BRVNewLiftwellClient::Options options_;
    std::unique_ptr<BRVNewLiftwellClient> client;
};

TEST_F(UploadClientTest, ARecordingGoesFromReadyToUploadingToUploadedWithProgressAndLeavesTheDaemon) {
    BrivarodHarness::Options options;
    // One upload at a time and a delayed store.put stretch the 12 MiB upload over several polls.
    // Without them it could finish between two polls, and no partial progress would be seen.
    options.concurrentUploadLimit = 1;
    options.faults = {"route=store.put,delay=300"};
    startDaemon(options);
    if (IsSkipped() || HasFatalFailure()) return;
    Recording* recording = newRecording(BRVRecordingStateReadyToUpload, 12);
    // Copied now because the daemon is asked about this GUID again after the upload.
    std::string guid = *recording->Guid();
    makeClient();
    ASSERT_TRUE(pump([&] { return client->countCheckStatus() > 0; }));

    int completions = 0;
    int failures = 0;
    client->uploadRecording(
        recording, [&] { ++completions; }, [&] { ++failures; });
    EXPECT_EQ(recording->State(), BRVRecordingStateUploading);
    EXPECT_FALSE(store->hasChanges()) << "the new state is saved at once";

    FileUpload* camera = recording->PrimaryStream()->Files()[0];
    std::set<uint64_t> partial;
    std::set<float> progress;
    ASSERT_TRUE(pump([&] {
        uint64_t bytes = camera->bytesUploaded();
        // Only values strictly between 0 and the full 12582929 bytes count, so a jump straight
        // from nothing to complete leaves the set empty and fails the test.
        if (bytes > 0 && bytes < 12 * kMiB + 17) partial.insert(bytes);
        if (recording->uploadProgress() > 0.0F) progress.insert(recording->uploadProgress());
        // Stopping on Failed as well lets the next check report the fault text at once instead of
        // running into the time limit.
        return recording->State() == BRVRecordingStateUploaded || recording->State() == BRVRecordingStateFailed;
    })) << harness.daemon().output();
    EXPECT_EQ(recording->State(), BRVRecordingStateUploaded) << recording->FaultString().value_or("");
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(failures, 0);
    EXPECT_FALSE(partial.empty()) << "the camera file's progress was seen on its way";
    EXPECT_FALSE(progress.empty());
    for (Stream* stream : recording->Streams()) {
        for (FileUpload* file : stream->Files()) {
            EXPECT_EQ(file->isUploaded(), true) << *file->localPath();
            EXPECT_EQ(file->bytesUploaded(), fs::file_size(*file->localPath())) << *file->localPath();
        }
    }
    // Uploaded, it is deleted from the daemon.
    ASSERT_TRUE(pump([&] { return !harness.status(guid).has_value(); }));
    // 4096 is the length newRecording gave the level file, looked up on the server under its
    // remote path.
    EXPECT_EQ(harness.server().objectInfo(*recording->PrimaryStream()->Files()[1]->remotePath())->size, 4096u);

    // The state survives the store.
    client->invalidate();
    client.reset();
    store.reset();
    brv::Error error;
    // The path has to match the one in startDaemon, or a new, empty store would be opened. The
    // state is then read through recordings(), not through the pointer obtained from the closed
    // store.
    store = RecordingStore::open((dir.path() / "Brivaro Recorder.sqlite").string(), *environment, &error);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->recordings()[0]->State(), BRVRecordingStateUploaded);
}

TEST_F(UploadClientTest, ARecordingInState6ThatTheDaemonDoesNotListIsHandedOverAgain) {
    startDaemon();
    if (IsSkipped() || HasFatalFailure()) return;
    // Created directly in Uploading and never passed to uploadRecording, so only the client's own
    // polling can bring it to the daemon.
    Recording* recording = newRecording(BRVRecordingStateUploading);
    std::string guid = *recording->Guid();
    // The client starts before the daemon has ever heard of it; the first
    // status reply hands it over.
    makeClient();
    ASSERT_TRUE(pump([&] { return recording->State() == BRVRecordingStateUploaded; })) << harness.daemon().output();

    // Once more: the daemon loses a recording the application still uploads.
    Recording* again = newRecording(BRVRecordingStateUploading);
    // The deletion below proves something only once the daemon holds the recording, hence the wait
    // for a non-empty state.
    ASSERT_TRUE(pump([&] { return !harness.stateOf(*again->Guid()).empty(); }));
    // Deleted through the harness's proxy, behind the client's back: the client can learn of it
    // only from what the daemon reports.
    ASSERT_TRUE(harness.proxy().deleteRecordingWithGuid(*again->Guid()).ok());
    ASSERT_TRUE(pump([&] { return again->State() == BRVRecordingStateUploaded; }));
}

TEST_F(UploadClientTest, TheClientFindsTheDaemonAgainAfterItWasKilledAndRestarted) {
    startDaemon();
    if (IsSkipped() || HasFatalFailure()) return;
    makeClient();
    ASSERT_TRUE(pump([&] { return client->countCheckStatus() > 0; }));

    harness.daemon().kill9();
    // waitUntil instead of pump: the client's clock stands still, so the loss has to be noticed
    // without a poll falling due.
    ASSERT_TRUE(waitUntil([&] { return !client->hasLocatedService(); }, 20s));
    // While the daemon is away, a recording is made ready and handed over:
    // the request fails and the recording waits in State 6.
    Recording* recording = newRecording(BRVRecordingStateReadyToUpload);
    int failures = 0;
    client->uploadRecording(recording, nullptr, [&] { ++failures; });
    ASSERT_TRUE(waitUntil([&] { return failures == 1; }, 10s));
    // The state must not become Failed here, since it is Uploading that gets the recording handed
    // over after the restart.
    EXPECT_EQ(recording->State(), BRVRecordingStateUploading);
    // Reconnecting every 5 s finds nobody.
    clock.advance(5.0);
    ASSERT_TRUE(waitUntil([&] { return !client->hasLocatedService(); }, 10s));

    std::string error;
    ASSERT_TRUE(harness.daemon().start(&error)) << error;
    // Taken after the restart, so a higher count stands for a status check made since then and not
    // for one from before the kill.
    int64_t before = client->countCheckStatus();
    ASSERT_TRUE(pump([&] { return client->countCheckStatus() > before; }));
    ASSERT_TRUE(pump([&] { return recording->State() == BRVRecordingStateUploaded; })) << harness.daemon().output();
}

TEST_F(UploadClientTest, ADaemonThatIsNotTheInstalledProgramGetsNoRecording) {
    startDaemon();
    if (IsSkipped() || HasFatalFailure()) return;
    // An existing program, but not the one that is running as the daemon. It is set before
    // makeClient because the client receives its options when it is built.
    options_.daemonPath = "/usr/bin/true";
    makeClient();
    // The count is expected to rise here although the client ends up with no located service, so a
    // count above 0 does not by itself show that a daemon was accepted.
    ASSERT_TRUE(pump([&] { return client->countCheckStatus() > 0; }));
    Recording* recording = newRecording(BRVRecordingStateReadyToUpload);
    int failures = 0;
    client->uploadRecording(recording, nullptr, [&] { ++failures; });
    ASSERT_TRUE(waitUntil([&] { return failures == 1; }, 10s));
    EXPECT_FALSE(client->hasLocatedService());
    // stateOf gives an empty string for a recording the daemon does not hold.
    EXPECT_EQ(harness.stateOf(*recording->Guid()), "");
    EXPECT_EQ(recording->State(), BRVRecordingStateUploading);
}

TEST_F(UploadClientTest, WithoutTokenOrDeliveryIdOrWithAFileOutsideTheFolderTheRecordingFails) {
    startDaemon();
    if (IsSkipped() || HasFatalFailure()) return;
    makeClient();
    ASSERT_TRUE(pump([&] { return client->countCheckStatus() > 0; }));
    struct Case {
        const char* name;
        // Applied after newRecording has built and saved a valid recording, so each case differs
        // from a working one in a single point.
        std::function<void(Recording*)> breakIt;
        // Left empty when the exact text is not compared; the fault must then at least name the
        // offending file.
        std::string fault;
    };
    // The third case's path begins with the recording's folder as text but resolves to a file
    // beside it, so comparing prefixes alone would let it through.
    const Case cases[] = {
        {"no token", [&](Recording*) { services.cookies.clear(); },
         "Cannot find authorization token. User may not be logged in."},
        {"no delivery id", [](Recording* r) { r->setDeliveryID(""); }, "Cannot find delivery ID for recording."},
        {"file outside the folder",
         [&](Recording* r) { r->PrimaryStream()->Files()[1]->setLocalPath(r->RecordingPath() + "/../elsewhere.dat"); },
         ""},
    };
    std::string token = harness.token();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Put back in each round because the "no token" case clears the cookies, and the later
        // cases would otherwise fail for that reason instead of their own.
        services.cookies["https://" + harness.server().hostname() + " .ASPXAUTH"] = token;
        Recording* recording = newRecording(BRVRecordingStateReadyToUpload);
        c.breakIt(recording);
        int failures = 0;
        client->uploadRecording(recording, nullptr, [&] { ++failures; });
        ASSERT_TRUE(waitUntil([&] { return failures == 1; }, 10s));
        // Unlike a missing daemon, these faults lie with the recording or the sign-in, so it must
        // not stay in Uploading.
        EXPECT_EQ(recording->State(), BRVRecordingStateFailed);
        EXPECT_EQ(recording->FaultType(), BRVRecordingFaultTypeUpload);
        if (!c.fault.empty()) {
            EXPECT_EQ(recording->FaultString(), c.fault);
        } else {
            EXPECT_NE(recording->FaultString().value_or("").find("elsewhere.dat"), std::string::npos);
        }
        EXPECT_EQ(harness.stateOf(*recording->Guid()), "");
    }
}

}  // namespace
}  // namespace recorder::test
