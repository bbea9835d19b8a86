/*
 * Drives the legacy client from outside: a test stores a recording, saves, builds the client, and
 * then reads the outcome from the recording and from the fake services. The save comes before
 * makeClient because a new client picks up unfinished recordings that are already in the store.
 * The tests also play the part of a running operation by calling the client's callbacks
 * themselves. Time moves by hand, so a delayed alert needs clock.advance and then processEvents
 * before it can be seen.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/Clock.h"
#include "recorder/Library/BRVFilePermissionsHelper.h"
#include "recorder/Library/FileUpload.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/Stream.h"
#include "recorder/Liftwell/Client/BRVOldLiftwellClient.h"
#include "tests/recorder/Library/FakeUploadClientServices.h"
#include "tests/recorder/Library/StoreFixture.h"
#include "tests/support/EventLoop.h"

namespace recorder::test {
namespace {

// The legacy client without a daemon: its locator directory is empty, so
// every request that needs the daemon ends without one. The tests against the
// real Liftwell program are in tests/integration.
class OldLiftwellClientTest : public StoreFixture {
protected:
    // The options must be complete before makeClient runs, because that is where they are handed
    // to the constructor.
    void SetUp() override {
        StoreFixture::SetUp();
        std::filesystem::create_directories(dir.path() / "locator");
        ::chmod((dir.path() / "locator").c_str(), 0700);
        options.locatorDirectory = (dir.path() / "locator").string();
        options.installedApplicationPath = "/bin/sh";  // installed: the blocked alert
    }
    // The client was built on *store, so it is shut down and destroyed before the base fixture
    // takes the store apart. The null check covers tests that have already reset it.
    void TearDown() override {
        if (client) client->invalidate();
        client.reset();
        StoreFixture::TearDown();
    }

    // The assignment builds the new client before it destroys an old one, so a test that wants
    // just one alive at a time resets first.
    void makeClient() { client = std::make_unique<BRVOldLiftwellClient>(*store, services, helper, clock, options); }

    // Nothing is saved here, so the caller decides when the recording becomes visible by calling
    // store->save().
    Recording* legacyRecording(int state, bool finalized) {
        Recording* recording = Recording::insertInManagedObjectContext(*store);
        recording->setState(state);
        recording->setIsFinalized(finalized);
        recording->setServer("site.example");
        recording->setSessionGroupID("folder");
        recording->setSessionName("Lecture");
        recording->setUploadEndpoint("https://site.example/receiver");
        auto* stream = Stream::insertInManagedObjectContext(*store);
        recording->setPrimaryStream(stream);
        // The upload has to be added before the loop below, which walks the files it created and
        // puts 1000 bytes on disk for them. The temporary stream closes at the end of its
        // statement, so the bytes are written out by then.
        stream->addUploadFromFileNames({"a.DV.1.brvrv"}, recording->RecordingPath());
        for (FileUpload* file : stream->Files()) std::ofstream(*file->localPath()) << std::string(1000, 'x');
        return recording;
    }

    brv::ManualClock clock;
    BRVOldLiftwellClient::Options options;
    FakeUploadClientServices services;
    BRVFilePermissionsHelper helper;
    std::unique_ptr<BRVOldLiftwellClient> client;
};

TEST_F(OldLiftwellClientTest, WithoutADaemonRequestsFailLaterAndTheUserIsToldOnceASecondAfter) {
    Recording* recording = legacyRecording(BRVRecordingStateReadyToUpload, true);
    ASSERT_TRUE(store->save());
    makeClient();
    EXPECT_FALSE(client->hasLocatedService());
    EXPECT_FALSE(client->isPolling());

    int failures = 0;
    // The success callbacks report a test failure, so the count can reach 3 only through the three
    // failure callbacks.
    client->uploadRecording(
        recording, [] { ADD_FAILURE() << "handed over"; }, [&] { ++failures; });
    client->pauseUploadForRecording(
        recording, [] { ADD_FAILURE() << "handed over"; }, [&] { ++failures; });
    client->getStateForRecording(
        recording, [](int32_t) { ADD_FAILURE() << "answered"; }, [&] { ++failures; });
    EXPECT_EQ(failures, 0) << "failures arrive later, never inside the call";
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return failures == 3; }));
    // The recording began as ready to upload, so the failed requests have left it paused rather
    // than queued.
    EXPECT_EQ(recording->State(), BRVRecordingStatePaused);

    // No alert may show until the clock moves. One second brings it up, and ten more must not add
    // another: comparing the whole vector proves that three failed requests gave a single alert.
    EXPECT_TRUE(services.alerts.empty());
    clock.advance(1.0);
    brv::test::processEvents();
    clock.advance(10.0);
    brv::test::processEvents();
    EXPECT_EQ(services.alerts,
              std::vector<std::string>{"sheet: Problem: uploads are blocked | The upload process has not started. Your "
                                       "system is unable to upload content to the Brivaro server. Check your network "
                                       "connection. | OK"});
}

TEST_F(OldLiftwellClientTest, ARecordingWithoutSessionIsFinalizedOnceAndItsFailureIsASessionFault) {
    Recording* recording = legacyRecording(BRVRecordingStateUploading, false);
    ASSERT_TRUE(store->save());
    makeClient();
    // Building the client was enough to start the operation, since the stored recording is
    // uploading but not finalized. The assertion protects the index on the next line.
    ASSERT_EQ(services.operations.size(), 1u);
    auto& operation = *services.operations[0];
    EXPECT_TRUE(operation.request.shouldAddSession);
    EXPECT_EQ(operation.request.manifest.find("<EnableUploadApi>"), std::string::npos)
        << "the legacy client sends the old manifest";
    // A second request for the same recording must join the operation under way, so the count
    // stays at 1. Null callbacks are accepted here.
    client->uploadRecording(recording, nullptr, nullptr);
    EXPECT_EQ(services.operations.size(), 1u);

    // The test now speaks as the operation. The new session ID must reach the recording and also
    // go back to the operation in a rebuilt manifest.
    client->operationAddedSession(operation, "S-NEW", std::nullopt, *recording->Guid());
    EXPECT_EQ(recording->SessionID(), "S-NEW");
    ASSERT_EQ(operation.manifests.size(), 1u);
    EXPECT_NE(operation.manifests[0].find("<SessionID>S-NEW</SessionID>"), std::string::npos);

    // The error's first text becomes the fault string, and the alert joins it with the session
    // name and the second text.
    brv::Error error("Brivaro", 81, "Failed to create session", "Server reported an error in AddSession");
    client->operationFailedToAddSession(operation, *recording->Guid(), error);
    EXPECT_EQ(recording->State(), BRVRecordingStateFailed);
    EXPECT_EQ(recording->FaultType(), BRVRecordingFaultTypeSession);
    EXPECT_EQ(recording->FaultString(), "Failed to create session");
    EXPECT_EQ(services.alerts.back(),
              "alert: Failed to create session for recording Lecture | Server reported an error in AddSession");
    // A completion that arrives after the failure must not overwrite the failed state.
    client->finalizeRecordingOerationCompleted(operation, *recording->Guid());
    EXPECT_EQ(recording->State(), BRVRecordingStateFailed);

    // A new run after the client went is no longer reported to it.
    Recording* again = legacyRecording(BRVRecordingStateUploading, false);
    // This recording appears while the client is already running, and the save alone leads to a
    // second operation.
    ASSERT_TRUE(store->save());
    ASSERT_EQ(services.operations.size(), 2u);
    client->invalidate();
    client.reset();
    // The operation outlives the client in the services' list, so its delegate must be cleared or
    // it would point at a destroyed object.
    EXPECT_EQ(services.operations[1]->delegate, nullptr);
    EXPECT_EQ(again->State(), BRVRecordingStateUploading);
}

TEST_F(OldLiftwellClientTest, OnlyALoopbackDaemonHostIsUsed) {
    const struct {
        const char* setting;
        const char* host;
    } cases[] = {
        {"", "127.0.0.1"},          {"localhost", "localhost"},
        {"127.0.0.2", "127.0.0.2"}, {"uploads.example.com", "127.0.0.1"},
        {"10.0.0.5", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        environment->settings().setString("DaemonHostname", c.setting);
        makeClient();
        EXPECT_EQ(client->daemonHostname(), c.host);
        client.reset();
    }
}

}  // namespace
}  // namespace recorder::test
