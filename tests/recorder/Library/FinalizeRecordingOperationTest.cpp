// The finalize operation against devserver's recorder service: a recording
// with and without a session of its own, FinalizeRecording failing and tried
// again on a manual clock, and AddSession failing. The delegate is a recorder
// of reports that hands back the manifest the library builds for the
// recording, as the upload clients do.

#include <gtest/gtest.h>

#include <QJsonObject>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "devserver/Services.h"
#include "devserver/core/DevServerHarness.h"
#include "devserver/soap/RecorderSoapService.h"
#include "dispatch/Dispatch.h"
#include "http/CookieJar.h"
#include "recorder/Library/FileUpload.h"
#include "recorder/Library/FinalizeRecordingOperation.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingManifest.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/Stream.h"
#include "recorder/Library/UploadOperationQueue.h"
#include "recorder/Services/RecorderService.h"
#include "tests/recorder/Library/FakeLibraryEnvironment.h"
#include "tests/recorder/Library/SignedInSite.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestFiles.h"

namespace recorder::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPhysicsFolder = "7e52c243-b593-414e-800a-aa086a42194b";
// Passing this to newRecording gives a recording that already has a session, so operationFor asks
// for none to be added.
constexpr const char* kWeek1Session = "ab77ad9b-aedb-4a38-ae39-afc7711dd360";

// Every report as one line, in arrival order; hands back the manifest of the
// recording rebuilt with the new session, as an upload client does.
class ReportRecorder final : public FinalizeRecordingOperationDelegate {
public:
    // With handBackManifest false the recorder still logs reports but leaves the operation waiting
    // for its manifest. The recording is held by reference and must outlive the recorder.
    ReportRecorder(Recording& recording, bool handBackManifest) : recording_(recording), handBack_(handBackManifest) {}

    // This report also comes when no session had to be added; both ids are then absent and the
    // line reads "added - -".
    void operationAddedSession(FinalizeRecordingOperationHandle& operation, const std::optional<std::string>& sessionId,
                               const std::optional<std::string>& deliveryId, const std::string& recordingId) override {
        check(recordingId);
        reports.push_back("added " + sessionId.value_or("-") + " " + deliveryId.value_or("-"));
        // The ids go into the recording before the manifest is built below, otherwise the XML
        // would lack the new session.
        if (sessionId) recording_.setSessionID(sessionId);
        if (deliveryId) recording_.setDeliveryID(deliveryId);
        if (handBack_)
            operation.setManifest(serializedManifest(recording_.getXMLElementAndValidate(true, false)).value_or(""));
    }
    void operationFailedToAddSession(FinalizeRecordingOperationHandle&, const std::string& recordingId,
                                     const brv::Error& error) override {
        check(recordingId);
        reports.push_back("failed to add session " + describe(error));
    }
    void operationFinalizedRecording(FinalizeRecordingOperationHandle&, const std::string& recordingId) override {
        check(recordingId);
        reports.push_back("finalized");
    }
    void operationFailedToFinalizeRecording(FinalizeRecordingOperationHandle&, const std::string& recordingId,
                                            const brv::Error& error) override {
        check(recordingId);
        reports.push_back("failed to finalize " + describe(error));
    }
    // The last report of a run, after success, failure or cancellation alike, which is why the
    // waiting helpers look for "completed".
    void finalizeRecordingOerationCompleted(FinalizeRecordingOperationHandle&,
                                            const std::string& recordingId) override {
        check(recordingId);
        reports.push_back("completed");
    }

    std::vector<std::string> reports;

private:
    // Checked for each report: it must arrive on the main queue and name the recording under test.
    void check(const std::string& recordingId) {
        EXPECT_TRUE(brv::dispatch::mainQueue().isCurrent());
        EXPECT_EQ(recordingId, recording_.Guid().value_or(""));
    }
    // Gives lines such as "Brivaro 82 Failed to finalize / Server reported an error in
    // FinalizeRecording": domain, code, description, then the failure reason or nothing.
    static std::string describe(const brv::Error& error) {
        return error.domain() + " " + std::to_string(error.code()) + " " + error.localizedDescription() + " / " +
               error.localizedFailureReason().value_or("");
    }

    Recording& recording_;
    bool handBack_;
};

class FinalizeRecordingOperationTest : public ::testing::Test {
protected:
    // An ASSERT leaves only the function it stands in, so tests call this inside
    // ASSERT_NO_FATAL_FAILURE to stop when the setup fails. Each entry of faults is a rule the dev
    // server applies to matching requests.
    void start(std::vector<std::string> faults = {}) {
        devserver::HarnessOptions options;
        options.services = {devserver::makeRecorderSoapService};
        options.faults = std::move(faults);
        server = std::make_unique<devserver::DevServerHarness>(options);
        ASSERT_TRUE(server->ok()) << server->error();
        host = server->baseUrl().substr(std::string("https://").size());
        // Signing in fills the cookie jar that operationFor later gives to the recorder service,
        // so the calls go out as the signed-in user.
        ASSERT_NO_FATAL_FAILURE(signInAsFixtureUser(*server, *jar));
        environment = machineEnvironment(dir.path());
        brv::Error error;
        // The store is given the environment by reference, so the environment has to exist first.
        store = RecordingStore::open((dir.path() / "store.sqlite").string(), *environment, &error);
        ASSERT_TRUE(store) << error.message();
    }

    // A recording of a camera file and a level file, in the physics folder.
    Recording* newRecording(const std::optional<std::string>& sessionId) {
        Recording* recording = Recording::insertInManagedObjectContext(*store);
        recording->setState(BRVRecordingStateUploading);
        recording->setServer(host);
        recording->setSessionGroupID(kPhysicsFolder);
        recording->setSessionName("Lecture 5");
        recording->setSessionID(sessionId);
        recording->setStartTime(std::chrono::system_clock::now() - std::chrono::hours(1));
        recording->setEndTime(std::chrono::system_clock::now());
        recording->setTimeOffset(0.25);
        const std::string folder = recording->RecordingPath();
        auto* camera = Stream::insertInManagedObjectContext(*store);
        camera->setTag("DV");
        recording->setPrimaryStream(camera);
        // The file names start with the stream's Guid in lower case, and the same string is used
        // for the entries and for the files on disk, so the two must stay in step.
        const std::string id = QString::fromStdString(*camera->Guid()).toLower().toStdString();
        camera->addUploadFromFileNames({id + ".DV.2000000.brvrv", id + ".hist.dat"}, folder);
        std::ofstream(folder + "/" + id + ".DV.2000000.brvrv") << std::string(5000, 'v');
        std::ofstream(folder + "/" + id + ".hist.dat") << std::string(100, 'h');
        EXPECT_TRUE(store->save());
        return recording;
    }

    std::shared_ptr<FinalizeRecordingOperation> operationFor(Recording& recording,
                                                             FinalizeRecordingOperationDelegate& delegate) {
        FinalizeRecordingRequest request;
        request.manifest = serializedManifest(recording.getXMLElementAndValidate(true, false)).value_or("");
        // Having no session id is the one thing that makes the operation call AddSession first.
        request.shouldAddSession = !recording.SessionID();
        request.sessionName = recording.SessionName();
        request.folderId = recording.SessionGroupID();
        request.serverName = recording.Server();
        request.recordingId = recording.Guid().value_or("");
        FinalizeRecordingOperation::Options options;
        // A constant instead of random values makes the retry pauses the same in every run;
        // 0x80000000 is half of the 32-bit range.
        options.random = [] { return 0x80000000U; };
        // The factory captures the fixture and reads its jar, server and clock when called, so the
        // fixture must outlive the operation.
        options.service = [this](const std::string& serverName) {
            brivaro::RecorderService::Options serviceOptions;
            serviceOptions.cookieJar = jar;
            // The dev server's own CA has to be named here for its certificate to be accepted.
            serviceOptions.caBundlePath = server->caPath();
            serviceOptions.logSoap = false;
            // Shared with the operation, so no timer of the service runs on real time while the
            // test moves the manual clock.
            serviceOptions.clock = &clock;
            return std::make_unique<brivaro::RecorderService>(serverName, false, serviceOptions);
        };
        return FinalizeRecordingOperation::startOnQueue(request, delegate, queue, clock, options);
    }

    // Runs the operation to its end; each pause before a retry passes on
    // the clock as soon as the operation waits in it.
    bool runUntilCompleted(const FinalizeRecordingOperation& operation, const ReportRecorder& delegate) {
        return brv::test::runEventLoopUntil([&] {
            // The clock moves only in this state. Advancing it on every turn could run out the
            // manifest wait before the delegate's answer is taken up.
            if (operation.state() == FinalizeRecordingOperation::Kind::waitingToRetry) clock.advanceToNextCall();
            // The empty check has to come first, because back() on an empty vector is undefined.
            return !delegate.reports.empty() && delegate.reports.back() == "completed";
        });
    }

    // Moves the clock on by one manifest wait whenever the operation waits
    // for the manifest.
    void passManifestWaits(const FinalizeRecordingOperation& operation) {
        // runUntilCompleted leaves this state alone, so tests whose delegate never supplies a
        // manifest need this to get past it.
        if (operation.state() == FinalizeRecordingOperation::Kind::waitingForManifest)
            clock.advance(FinalizeRecordingOperation::kManifestWaitSeconds);
    }

    // Lists the methods in the order of the server's request log, attempts answered by an injected
    // fault included. It also fails the test if the service itself refused a request.
    std::vector<std::string> methodsCalled() const {
        std::vector<std::string> methods;
        for (const QJsonObject& line : server->requestLog("soap.recorder")) {
            // A fault answers before the body is read: the SOAPAction names the method then.
            std::string action = line["headers"].toObject()["SOAPAction"].toString().toStdString();
            // Takes what follows the last slash, so a header ending in /AddSession" leaves
            // AddSession" and the next line drops the quote. Without a slash rfind gives npos,
            // which plus 1 wraps to 0 and keeps the whole text.
            std::string method = action.substr(action.rfind('/') + 1);
            if (!method.empty() && method.back() == '"') method.pop_back();
            methods.push_back(method);
            const QString refusal = line["notes"].toObject()["soapFault"].toString();
            if (!refusal.isEmpty()) ADD_FAILURE() << "refused: " << refusal.toStdString();
        }
        return methods;
    }

    // The reference points into the running server and is valid only as long as the server is.
    const devserver::soap::RecorderStore& serverRecords() const {
        return server->server().service<devserver::soap::RecorderSoapService>()->store();
    }

    brv::test::TempDir dir{"finalize-operation"};
    // Declared before the jar, whose initializer below already uses it, and so destroyed after it.
    brv::ManualClock clock;
    std::shared_ptr<brv::http::CookieJar> jar = std::make_shared<brv::http::CookieJar>(clock);
    std::unique_ptr<devserver::DevServerHarness> server;
    std::string host;
    // Members are destroyed in reverse order, so the store below goes before the environment it
    // refers to.
    std::unique_ptr<FakeLibraryEnvironment> environment;
    std::unique_ptr<RecordingStore> store;
    // Last in the list and so destroyed first, while the clock, server and store still exist.
    UploadOperationQueue queue;
};

TEST_F(FinalizeRecordingOperationTest, ARecordingWithASessionIsFinalizedWithoutAddingOne) {
    ASSERT_NO_FATAL_FAILURE(start());
    Recording* recording = newRecording(kWeek1Session);
    ReportRecorder delegate(*recording, true);
    auto operation = operationFor(*recording, delegate);
    ASSERT_TRUE(runUntilCompleted(*operation, delegate));

    // The delegate is told of the session step even though nothing was added, because that report
    // is its cue to hand back the manifest.
    EXPECT_EQ(delegate.reports, (std::vector<std::string>{"added - -", "finalized", "completed"}));
    EXPECT_EQ(methodsCalled(), std::vector<std::string>{"FinalizeRecording"});
    const auto finalized = serverRecords().finalized(*recording->Guid());
    ASSERT_TRUE(finalized);
    // The server must hold exactly the text the operation ended up with, not merely an equivalent
    // manifest.
    EXPECT_EQ(finalized->manifestXml, *operation->manifest());
    EXPECT_NE(finalized->manifestXml.find(std::string("<SessionID>") + kWeek1Session + "</SessionID>"),
              std::string::npos);
    EXPECT_FALSE(operation->isCancelled());
}

TEST_F(FinalizeRecordingOperationTest, ARecordingWithoutASessionGetsOneAndTheManifestRebuiltWithIt) {
    ASSERT_NO_FATAL_FAILURE(start());
    Recording* recording = newRecording(std::nullopt);
    ReportRecorder delegate(*recording, true);
    auto operation = operationFor(*recording, delegate);
    ASSERT_TRUE(runUntilCompleted(*operation, delegate));

    // Fatal, since the lines below index into the reports.
    ASSERT_EQ(delegate.reports.size(), 3u);
    // The delegate stored the reported ids in the recording. Had none been reported, these would
    // be empty and the comparison with "added - -" would fail.
    const std::string sessionId = recording->SessionID().value_or("");
    const std::string deliveryId = recording->DeliveryID().value_or("");
    EXPECT_EQ(delegate.reports[0], "added " + sessionId + " " + deliveryId);
    EXPECT_EQ(delegate.reports[1], "finalized");
    EXPECT_EQ(methodsCalled(), (std::vector<std::string>{"AddSession", "FinalizeRecording"}));

    const auto session = serverRecords().session(sessionId);
    ASSERT_TRUE(session) << "the session the operation reported is the server's";
    EXPECT_EQ(session->name, "Lecture 5");
    EXPECT_EQ(session->folderId, kPhysicsFolder);
    EXPECT_EQ(session->deliveryId, deliveryId);
    const auto finalized = serverRecords().finalized(*recording->Guid());
    ASSERT_TRUE(finalized);
    // The request was built while the recording had no session, so the id can be in the manifest
    // only if the delegate's version replaced the first one.
    EXPECT_NE(finalized->manifestXml.find("<SessionID>" + sessionId + "</SessionID>"), std::string::npos)
        << "the server got the manifest the delegate rebuilt";
}

TEST_F(FinalizeRecordingOperationTest, AFinalizeRefusedThreeTimesSucceedsOnTheFourthAfterGrowingPauses) {
    // The faults mix a result of false with an HTTP 500 to show that both count as a failed
    // attempt and lead to a retry.
    ASSERT_NO_FATAL_FAILURE(start({"route=soap.recorder,soapMethod=FinalizeRecording,nth=1,result=false",
                                   "route=soap.recorder,soapMethod=FinalizeRecording,nth=2,status=500",
                                   "route=soap.recorder,soapMethod=FinalizeRecording,nth=3,result=false"}));
    Recording* recording = newRecording(kWeek1Session);
    ReportRecorder delegate(*recording, true);
    auto operation = operationFor(*recording, delegate);
    ASSERT_TRUE(runUntilCompleted(*operation, delegate));

    EXPECT_EQ(delegate.reports, (std::vector<std::string>{"added - -", "finalized", "completed"}));
    EXPECT_EQ(methodsCalled(), std::vector<std::string>(4, "FinalizeRecording"));
    const std::vector<double> delays = clock.delays();
    ASSERT_EQ(delays.size(), 4u) << "the manifest wait, then one pause before each further attempt, on the "
                                    "operation's clock";
    // The pauses double from about 4 seconds: 4, 8, 16. Entry 0 is the manifest wait, so checking
    // starts at index 1.
    EXPECT_NEAR(delays[1], 4.0, 0.2);
    EXPECT_NEAR(delays[2], 8.0, 0.2);
    EXPECT_NEAR(delays[3], 16.0, 0.2);
    EXPECT_TRUE(serverRecords().finalized(*recording->Guid()));
}

TEST_F(FinalizeRecordingOperationTest, AFinalizeRefusedSixTimesReportsError82AndCancelsTheOperation) {
    ASSERT_NO_FATAL_FAILURE(start({"route=soap.recorder,soapMethod=FinalizeRecording,every,result=false"}));
    Recording* recording = newRecording(kWeek1Session);
    ReportRecorder delegate(*recording, true);
    auto operation = operationFor(*recording, delegate);
    ASSERT_TRUE(runUntilCompleted(*operation, delegate));

    // The failure is reported once, after the last attempt, and not for each refusal; completion
    // still follows.
    EXPECT_EQ(delegate.reports,
              (std::vector<std::string>{"added - -",
                                        "failed to finalize Brivaro 82 Failed to finalize / Server reported an error "
                                        "in FinalizeRecording",
                                        "completed"}));
    EXPECT_EQ(methodsCalled(), std::vector<std::string>(6, "FinalizeRecording"));
    // Six attempts have five gaps between them, and the manifest wait before the first makes six
    // delays.
    EXPECT_EQ(clock.delays().size(), 6u) << "the manifest wait and five pauses";
    EXPECT_TRUE(operation->isCancelled());
}

TEST_F(FinalizeRecordingOperationTest, AFailedAddSessionReportsError81AndNeverFinalizes) {
    ASSERT_NO_FATAL_FAILURE(start({"route=soap.recorder,soapMethod=AddSession,status=500"}));
    Recording* recording = newRecording(std::nullopt);
    ReportRecorder delegate(*recording, true);
    auto operation = operationFor(*recording, delegate);
    ASSERT_TRUE(runUntilCompleted(*operation, delegate));

    // No "added" line appears, so the delegate is never asked for a manifest when the session
    // could not be created.
    EXPECT_EQ(delegate.reports,
              (std::vector<std::string>{
                  "failed to add session Brivaro 81 Failed to create session / Server reported an error in AddSession",
                  "completed"}));
    // A single entry shows that AddSession, unlike FinalizeRecording, is not tried again after a
    // 500.
    EXPECT_EQ(methodsCalled(), std::vector<std::string>{"AddSession"});
    EXPECT_TRUE(operation->isCancelled());
    EXPECT_FALSE(serverRecords().finalized(*recording->Guid()));
}

TEST_F(FinalizeRecordingOperationTest, ADelegateThatNeverHandsBackTheManifestFailsTheRunAfterSixWaits) {
    ASSERT_NO_FATAL_FAILURE(start());
    Recording* recording = newRecording(kWeek1Session);
    // Passing false keeps the manifest back, which leaves the operation in its waiting state.
    ReportRecorder delegate(*recording, false);
    auto operation = operationFor(*recording, delegate);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
        // Each turn that finds the operation waiting lets one full wait pass, so the timeout is
        // reached without real time going by.
        passManifestWaits(*operation);
        return !delegate.reports.empty() && delegate.reports.back() == "completed";
    }));
    EXPECT_EQ(delegate.reports,
              (std::vector<std::string>{
                  "added - -",
                  "failed to finalize Brivaro 82 Failed to finalize / Timed out waiting for new recording manifest.",
                  "completed"}));
    // The manifest in the original request is not sent as a fallback; with no new one, the server
    // is never called.
    EXPECT_TRUE(methodsCalled().empty());
    EXPECT_TRUE(operation->isCancelled());
    // A lower bound, because a turn may move the clock once more before the operation has left the
    // waiting state.
    EXPECT_GE(clock.elapsed(), 6 * FinalizeRecordingOperation::kManifestWaitSeconds);
}

TEST_F(FinalizeRecordingOperationTest, ACancelledOperationOrAClearedDelegateHearsOnlyWhatIsDue) {
    ASSERT_NO_FATAL_FAILURE(start());
    Recording* recording = newRecording(kWeek1Session);
    ReportRecorder cancelledDelegate(*recording, true);
    {
        // No manifest and no service are set, since a run cancelled before it starts should need
        // neither.
        FinalizeRecordingRequest request;
        request.recordingId = *recording->Guid();
        request.serverName = host;
        auto operation = FinalizeRecordingOperation::initWithManifest(request, clock);
        operation->setDelegate(&cancelledDelegate);
        // Cancelled before start, so the run has nothing to do except report its completion.
        operation->cancel();
        operation->start(queue);
        ASSERT_TRUE(runUntilCompleted(*operation, cancelledDelegate));
    }
    EXPECT_EQ(cancelledDelegate.reports, std::vector<std::string>{"completed"});

    // A delegate cleared while the run goes on (its client went away) hears
    // nothing more; the run itself ends.
    auto gone = std::make_unique<ReportRecorder>(*recording, true);
    auto operation = operationFor(*recording, *gone);
    // Must come before the recorder is destroyed on the next line, or the operation would keep a
    // pointer to a dead object. The event loop has not turned since the start, so no report has
    // been delivered yet.
    operation->clearDelegate();
    gone.reset();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
        passManifestWaits(*operation);
        // With no delegate there is no report to wait for. The test holds one reference, so a
        // count of 1 means that the run has ended and released its own.
        return operation.use_count() == 1;
    }));
    // Covers both halves: the cancelled run sent nothing, and the second, with nobody to supply a
    // manifest, never got as far as FinalizeRecording.
    EXPECT_TRUE(methodsCalled().empty());
}

}  // namespace
}  // namespace recorder::test
