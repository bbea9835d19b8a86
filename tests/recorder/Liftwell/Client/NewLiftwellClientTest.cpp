/*
 * Drives the upload client with no daemon on its bus and checks what it does to recordings in a
 * real store. The tests hand it status maps in the form of the daemon's answers, report to it in
 * the place of a finalization operation, move a manual clock and drain the main queue. Then they
 * read the recording's state, fault, session or endpoint. Callbacks and link changes arrive
 * through the main queue, so a test has to drain it before it looks for them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>

#include <QDBusConnection>

#include "base/Clock.h"
#include "recorder/Library/BRVFilePermissionsHelper.h"
#include "recorder/Library/FileUpload.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/Stream.h"
#include "recorder/Liftwell/Client/BRVNewLiftwellClient.h"
#include "tests/recorder/Library/FakeUploadClientServices.h"
#include "tests/recorder/Library/StoreFixture.h"
#include "tests/support/EventLoop.h"
#include "tests/support/PrivateBus.h"

namespace recorder::test {
namespace {

// The client without a daemon: on a bus of the test's own nobody owns the
// name it looks for, so every request that needs the daemon ends without one
// at once (the bus says so), whether or not the machine runs a session bus.
// What these tests look at is what the client does with the recordings and
// with the daemon's answers; the tests against the real daemon are in
// tests/integration.
class NewLiftwellClientTest : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        if (bus_.address().isEmpty()) GTEST_SKIP() << "dbus-daemon did not start";
        // Qt keeps connections by name and would hand back an existing one, so a count shared by
        // the tests makes each name new.
        connectionName_ = QStringLiteral("new-liftwell-client-test-%1").arg(++connections_);
        options.bus = QDBusConnection::connectToBus(bus_.address(), connectionName_);
        ASSERT_TRUE(options.bus.isConnected());
        options.serviceName = "com.brivaro.test.NoDaemonHere";
    }
    void TearDown() override {
        // The order matters: the client is invalidated and destroyed while the store, services and
        // clock it was made with still exist, then the options let go of their handle on the bus,
        // and only then is the connection closed by its name.
        if (client) client->invalidate();
        client.reset();
        if (!connectionName_.isEmpty()) {
            options.bus = QDBusConnection(QString());
            QDBusConnection::disconnectFromBus(connectionName_);
        }
        StoreFixture::TearDown();
    }

    // Called by each test and not by SetUp, because the client looks at the saved recordings when
    // it is made: some tests need theirs in the store before that, others only after.
    void makeClient() { client = std::make_unique<BRVNewLiftwellClient>(*store, services, helper, clock, options); }

    // Makes a recording with two files of 1000 bytes each, in the state of a running upload. The
    // finalized flag decides its way: true goes on towards the daemon, false first needs a
    // finalization operation from the services. It is left unsaved, so a test can change more
    // fields before it saves.
    Recording* uploadingRecording(bool finalized) {
        Recording* recording = Recording::insertInManagedObjectContext(*store);
        recording->setState(BRVRecordingStateUploading);
        recording->setIsFinalized(finalized);
        recording->setServer("site.example");
        recording->setSessionGroupID("folder");
        recording->setSessionName("Lecture");
        auto* stream = Stream::insertInManagedObjectContext(*store);
        recording->setPrimaryStream(stream);
        stream->addUploadFromFileNames({"a.DV.1.brvrv", "a.hist.dat"}, recording->RecordingPath());
        for (FileUpload* file : stream->Files()) std::ofstream(*file->localPath()) << std::string(1000, 'x');
        return recording;
    }

    // Made before, and gone after, every connection to it.
    brv::test::PrivateBus bus_;
    inline static int connections_ = 0;
    QString connectionName_;
    brv::ManualClock clock;
    BRVNewLiftwellClient::Options options;
    FakeUploadClientServices services;
    BRVFilePermissionsHelper helper;
    std::unique_ptr<BRVNewLiftwellClient> client;
};

// Builds one recording's part of a status message. The error key is left out when there is no
// error, and byte counts are passed as text.
QVariantMap entry(const std::string& guid, const char* state, std::optional<const char*> error,
                  const std::vector<std::pair<std::string, std::pair<const char*, const char*>>>& files) {
    QVariantMap map{{"guid", QString::fromStdString(guid)}, {"state", state}};
    if (error) map["error"] = *error;
    QVariantList list;
    for (auto& [path, fileState] : files) {
        list << QVariantMap{
            {"path", QString::fromStdString(path)}, {"state", fileState.first}, {"bytesWritten", fileState.second}};
    }
    map["files"] = list;
    return map;
}

TEST_F(NewLiftwellClientTest, EveryDaemonStateMapsIntoStateFaultTypeAndFaultString) {
    struct Case {
        const char* state;
        std::optional<const char*> error;
        int expectedState;
        int expectedFaultType;
        std::optional<std::string> expectedFault;
    };
    // uploading and uploaded clear the fault text but leave the fault type at 1. failed sets both,
    // and without an error text it clears the old one too. paused and initial leave the recording
    // as the loop set it up: ready, with the old fault.
    const Case cases[] = {
        {"uploading", std::nullopt, BRVRecordingStateUploading, 1, std::nullopt},
        {"uploaded", std::nullopt, BRVRecordingStateUploaded, 1, std::nullopt},
        {"failed", "Server said no", BRVRecordingStateFailed, BRVRecordingFaultTypeUpload, "Server said no"},
        {"failed", std::nullopt, BRVRecordingStateFailed, BRVRecordingFaultTypeUpload, std::nullopt},
        {"paused", std::nullopt, BRVRecordingStateReadyToUpload, 1, "old fault"},
        {"initial", std::nullopt, BRVRecordingStateReadyToUpload, 1, "old fault"},
    };
    makeClient();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.state) + (c.error ? " with error" : ""));
        Recording* recording = uploadingRecording(true);
        recording->setState(BRVRecordingStateReadyToUpload);
        recording->setFaultType(1);
        recording->setFaultString("old fault");
        ASSERT_TRUE(store->save());
        ASSERT_TRUE(client->isFollowing(*recording->Guid()));
        std::string a = recording->PrimaryStream()->Files()[0]->localPath().value();
        std::string b = recording->PrimaryStream()->Files()[1]->localPath().value();
        client->updateRecordingsWithStatus(QVariantMap{
            {"recordings", QVariantList{entry(*recording->Guid(), c.state, c.error,
                                              {{a, {"uploaded", "1000"}}, {b + " ", {"uploaded", "600"}}})}}});
        EXPECT_EQ(recording->State(), c.expectedState);
        EXPECT_EQ(recording->FaultType(), c.expectedFaultType);
        EXPECT_EQ(recording->FaultString(), c.expectedFault);
        // Progress is taken whatever the state; a path that differs by one
        // character is another file.
        EXPECT_EQ(recording->PrimaryStream()->Files()[0]->bytesUploaded(), 1000u);
        EXPECT_EQ(recording->PrimaryStream()->Files()[0]->isUploaded(), true);
        EXPECT_EQ(recording->PrimaryStream()->Files()[1]->bytesUploaded(), 0u);
        // The flag was never set, which is not the same as false: the 600 bytes and the uploaded
        // mark of the near match reached no file.
        EXPECT_EQ(recording->PrimaryStream()->Files()[1]->isUploaded(), std::nullopt);
    }
}

TEST_F(NewLiftwellClientTest, ChangedStatesAreSavedAndOthersAreNot) {
    makeClient();
    Recording* recording = uploadingRecording(true);
    ASSERT_TRUE(store->save());
    // An unsaved edit that shows whether the client saved. After initial it is still pending;
    // after uploading it has gone into the store, although the recording was created as uploading.
    recording->setLength("unsaved");
    client->updateRecordingsWithStatus(
        QVariantMap{{"recordings", QVariantList{entry(*recording->Guid(), "initial", {}, {})}}});
    EXPECT_TRUE(store->hasChanges());
    client->updateRecordingsWithStatus(
        QVariantMap{{"recordings", QVariantList{entry(*recording->Guid(), "uploading", {}, {})}}});
    EXPECT_FALSE(store->hasChanges());
}

TEST_F(NewLiftwellClientTest, WithoutADaemonRequestsFailLaterAndStatesStay) {
    makeClient();
    // The version request finds nobody; the connection is gone.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !client->hasLocatedService(); }));
    Recording* finalized = uploadingRecording(true);
    ASSERT_TRUE(store->save());
    int failures = 0;
    int completions = 0;
    client->getStateForRecording(
        finalized, [&](int32_t) { ++completions; }, [&] { ++failures; });
    client->startJobForRecording(
        finalized, [&] { ++completions; }, [&] { ++failures; });
    EXPECT_EQ(failures, 0) << "callbacks run later, never inside the call";
    drainMainQueue();
    // One failure for each request. The recording stays uploading: a daemon that cannot be reached
    // is not a fault of the upload.
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(finalized->State(), BRVRecordingStateUploading);
}

// Nobody answers on the bus: each lost connection is tried again five
// seconds later on the client's clock, and never once it is invalidated.
TEST_F(NewLiftwellClientTest, ALostConnectionIsMadeAgainFiveSecondsLaterUntilTheClientIsInvalidated) {
    using Link = BRVNewLiftwellClient::LinkKind;
    // Each loss starts one five-second wait on the clock.
    auto reconnectWaits = [&] {
        // delays() keeps waits that have run out, so this count goes up by one with each loss and
        // is 2 after the second.
        const auto delays = clock.delays();
        return std::count(delays.begin(), delays.end(), 5.0);
    };
    makeClient();
    EXPECT_EQ(client->linkState(), Link::connecting);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return client->linkState() == Link::disconnected; }));
    EXPECT_EQ(reconnectWaits(), 1);
    // 4.9 seconds must not be enough; the 0.1 that follows completes the five. The queue is
    // drained in between, so a retry posted too early would show.
    clock.advance(4.9);
    drainMainQueue();
    EXPECT_EQ(client->linkState(), Link::disconnected);
    EXPECT_FALSE(client->hasLocatedService());
    clock.advance(0.1);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return reconnectWaits() == 2; }))
        << "connected again, and lost again";
    EXPECT_EQ(client->linkState(), Link::disconnected);

    client->invalidate();
    EXPECT_EQ(client->linkState(), Link::disconnected) << "the invalidation is an event of its own";
    drainMainQueue();
    EXPECT_EQ(client->linkState(), Link::invalidated);
    // Time for twelve waits of five seconds: a retry still pending from before must not bring the
    // link back.
    clock.advance(60.0);
    drainMainQueue();
    EXPECT_EQ(client->linkState(), Link::invalidated);
    EXPECT_FALSE(client->hasLocatedService());
}

TEST_F(NewLiftwellClientTest, PausingARecordingThatIsNotFinalizedCallsNothing) {
    makeClient();
    Recording* recording = uploadingRecording(false);
    ASSERT_TRUE(store->save());
    int calls = 0;
    // The pause shows in the recording's state, and neither callback runs. Both add to one
    // counter, so a call of either would show.
    client->pauseUploadForRecording(
        recording, [&] { ++calls; }, [&] { ++calls; });
    drainMainQueue();
    EXPECT_EQ(recording->State(), BRVRecordingStatePaused);
    EXPECT_EQ(calls, 0);
}

TEST_F(NewLiftwellClientTest, AMissingFolderFailsTheUploadWithoutCallbacks) {
    makeClient();
    Recording* recording = uploadingRecording(true);
    recording->setState(BRVRecordingStateReadyToUpload);
    recording->setLocalFolder((dir.path() / "gone").string());
    int calls = 0;
    client->uploadRecording(
        recording, [&] { ++calls; }, [&] { ++calls; });
    drainMainQueue();
    EXPECT_EQ(recording->State(), BRVRecordingStateFailed);
    EXPECT_EQ(recording->FaultType(), BRVRecordingFaultTypeUpload);
    EXPECT_EQ(recording->FaultString(), "Cannot find upload file");
    // The test never saved the recording, so a store without changes means the client saved the
    // failure itself.
    EXPECT_FALSE(store->hasChanges());
    EXPECT_EQ(calls, 0);
}

TEST_F(NewLiftwellClientTest, ARecordingWithoutSessionIsFinalizedOnceWithANewSession) {
    Recording* recording = uploadingRecording(false);
    // No SessionID is set, so the operation must add a session, in the folder G-1.
    recording->setSessionGroupID("G-1");
    ASSERT_TRUE(store->save());
    makeClient();  // a recording in State 6 that is not finalized starts at once
    ASSERT_EQ(services.operations.size(), 1u);
    auto& operation = *services.operations[0];
    EXPECT_TRUE(operation.request.shouldAddSession);
    EXPECT_EQ(operation.request.folderId, "G-1");
    EXPECT_EQ(operation.request.serverName, "site.example");
    EXPECT_EQ(operation.request.recordingId, *recording->Guid());
    EXPECT_NE(operation.request.manifest.find("<EnableUploadApi>true</EnableUploadApi>"), std::string::npos);

    // A second request while it runs makes no second operation.
    client->uploadRecording(recording, nullptr, nullptr);
    EXPECT_EQ(services.operations.size(), 1u);

    // The test now plays the operation. The client must store the new ids, hand the operation a
    // manifest that carries them and save, all before the finalization is reported.
    client->operationAddedSession(operation, "S-NEW", "D-NEW", *recording->Guid());
    EXPECT_EQ(recording->SessionID(), "S-NEW");
    EXPECT_EQ(recording->DeliveryID(), "D-NEW");
    ASSERT_EQ(operation.manifests.size(), 1u);
    EXPECT_NE(operation.manifests[0].find("<SessionID>S-NEW</SessionID>"), std::string::npos);
    EXPECT_NE(operation.manifests[0].find("<DeliveryID>D-NEW</DeliveryID>"), std::string::npos);
    EXPECT_FALSE(store->hasChanges());

    client->operationFinalizedRecording(operation, *recording->Guid());
    EXPECT_EQ(recording->IsFinalized(), true);
    // Two reports end a successful operation: the one before set IsFinalized, this one says the
    // run is over and lets the client take the recording further.
    client->finalizeRecordingOerationCompleted(operation, *recording->Guid());
    // Finalized and uploading, it goes on towards the daemon (which is not there).
    EXPECT_EQ(recording->State(), BRVRecordingStateUploading);
}

TEST_F(NewLiftwellClientTest, AClientThatGoesWhileItsFinalizationRunsIsNoLongerItsDelegate) {
    uploadingRecording(false);
    ASSERT_TRUE(store->save());
    makeClient();
    ASSERT_EQ(services.operations.size(), 1u);
    EXPECT_EQ(services.operations[0]->delegate, client.get());
    client->invalidate();
    client.reset();
    // The run goes on; its later reports must not reach the dropped client.
    EXPECT_EQ(services.operations[0]->delegate, nullptr);
}

TEST_F(NewLiftwellClientTest, AFailedFinalizationFailsTheRecordingAndTellsTheUser) {
    Recording* recording = uploadingRecording(false);
    // With a session already there, the operation must not be asked to add one.
    recording->setSessionID("S-1");
    ASSERT_TRUE(store->save());
    makeClient();
    ASSERT_EQ(services.operations.size(), 1u);
    EXPECT_FALSE(services.operations[0]->request.shouldAddSession);
    // The error's description becomes the fault text. The alert joins the description, the session
    // name and the longer reason.
    brv::Error error("Brivaro", 82, "Failed to finalize", "Server reported an error in FinalizeRecording");
    client->operationFailedToFinalizeRecording(*services.operations[0], *recording->Guid(), error);
    EXPECT_EQ(recording->State(), BRVRecordingStateFailed);
    EXPECT_EQ(recording->FaultType(), BRVRecordingFaultTypeSession);
    EXPECT_EQ(recording->FaultString(), "Failed to finalize");
    EXPECT_EQ(services.alerts,
              std::vector<std::string>{"alert: Failed to finalize for recording Lecture | Server reported an error in "
                                       "FinalizeRecording"});
    // The completion also follows a failure here. It must not move the recording out of its failed
    // state.
    client->finalizeRecordingOerationCompleted(*services.operations[0], *recording->Guid());
    EXPECT_EQ(recording->State(), BRVRecordingStateFailed);
}

TEST_F(NewLiftwellClientTest, SigningInFillsTheEndpointOfRecordingsOfThatSite) {
    Recording* recording = uploadingRecording(true);
    recording->setState(BRVRecordingStateReadyToUpload);
    Recording* elsewhere = uploadingRecording(true);
    elsewhere->setServer("other.example");
    elsewhere->setState(BRVRecordingStateReadyToUpload);
    ASSERT_TRUE(store->save());
    makeClient();
    // The fixture's settings name site.example as the server, so the recording of that site gets
    // its endpoint and the one of other.example stays without.
    environment->signIn(std::nullopt);
    EXPECT_EQ(recording->uploadEndpoint(), "site.example");
    EXPECT_EQ(elsewhere->uploadEndpoint(), std::nullopt);
}

TEST_F(NewLiftwellClientTest, DeletedRecordingsAreNoLongerFollowed) {
    makeClient();
    Recording* recording = uploadingRecording(true);
    ASSERT_TRUE(store->save());
    // A copy, because the recording must not be read once it is deleted.
    std::string guid = *recording->Guid();
    ASSERT_TRUE(client->isFollowing(guid));
    store->deleteObject(recording);
    ASSERT_TRUE(store->save());
    EXPECT_FALSE(client->isFollowing(guid));
}

}  // namespace
}  // namespace recorder::test
