// The service's calls on the daemon object: upload requests in every state of
// a known recording, refused arguments, pause, delete and status.

#include <fstream>

#include <QJsonArray>
#include <QJsonDocument>

#include "brivarod/Config.h"
#include "brivarod/FileUploader.h"
#include "brivarod/LogUploader.h"
#include "brivarod/Networking/UrlSession.h"
#include "brivarod/PersistenceCoordinator.h"
#include "brivarod/RecordingUploader.h"
#include "brivarod/UploadLimiter.h"
#include "tests/brivarod/Daemon/DaemonFixture.h"
#include "tests/support/EventLoop.h"

namespace brivarod::test {
namespace {

// Gives the cookie header that the recording's session would send to an upload address on kHost,
// or an empty string when its storage has no cookie for that address.
std::string cookieOf(const std::shared_ptr<RecordingUploader>& uploader) {
    const auto& storage = uploader->uploadContext()->session->configuration().cookieStorage;
    return storage->cookieHeaderFor("https://" + kHost + "/api/upload").value_or("");
}

class RequestTest : public DaemonTest {
protected:
    // A second recording, kOtherGuid, in a folder of its own.
    UploadRequest otherRecordingRequest() {
        // The files must be set explicitly, because an unset list stands for the files of the
        // fixture's own folder. This recording has one file where the fixture's has two.
        std::vector<std::string> files;
        UploadRequest other;
        other.guid = kOtherGuid;
        other.path = makeRecordingFolder("lecture 2", &files);
        other.streamFilePaths = files;
        return other;
    }
};

TEST_F(RequestTest, NewRecordingStartsUploadingEveryFileAndIsSaved) {
    start();
    ASSERT_EQ(request(), std::nullopt);

    EXPECT_TRUE(log.contains("Starting upload for new recording with guid: " + kGuid)) << log.all();
    EXPECT_EQ(recordingState(), "uploading");
    // One initiate call for each of the two files: neither waits for the other under the default
    // settings.
    EXPECT_EQ(callsFor(CallKind::initiateUpload).size(), 2u) << services->transcript();
    EXPECT_EQ(services->call(services->last(CallKind::initiateUpload)).hostname, kHost);
    EXPECT_EQ(storedToken(kGuid), kToken);
    // The token is kept in two places that have to agree: the keychain, and the session's cookie
    // storage, from which it goes out with requests.
    EXPECT_EQ(cookieOf(uploader()), ".ASPXAUTH=" + kToken);
    // The request only marks the state as changed; tests that want the file on disk call
    // flushState().
    EXPECT_TRUE(daemon->persistenceCoordinator()->needsSave());
    // The recording's own log folder and file are private to the user.
    EXPECT_EQ(fs::status(archive / kGuid).permissions() & fs::perms::all, fs::perms::owner_all);
    // Masking with perms::all leaves just the nine read, write and execute bits, so a set-group-ID
    // bit, for instance, does not matter. The folder must be 0700 and the file 0600.
    EXPECT_EQ(fs::status(archive / kGuid / "Upload.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(RequestTest, RequestLineNamesEveryArgumentButTheToken) {
    start();
    UploadRequest r;
    r.eventStreamFilePaths = {};
    ASSERT_EQ(request(r), std::nullopt);
    const std::string folder = recordingDir.string();
    // The whole text is matched as one piece, so the order of the arguments, the quotes around
    // paths and the "[]" for an empty list are all part of what is checked.
    EXPECT_EQ(log.countContaining("Received request to upload recording with guid: " + kGuid +
                                  ", sessionId: " + kSession + ", deliveryId: " + kDelivery + ", path: " + folder +
                                  ", hostname: " + kHost + ", and stream files: [\"" + folder + "/talk.mp4\", \"" +
                                  folder + "/screen.mp4\"], event stream files []"),
              1u)
        << log.all();
    // Searches everything logged so far, not just the request line.
    EXPECT_FALSE(log.contains(kToken)) << log.all();
}

// A request for a guid the daemon knows, by the recording's state.
struct KnownCase {
    // One row per state. `bringTo` takes a recording that is uploading to the state under test,
    // `line` is the log text expected before the guid, and the two flags say whether the second
    // request replaces the token and starts new initiate calls.
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything and get the
    // running test as their argument.
    void (*bringTo)(DaemonTest&);
    const char* line;
    const char* stateAfter;
    bool takesNewToken;
    bool uploadsAgain;
};

// The helpers are public because the table's lambdas call them from outside the class, where the
// protected members of DaemonTest are out of reach.
class KnownRecordingTest : public DaemonTest, public ::testing::WithParamInterface<KnownCase> {
public:
    void pauseIt() {
        daemon->pauseUploadOfRecordingWithGuid(kGuid, [](auto) {});
        drainMainQueue();
        drainMainQueue();
    }
    void failIt() { failRecording(); }
    void finishIt() { finishUploads(); }
};

// Only a paused or failed recording is started again, and only then is the new token taken.
// Uploading and uploaded recordings share one "Ignoring" line and keep everything. The downcasts
// hold because the table is used only with KnownRecordingTest.
const KnownCase kKnownCases[] = {
    {"uploading", [](DaemonTest&) {}, "Ignoring request to upload known recording with guid: ", "uploading", false,
     false},
    {"paused", [](DaemonTest& t) { static_cast<KnownRecordingTest&>(t).pauseIt(); },
     "Resuming upload of paused recording with guid: ", "uploading", true, true},
    {"failed", [](DaemonTest& t) { static_cast<KnownRecordingTest&>(t).failIt(); },
     "Restarting failed recording with guid: ", "uploading", true, true},
    {"uploaded", [](DaemonTest& t) { static_cast<KnownRecordingTest&>(t).finishIt(); },
     "Ignoring request to upload known recording with guid: ", "uploaded", false, false},
};

TEST_P(KnownRecordingTest, AnswersByState) {
    const KnownCase& c = GetParam();
    start();
    ASSERT_EQ(request(), std::nullopt);
    c.bringTo(*this);
    // Collections started by a finished recording end before the request.
    brv::test::runEventLoopUntil([&] {
        // The empty check comes first, so that a recording without a log upload, such as a paused
        // one, ends the wait at once and element 0 is read only when it exists.
        return daemon->logUploaders().empty() || daemon->logUploaders()[0]->state().name() != "collectingLogs";
    });
    // Kept to show below that the daemon goes on with the same uploader object instead of making a
    // new one.
    const auto before = uploader();
    // The recording's own initiations: a finished recording's log upload
    // shares its session and may initiate at any moment after its collection.
    const auto fileInitiates = [&] {
        // A path that starts with "log-", such as log-<guid>.zip, belongs to the log upload and is
        // left out; rfind with position 0 tests for exactly that start.
        std::vector<std::size_t> found;
        for (std::size_t index : callsFor(CallKind::initiateUpload))
            if (services->call(index).filePath.rfind("log-", 0) != 0) found.push_back(index);
        return found;
    };
    const std::size_t initiatesBefore = fileInitiates().size();

    // Another host, another token, other files: only the token may be taken.
    UploadRequest again;
    // The guid stays at its default, kGuid, so this is a second request for the same recording
    // with other details.
    again.hostname = "elsewhere.example.com";
    again.authToken = "token-two";
    again.streamFilePaths = std::vector<std::string>{files[0]};
    // Success is the answer in every state, also when the request is ignored; the log line and the
    // state tell the cases apart.
    ASSERT_EQ(request(again), std::nullopt);

    EXPECT_TRUE(log.contains(c.line + kGuid)) << log.all();
    ASSERT_EQ(daemon->recordingUploaders().size(), 1u);
    EXPECT_EQ(uploader(), before);
    EXPECT_EQ(recordingState(), c.stateAfter);
    // The host and the file list stay as the first request gave them: still two files, although
    // the second request names one.
    EXPECT_EQ(uploader()->hostname(), kHost);
    EXPECT_EQ(uploader()->recording()->files.size(), 2u);
    // Keychain and cookie must change together. With only one of them replaced, the running
    // session and the stored token would disagree.
    EXPECT_EQ(storedToken(kGuid), c.takesNewToken ? "token-two" : kToken);
    EXPECT_EQ(cookieOf(uploader()), std::string(".ASPXAUTH=") + (c.takesNewToken ? "token-two" : kToken));
    const auto initiates = fileInitiates();
    if (c.uploadsAgain) {
        // An assertion rather than an expectation, because being greater than the old count also
        // guarantees that back() below has an element.
        ASSERT_GT(initiates.size(), initiatesBefore) << services->transcript();
        EXPECT_EQ(services->call(initiates.back()).hostname, kHost);
    } else {
        EXPECT_EQ(initiates.size(), initiatesBefore) << services->transcript();
    }
    // The new token must stay out of the log whether it was taken or not.
    EXPECT_FALSE(log.contains("token-two"));
}

// The row's name becomes the end of the test's name, for example AnswersByState/paused, so names
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(States, KnownRecordingTest, ::testing::ValuesIn(kKnownCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each row spoils one argument of a request that is otherwise acceptable. `outside` is the path of
// an existing file beside the recording folder, for the rows that need one.
struct RefusedCase {
    const char* name;
    void (*change)(UploadRequest&, const std::string& outside);
};

// The rows range from malformed identifiers and host names to files outside the folder. The token
// row with a line break matters because a token ends up in a header, where the break would begin a
// second header.
const RefusedCase kRefusedCases[] = {
    {"guid", [](UploadRequest& r, const std::string&) { r.guid = "../../etc"; }},
    {"sessionId", [](UploadRequest& r, const std::string&) { r.sessionId = "session-1"; }},
    {"deliveryId", [](UploadRequest& r, const std::string&) { r.deliveryId = ""; }},
    {"hostname", [](UploadRequest& r, const std::string&) { r.hostname = "evil.example.com/path?"; }},
    {"emptyToken", [](UploadRequest& r, const std::string&) { r.authToken = ""; }},
    {"tokenWithHeader", [](UploadRequest& r, const std::string&) { r.authToken = "a\r\nX-Evil: 1"; }},
    {"fileOutsideFolder",
     [](UploadRequest& r, const std::string& outside) { r.streamFilePaths = std::vector<std::string>{outside}; }},
    {"fileThroughParent",
     [](UploadRequest& r, const std::string& outside) {
         // Gives <folder>/../secret.txt. As text it starts with the folder and a slash, yet it
         // leads to the file beside the folder, so comparing the unresolved text is not enough.
         r.streamFilePaths =
             std::vector<std::string>{r.path + "/../" + std::filesystem::path(outside).filename().string()};
     }},
    {"siblingFolderWithSamePrefix",
     [](UploadRequest& r, const std::string&) {
         // Gives "<folder> copy/talk.mp4", which begins with the folder's name without being in
         // it. A prefix comparison has to stop at a path separator to refuse this.
         r.streamFilePaths = std::vector<std::string>{r.path + " copy/talk.mp4"};
     }},
    {"missingFolder", [](UploadRequest& r, const std::string&) { r.path += "/not-there"; }},
};

class RefusedRequestTest : public DaemonTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedRequestTest, AnswersInvalidArgsAndKeepsNothing) {
    // A file beside the recording folder, and a sibling folder whose name
    // begins with the recording folder's.
    const fs::path outside = recordingDir.parent_path() / "secret.txt";
    // The files named by the outside rows are really created, so the refusal cannot come from a
    // file that is merely missing.
    std::ofstream(outside) << "not part of the recording";
    fs::create_directories(recordingDir.string() + " copy");
    std::ofstream(recordingDir.string() + " copy/talk.mp4") << "x";

    start();
    UploadRequest r;
    // Filled in here, although empty would mean the same folder, because several rows build their
    // paths by appending to it.
    r.path = recordingDir.string();
    // A token found nowhere else in the fixture, so any trace of it in the log comes from this
    // request.
    r.authToken = "token-secret-77";
    GetParam().change(r, outside.string());
    const auto error = request(r);

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->name, LiftwellXPCErrorName::invalidArgs);
    EXPECT_FALSE(error->message.empty());
    EXPECT_TRUE(daemon->recordingUploaders().empty());
    // The refusal has to come before any side effect: no network call, no keychain item, no
    // uploader and no state marked for saving.
    EXPECT_EQ(services->callCount(), 0u);
    EXPECT_EQ(keychain.itemCount(), 0u);
    EXPECT_FALSE(daemon->persistenceCoordinator()->needsSave());
    // With nothing marked as changed, a flush writes nothing, so the state file does not even come
    // into being.
    daemon->flushState();
    EXPECT_FALSE(fs::exists(statePath()));
    EXPECT_FALSE(log.contains("token-secret-77")) << log.all();
    // Covers the row that replaces the token with one holding a line break, where the search above
    // would find nothing.
    EXPECT_FALSE(log.contains("X-Evil")) << log.all();
}

INSTANTIATE_TEST_SUITE_P(Arguments, RefusedRequestTest, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RequestTest, PauseOfAnUnknownGuidIsLoggedAndStillSaved) {
    start();
    // The outer optional tells whether the reply has come, the inner one whether it carries an
    // error. An outer value holding nullopt therefore means success.
    std::optional<std::optional<LiftwellXPCError>> reply;
    daemon->pauseUploadOfRecordingWithGuid(kOtherGuid, [&](auto error) { reply = error; });
    drainMainQueue();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, std::nullopt);
    EXPECT_TRUE(log.contains("Pausing recording with guid: " + kOtherGuid));
    // Unlike a refused upload request, this call marks the state for saving although no recording
    // changed, so the flush writes an empty array and the log upload state file as well.
    EXPECT_TRUE(daemon->persistenceCoordinator()->needsSave());
    daemon->flushState();
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(brv::test::readFile(statePath()))).array(),
              QJsonArray());
    EXPECT_TRUE(fs::exists(logStatePath()));
}

TEST_F(RequestTest, PauseStopsOnlyThatRecording) {
    // Each recording has its own guid and folder, so the states checked below can be told apart by
    // guid alone.
    UploadRequest other = otherRecordingRequest();
    start();
    ASSERT_EQ(request(), std::nullopt);
    ASSERT_EQ(request(other), std::nullopt);

    daemon->pauseUploadOfRecordingWithGuid(kGuid, [](auto) {});
    drainMainQueue();
    EXPECT_EQ(recordingState(kGuid), "paused");
    EXPECT_EQ(recordingState(kOtherGuid), "uploading");
}

TEST_F(RequestTest, DeleteCancelsTheUploadFreesItsSlotsAndRemovesItsToken) {
    // With a single slot, the second recording can only get going if the deletion really gives the
    // first one's slot back.
    defaults->setInteger("ConcurrentUploadLimit", 1);
    UploadRequest other = otherRecordingRequest();
    start();
    ASSERT_EQ(request(), std::nullopt);
    other.authToken = "token-other";
    ASSERT_EQ(request(other), std::nullopt);
    // One slot: the first recording's first file holds it, the rest wait.
    ASSERT_EQ(callsFor(CallKind::initiateUpload, kOtherGuid).size(), 0u) << services->transcript();
    // Holding on to the uploader keeps it alive after the daemon lets go of it, so its files and
    // its session can still be examined below.
    const auto deleted = uploader(kGuid);
    daemon->flushState();
    ASSERT_TRUE(fs::exists(archive / kGuid / "Upload.log"));

    std::optional<std::optional<LiftwellXPCError>> reply;
    daemon->deleteRecordingWithGuid(kGuid, [&](auto error) { reply = error; });
    drainMainQueue();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, std::nullopt);

    EXPECT_TRUE(log.contains("Deleting recording with guid: " + kGuid));
    EXPECT_EQ(uploader(kGuid), nullptr);
    // The count goes from 0 to 1: the freed slot passes to the other recording's only file.
    EXPECT_EQ(callsFor(CallKind::initiateUpload, kOtherGuid).size(), 1u) << services->transcript();
    EXPECT_FALSE(hasToken(kGuid));
    EXPECT_EQ(storedToken(kOtherGuid), "token-other");
    // Both files must end as cancelled, the one that held the slot and the one that was still
    // waiting for it.
    for (const auto& file : deleted->fileUploaders()) EXPECT_EQ(file->state().name(), "cancelled");
    // Its folder goes with its upload log; the other recording's stays.
    EXPECT_FALSE(fs::exists(archive / kGuid));
    EXPECT_TRUE(fs::exists(archive / kOtherGuid / "Upload.log"));

    // A late answer for the deleted recording starts nothing.
    const std::size_t before = services->callCount();
    // Answers whatever is still pending. Calls are numbered in the order they are made, so those
    // from `before` on are new, and none of them may belong to the deleted recording's session.
    finishUploads();
    EXPECT_EQ(recordingState(kOtherGuid), "uploaded");
    for (std::size_t i = before; i < services->callCount(); ++i)
        EXPECT_NE(services->call(i).session, deleted->uploadContext()->session) << services->transcript();

    // The deletion must reach the disk too, or the recording could come back when a later daemon
    // reads the state file.
    daemon->flushState();
    const std::string saved = brv::test::readFile(statePath());
    EXPECT_EQ(saved.find(kGuid), std::string::npos);
    EXPECT_NE(saved.find(kOtherGuid), std::string::npos);
}

TEST_F(RequestTest, ADaemonThatStopsMidUploadLeavesNoUploaderBehind) {
    // One slot: one file holds it and the other waits for it.
    defaults->setInteger("ConcurrentUploadLimit", 1);
    start();
    ASSERT_EQ(request(), std::nullopt);
    // Pointers to const void let one list watch uploaders of different types, and weak ones do so
    // without keeping them alive.
    std::vector<std::weak_ptr<const void>> watched;
    {
        // This strong pointer lives only inside the block. If it were still there at stop(), the
        // recording's uploader could not expire.
        const auto recording = uploader();
        ASSERT_TRUE(recording);
        ASSERT_EQ(callsFor(CallKind::initiateUpload).size(), 1u) << services->transcript();
        watched.emplace_back(recording);
        for (const auto& file : recording->fileUploaders()) watched.emplace_back(file);
    }
    // One recording uploader and its two file uploaders.
    ASSERT_EQ(watched.size(), 3u);

    stop();
    // Work still waiting in the main queue may hold an uploader, so the queue runs out before the
    // pointers are checked.
    drainMainQueue();
    for (std::size_t i = 0; i < watched.size(); ++i) EXPECT_TRUE(watched[i].expired()) << "uploader " << i;
}

TEST_F(RequestTest, StatusListsEveryRecordingInOrderAndAnswersNothingForAnUnknownGuid) {
    start();
    QVariantMap all;
    // The result is read right after the call with no draining of the queue, so the callback has
    // to run before checkStatus() returns.
    daemon->checkStatus([&](QVariantMap status) { all = status; });
    EXPECT_EQ(all, (QVariantMap{{"recordings", QVariantList()}}));

    // The first recording fails before the second is requested. It must still be listed, and in
    // first place, so the order follows the requests and not the states.
    ASSERT_EQ(request(), std::nullopt);
    failRecording();
    ASSERT_EQ(request(otherRecordingRequest()), std::nullopt);

    daemon->checkStatus([&](QVariantMap status) { all = status; });
    const QVariantList recordings = all.value("recordings").toList();
    ASSERT_EQ(recordings.size(), 2);
    EXPECT_EQ(recordings[0].toMap().value("guid").toString().toStdString(), kGuid);
    EXPECT_EQ(recordings[0].toMap().value("state").toString(), "failed");
    EXPECT_EQ(recordings[0].toMap().value("error").toString(), "Disk gone.");
    EXPECT_EQ(recordings[0].toMap().value("files").toList().size(), 2);
    EXPECT_EQ(recordings[1].toMap().value("guid").toString().toStdString(), kOtherGuid);
    EXPECT_EQ(recordings[1].toMap().value("state").toString(), "uploading");

    std::optional<QVariantMap> one = QVariantMap{{"x", "y"}};
    daemon->statusOfRecordingWithGuid(kOtherGuid, [&](auto entry) { one = entry; });
    ASSERT_TRUE(one.has_value());
    // Asking for one recording gives the same map as its entry in the full list.
    EXPECT_EQ(*one, recordings[1].toMap());
    // `one` still holds the previous entry here, so it can only become empty if the callback runs
    // and hands over nothing.
    daemon->statusOfRecordingWithGuid("11111111-2222-3333-4444-555555555555", [&](auto entry) { one = entry; });
    EXPECT_FALSE(one.has_value());
}

TEST_F(RequestTest, EachRecordingGetsASessionOfItsOwnBoundedBySettings) {
    // Both settings are in place before the daemon starts and before any session is made.
    defaults->setInteger("ConcurrentUploadLimit", 3);
    defaults->setDouble("UrlSessionTimeoutSecond", 120.0);
    start();
    ASSERT_EQ(request(), std::nullopt);
    ASSERT_EQ(request(otherRecordingRequest()), std::nullopt);

    const auto first = uploader(kGuid)->uploadContext()->session;
    const auto second = uploader(kOtherGuid)->uploadContext()->session;
    ASSERT_TRUE(first && second);
    // Separate sessions keep the recordings' cookies, and with them their tokens, apart.
    EXPECT_NE(first, second);
    for (const auto& session : {first, second}) {
        // The upload limit of 3 also serves as the number of connections per host, and the one
        // timeout of 120 seconds bounds both a single request and the whole transfer.
        EXPECT_EQ(session->configuration().maximumConnectionsPerHost, 3);
        EXPECT_EQ(session->configuration().timeoutIntervalForRequest, 120.0);
        EXPECT_EQ(session->configuration().timeoutIntervalForResource, 120.0);
    }
    // The real factory, without the test's hook.
    const auto made = Liftwell::createURLSession(clock);
    // The factory is given only the clock, yet shows the same 3 and 120, so the settings reach it
    // without being passed in.
    EXPECT_EQ(made->configuration().maximumConnectionsPerHost, 3);
    EXPECT_EQ(made->configuration().timeoutIntervalForResource, 120.0);
}

TEST_F(RequestTest, UploadLogKeepsTheLinesOfAnEarlierRun) {
    // The folder and its log exist before the daemon starts, as after an earlier run.
    fs::create_directories(archive / kGuid);
    std::ofstream(archive / kGuid / "Upload.log") << "a line from the last run\n";
    start();
    ASSERT_EQ(request(), std::nullopt);
    const std::string text = brv::test::readFile(archive / kGuid / "Upload.log");
    // The old line must still be at position 0, so the log is opened for appending; truncating it
    // would lose the line. The new lines follow after it.
    EXPECT_EQ(text.rfind("a line from the last run\n", 0), 0u) << text;
    EXPECT_NE(text.find("Uploading recording: "), std::string::npos) << text;
}

}  // namespace
}  // namespace brivarod::test
