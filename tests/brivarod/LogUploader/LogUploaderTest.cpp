// The log uploader: its state machine, the collection it runs (the real
// script, or a stand-in where the test needs a given outcome), the upload of
// the archive through a scripted network, and its saved form.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <QJsonDocument>

#include "brivarod/Config.h"
#include "brivarod/Extensions/DateAdditions.h"
#include "brivarod/LogCollection.h"
#include "brivarod/LogUploader.h"
#include "brivarod/Networking/UrlSession.h"
#include "brivarod/TokenStore.h"
#include "keychain/MemoryKeychain.h"
#include "settings/UserDefaults.h"
#include "tests/brivarod/LogUploader/LogTestText.h"
#include "tests/brivarod/support/CollectionGate.h"
#include "tests/brivarod/support/CompactJson.h"
#include "tests/brivarod/support/DrainMainQueue.h"
#include "tests/brivarod/support/TestUploadContext.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TextShape.h"

namespace brivarod {
namespace {

namespace fs = std::filesystem;
using test::CallKind;
using test::drainMainQueue;
using Kind = LogUploader::State::Kind;
using EventKind = LogUploader::Event::Kind;

using brivarod::test::kGuid;
constexpr const char* kDelivery = "0B7C2A1E-8F4D-4C1E-9A2B-3C4D5E6F7A8B";
constexpr const char* kHost = "brivaro.example.com";
constexpr const char* kToken = "tok-123";
// The query part stands for the secret. Tests look for a "?" in saved or archived text to find out
// whether any of it got through.
constexpr const char* kSignedUrl = "https://store.example.com/bucket/log?X-Amz-Signature=s3cr3t";

QJsonObject parseObject(const std::string& text) {
    // Text that is not valid JSON gives an empty object without any complaint, so a typing error
    // in a test's literal shows up only later, as a failed decode or comparison.
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

using brivarod::test::compact;

using brivarod::test::lines;

// The recording uploaders' state as the daemon hands it over, secrets included.
QJsonArray daemonState() {
    return QJsonArray{parseObject(std::string(R"({"authToken": "recording-token", "fileUploaders": [{"state":
        {"name": "uploadingDirect", "fileIdentifier": "F-9", "signedUrl": ")") +
                                  kSignedUrl + R"("}}]})")};
}

// Fixture for the uploader tests. A test makes a new uploader or restores one in a chosen state,
// sends it events, and drains the main queue so that they are handled. Collections run a real
// shell in the temporary archive directory; network calls wait in the fake services until the test
// answers them; every reported end lands in completions.
class LogUploaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        archive = dir.path() / "archive";
        // The space in the folder's name is there on purpose: it would split the path in two if it
        // were passed to the script unquoted.
        recordingDir = dir.path() / "My Recordings" / "lecture 1";
        fs::create_directories(archive);
        fs::create_directories(recordingDir);
        defaults = std::make_unique<brv::UserDefaults>((dir.path() / "brivarod.ini").string());
        defaults->setString("ArchiveDirectory", archive.string());
        Config::setUserDefaults(defaults.get());
        test::TestUploadContextOptions options;
        // A low limit lets a test use up all retries in a few rounds.
        options.maximumFailures = 3;
        ctx = std::make_unique<test::TestUploadContext>(options);

        recording = std::make_shared<Recording>();
        recording->guid = kGuid;
        recording->sessionId = "11111111-2222-3333-4444-555555555555";
        recording->deliveryId = kDelivery;
        recording->path = recordingDir.string();
        recording->startDate = dateFromIso8601("2024-05-01T09:00:00Z");
        recording->endDate = dateFromIso8601("2024-05-01T10:00:00Z");

        // The log uploader asks this source for the state it puts into the archive. It is global,
        // like the script override and the defaults, so TearDown has to clear it.
        setRecordingStateSource(daemonState);
    }

    void TearDown() override {
        // No event of this test may run against the next one's context.
        test::drainMainQueue();
        // These settings outlive the fixture. Config in particular must let go of the defaults
        // here, because the object it points to is destroyed with the fixture's members right
        // after.
        setCollectLogsScriptForTesting(std::nullopt);
        setRecordingStateSource({});
        Config::setUserDefaults(nullptr);
    }

    void handleCompletions(const std::shared_ptr<LogUploader>& uploader) {
        uploader->setCompletionHandler(
            [this](const std::shared_ptr<LogUploader>&, const std::optional<UploadError>& error) {
                // An entry without a value is a success. The handler writes to the fixture, so its
                // events must have run before the fixture is gone, which the drain in TearDown
                // sees to.
                completions.push_back(error);
            });
    }

    std::shared_ptr<LogUploader> makeUploader() {
        auto uploader = LogUploader::make(recording, kHost, kToken, ctx->context(), &tokens);
        handleCompletions(uploader);
        return uploader;
    }

    // A log uploader as the daemon reads it back from its state file, with
    // the archive it had already made.
    std::shared_ptr<LogUploader> restore(const std::string& stateJson,
                                         const std::string& fileStateJson = R"({"name": "initial"})") {
        // This uploader serves as a template: it supplies a complete saved form, a uuid, and a
        // token stored under that uuid. It gets no upload context; only the decoded one is
        // connected to the fake network.
        auto fresh = LogUploader::make(recording, kHost, kToken, std::nullopt, &tokens);
        QJsonObject object = fresh->encode();
        // Both states are replaced, since the log uploader and the file uploader inside it are
        // saved separately and a row may need a combination of the two. toObject returns a copy,
        // so the changed file object has to be put back.
        object["state"] = parseObject(stateJson);
        QJsonObject file = object["fileUploader"].toObject();
        file["state"] = parseObject(fileStateJson);
        object["fileUploader"] = file;
        // The temporary stream closes at the end of the statement, so the archive is on disk
        // before decoding. The decoded uploader has the same uuid and therefore looks for the same
        // path.
        std::ofstream(fresh->fileUploader()->file()->path) << "zip bytes";

        std::string error;
        auto uploader = LogUploader::decode(object, &tokens, &error);
        EXPECT_TRUE(uploader) << error;
        if (!uploader) return nullptr;
        // decode takes no context, so it is set afterwards, before a test sends the first event.
        uploader->setUploadContext(ctx->context());
        handleCompletions(uploader);
        return uploader;
    }

    test::FakeNetworkServices& net() { return *ctx->services; }

    // Answers the file uploader's calls with success until none is left.
    void finishFileUpload() {
        // An answer usually leads to the next call, so the list of pending calls is fetched anew
        // each round. The limit of 20 ends a chain that would otherwise go on for ever, and the
        // caller's check of the state then fails.
        for (int round = 0; round < 20; ++round) {
            const auto pending = net().pending();
            if (pending.empty()) return;
            for (std::size_t index : pending) {
                switch (net().call(index).kind) {
                case CallKind::initiateUpload:
                    // The method chosen here decides the rest of the way: a direct upload,
                    // followed by the calls that complete and update it.
                    net().succeed<UploadMethod>(index, DirectUpload{"F-1", kSignedUrl});
                    drainMainQueue();
                    break;
                case CallKind::uploadDirect:
                case CallKind::completeUpload:
                case CallKind::updateUpload:
                    net().succeed<Nothing>(index, Nothing{});
                    drainMainQueue();
                    break;
                // FAIL returns from this function only, which is why the helper returns void; the
                // calling test carries on with its own checks.
                default: FAIL() << "unexpected call " << net().transcript();
                }
            }
        }
    }

    // The states entered, in the order they were logged. Ten is the length of " to state ", so a
    // line ending in "to state uploading" yields "uploading". Clearing the log also clears this
    // history.
    std::vector<std::string> transitions() const {
        std::vector<std::string> targets;
        for (const std::string& line : ctx->log.containing("[Log Uploader, guid: ")) {
            const auto at = line.find(" to state ");
            if (line.find("Transitioning from state") != std::string::npos && at != std::string::npos)
                targets.push_back(line.substr(at + 10));
        }
        return targets;
    }

    bool waitWhileCollecting(const std::shared_ptr<LogUploader>& uploader) {
        // The script is a separate process, so its end arrives through the event loop, and
        // draining the main queue alone would not be enough. False means the loop gave up while
        // the collection was still going on.
        const bool ended = brv::test::runEventLoopUntil([&] { return uploader->state().kind != Kind::collectingLogs; });
        // The end of the collection posts the file's upload; the loop may
        // stop before that turn comes.
        drainMainQueue();
        return ended;
    }

    fs::path zipOf(const std::shared_ptr<LogUploader>& uploader) const {
        // The local name carries the uploader's uuid, so two collections for one recording do not
        // overwrite each other. The name sent to the server carries the recording's guid instead.
        return archive / ("log-" + uploader->uuid() + ".zip");
    }

    // Declared first, since the gate is built from its path, and so destroyed last, after
    // everything that keeps files in it.
    brv::test::TempDir dir{"brv-log-uploader"};
    // For the tests that look at or act on an uploader while its collection runs.
    test::CollectionGate gate{dir.path()};
    fs::path archive;
    fs::path recordingDir;
    std::unique_ptr<brv::UserDefaults> defaults;
    std::unique_ptr<test::TestUploadContext> ctx;
    std::shared_ptr<Recording> recording;
    brv::keychain::MemoryKeychain keychain;
    // Built on the keychain above, so the two must stay in this order. A second store on the same
    // keychain can play the daemon after a restart.
    TokenStore tokens{keychain};
    std::vector<std::optional<UploadError>> completions;
};

// ---------------------------------------------------------------------------
// The whole way, with the real script

class LogUploaderFlowTest : public LogUploaderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LogUploaderFlowTest, CollectsUploadsAndCleansUp) {
    const bool removeArchive = GetParam();
    defaults->setBool("RemoveLogArchiveAfterUpload", removeArchive);
    std::ofstream(recordingDir / "Brivaro.log") << "application log\n";

    // The gate holds the real script back until letOneThrough, which leaves time to look at the
    // collecting state. Without it a fast script could be over before the check.
    setCollectLogsScriptForTesting(gate.script(std::string(embeddedCollectLogsScript())));

    auto uploader = makeUploader();
    // Takes any request left from making the uploader, so the one found after upload() belongs to
    // the change of state.
    ctx->takeSaveRequest();
    uploader->upload();
    drainMainQueue();
    EXPECT_EQ(uploader->state().kind, Kind::collectingLogs);
    EXPECT_TRUE(ctx->takeSaveRequest());
    gate.letOneThrough();
    ASSERT_TRUE(waitWhileCollecting(uploader));
    ASSERT_EQ(uploader->state().kind, Kind::uploading) << ctx->log.all();

    // The archive is made, flat, with the redacted state inside.
    const fs::path zip = zipOf(uploader);
    ASSERT_TRUE(fs::exists(zip)) << ctx->log.all();
    // Like the daemon's state, for the user alone.
    EXPECT_EQ(fs::status(zip).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // unzip -p writes the named member to standard output. The name is given without a folder,
    // which matches only if the archive was packed flat.
    const ScriptOutcome state =
        runScript({"/usr/bin/unzip", "-p", zip.string(), "brivarod-state.json"}, archive.string(), "");
    ASSERT_EQ(state.status, 0) << state.standardError;
    // The identifier comes from daemonState, so finding it proves that the state was really
    // copied; the two checks below would also pass on an empty file.
    EXPECT_NE(state.standardOutput.find("\"F-9\""), std::string::npos) << state.standardOutput;
    EXPECT_EQ(state.standardOutput.find('?'), std::string::npos) << state.standardOutput;
    EXPECT_EQ(state.standardOutput.find("authToken"), std::string::npos) << state.standardOutput;
    const ScriptOutcome app = runScript({"/usr/bin/unzip", "-p", zip.string(), "Brivaro.log"}, archive.string(), "");
    EXPECT_EQ(app.standardOutput, "application log\n");

    // Both streams of the script went to the recording's log.
    EXPECT_TRUE(ctx->log.contains("****** Begin collect_logs.sh execution log ******"));
    EXPECT_TRUE(ctx->log.contains("****** End collect_logs.sh output ******"));
    EXPECT_TRUE(ctx->log.contains("Successfully collected logs: " + zip.string()));

    // The server stores it under the recording's guid, at low priority.
    ASSERT_EQ(net().countOf(CallKind::initiateUpload), 1u) << net().transcript();
    const test::FakeCall initiate = net().call(net().last(CallKind::initiateUpload));
    // Different from the name on disk, which has the uploader's uuid in it.
    EXPECT_EQ(initiate.filePath, std::string("log-") + kGuid + ".zip");
    EXPECT_EQ(initiate.deliveryId, kDelivery);
    EXPECT_EQ(initiate.hostname, kHost);
    EXPECT_FLOAT_EQ(initiate.priority, 0.25f);

    finishFileUpload();
    EXPECT_EQ(uploader->state().kind, Kind::uploaded) << net().transcript() << ctx->log.all();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_FALSE(completions[0]);
    // No state may be entered twice or skipped on the way.
    EXPECT_EQ(transitions(), (std::vector<std::string>{"collectingLogs", "uploading", "uploaded"}));
    // Runs once with the setting on and once with it off: the archive and the line about its
    // removal must agree with the setting both times.
    EXPECT_EQ(fs::exists(zip), !removeArchive);
    EXPECT_EQ(ctx->log.contains("Removed log archive at: " + zip.string()), removeArchive);
    EXPECT_TRUE(ctx->log.contains(std::string("Uploaded logs: ") + kGuid));
}

INSTANTIATE_TEST_SUITE_P(ArchiveRemoval, LogUploaderFlowTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "removed" : "kept"; });

// ---------------------------------------------------------------------------
// The collection's outcomes

TEST_F(LogUploaderTest, AFailingScriptFailsTheUploadWithItsExitCode) {
    setCollectLogsScriptForTesting("exit 254\n");
    auto uploader = makeUploader();
    uploader->upload();
    drainMainQueue();
    ASSERT_TRUE(waitWhileCollecting(uploader));

    const std::string text = "Unknown exit code 254 from run collect logs script.";
    // The state keeps the message and not the error object, which is what allows it to be saved
    // and shown after a restart.
    EXPECT_EQ(uploader->state(), (LogUploader::State{Kind::failed, text}));
    ASSERT_EQ(completions.size(), 1u);
    ASSERT_TRUE(completions[0]);
    EXPECT_EQ(localizedDescription(*completions[0]), text);
    // A failed collection must end before the file uploader starts, so the server hears nothing of
    // it.
    EXPECT_EQ(net().callCount(), 0u);
}

TEST_F(LogUploaderTest, AScriptThatEndsWellWithoutAnArchiveFailsTheCollection) {
    // What the script does when zip fails: it says so and ends with status 0.
    setCollectLogsScriptForTesting("printf '%s\\n' 'Zipping logs failed with code: 15'\nexit 0\n");
    auto uploader = makeUploader();
    uploader->upload();
    drainMainQueue();
    ASSERT_TRUE(waitWhileCollecting(uploader));
    drainMainQueue();

    const std::string text = "The log collection wrote no archive at: " + zipOf(uploader).string();
    // Exit status 0 alone is not taken as success: the archive has to exist at the path the
    // uploader expects. Otherwise the failure would surface later, as a file error in the middle
    // of an upload.
    EXPECT_EQ(uploader->state(), (LogUploader::State{Kind::failed, text})) << ctx->log.all();
    ASSERT_EQ(completions.size(), 1u);
    ASSERT_TRUE(completions[0]);
    EXPECT_EQ(localizedDescription(*completions[0]), text);
    EXPECT_EQ(net().callCount(), 0u) << net().transcript();
}

// Network trouble, which a recording's upload retries without end, counts
// towards the log upload's maximum (3 here) like every other failure; the
// archive of an upload that gives up goes with it.
TEST_F(LogUploaderTest, EveryKindOfFailureCountsTowardsTheMaximumAndAGivenUpArchiveIsRemoved) {
    struct Case {
        const char* name;
        UploadError error;
    };
    // One error from each source: no connection, an answer with an error status, and a local file
    // that cannot be read.
    const Case cases[] = {
        {"network", NetworkClientError::network(brv::Error("d", 7))},
        {"server 503", NetworkClientError::unsuccessfulStatus(503, "busy")},
        {"file", brv::Error("NSPOSIXErrorDomain", 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share the fixture, so the ends reported by the previous one are dropped before
        // the next begins.
        completions.clear();
        auto uploader = restore(R"({"name": "uploading"})");
        ASSERT_TRUE(uploader);
        const fs::path zip = zipOf(uploader);
        ASSERT_TRUE(fs::exists(zip));
        uploader->upload();
        drainMainQueue();
        // With a maximum of 3, the first try and three retries may fail: failures 1 to 3 each lead
        // to another call, and the fourth ends the upload. The check for exactly one pending call
        // in each round catches both a missing retry and a doubled one.
        for (int failure = 1; failure <= 4; ++failure) {
            const auto pending = net().pending();
            ASSERT_EQ(pending.size(), 1u) << "failure " << failure << "\n" << net().transcript() << ctx->log.all();
            net().fail(pending[0], c.error);
            drainMainQueue();
            // Moves the fake clock past the delay before the next try, so no real time is spent
            // waiting. After the last failure it also shows that no retry was left scheduled.
            ctx->timers.advance(30.0);
            drainMainQueue();
        }
        EXPECT_EQ(uploader->state().kind, Kind::failed) << ctx->log.all();
        EXPECT_TRUE(net().pending().empty()) << net().transcript();
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_TRUE(completions[0]);
        EXPECT_FALSE(fs::exists(zip));
    }
}

TEST_F(LogUploaderTest, AProgramWithoutItsScriptFailsAtOnce) {
    setCollectLogsScriptForTesting("");
    auto uploader = makeUploader();
    uploader->upload();
    // Draining is enough here. No process is started, so there is no outcome to wait for in the
    // event loop.
    drainMainQueue();

    const std::string text = "Could not find collect_logs.sh in mach-o segment: __TEXT, section: collect_logs.sh";
    EXPECT_EQ(uploader->state(), (LogUploader::State{Kind::failed, text}));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(localizedDescription(*completions.at(0)), text);
}

TEST_F(LogUploaderTest, TheScriptGetsItsArgumentsAndTheRedactedStateBeforeItStarts) {
    const char* savedZone = std::getenv("TZ");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv.
    const std::optional<std::string> zone = savedZone ? std::optional<std::string>(savedZone) : std::nullopt;
    setenv("TZ", "EET-2EEST,M3.5.0/3,M10.5.0/4", 1);
    tzset();
    // The script runs in the archive directory, so its relative file names end up there. It writes
    // one argument per line, then copies the state file found under $4, the archive directory, and
    // $1, the guid. The copy succeeds only if the state was written before the launch.
    setCollectLogsScriptForTesting(
        "printf '%s\\n' \"$@\" > arguments.txt\n"
        "cp \"$4/$1/brivarod-state.json\" state-at-start.json\n");

    auto uploader = makeUploader();
    uploader->upload();
    drainMainQueue();
    ASSERT_TRUE(waitWhileCollecting(uploader));
    if (zone)
        setenv("TZ", zone->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    // 09:00 UTC is 12:00 in this zone and 10:00 UTC is 13:00; with an hour added on each side the
    // window becomes 11:00 to 14:00. The folder with a space in it must still arrive as one line.
    EXPECT_EQ(lines(brv::test::readFile(archive / "arguments.txt")),
              (std::vector<std::string>{kGuid, uploader->uuid(), recordingDir.string(), archive.string(),
                                        "2024-05-01 11:00:00+0300", "2024-05-01 14:00:00+0300"}));
    const std::string state = brv::test::readFile(archive / "state-at-start.json");
    // An empty or missing copy would satisfy the checks for absent text below, so it is ruled out
    // first.
    ASSERT_FALSE(state.empty());
    EXPECT_NE(state.find("\"https://store.example.com/bucket/log\""), std::string::npos) << state;
    EXPECT_EQ(state.find('?'), std::string::npos) << state;
    EXPECT_EQ(state.find("authToken"), std::string::npos) << state;
}

TEST_F(LogUploaderTest, ARecordingWithoutAnEndDateGetsFourArguments) {
    // Changed before the uploader is made from this recording, so the uploader has no end date
    // from the start.
    recording->endDate.reset();
    drainMainQueue();
    setCollectLogsScriptForTesting("printf '%s\\n' \"$#\" > count.txt\n");
    auto uploader = makeUploader();
    uploader->upload();
    drainMainQueue();
    ASSERT_TRUE(waitWhileCollecting(uploader));
    EXPECT_EQ(brv::test::readFile(archive / "count.txt"), "4\n");
}

// ---------------------------------------------------------------------------
// The transition table, from restored states

struct Row {
    // Each row restores an uploader in the two saved states, sends one event and compares what
    // comes out: the state, a logged line, and the number of ends reported. The name also becomes
    // the test's name.
    const char* name;
    std::string state;      // the saved "state" object
    std::string fileState;  // the saved file uploader's "state" object
    EventKind event;
    LogUploader::State expected;
    std::string expectedLine;  // a line that must be logged ("" = none)
    std::size_t completions;
    std::string completionError;  // "" = none or no error
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// The message "m" returns in the expected states, which shows that an ignored event leaves the
// first failure's text alone.
const std::string kFailedState = R"({"name": "failed", "message": "m"})";
// The description of ContentStoreError::accessDenied(), the error that the test sends along with
// each error event. It must stay above kRows, which copies it while the file's globals are
// initialised in order.
const std::string kNetworkText = "Access Denied";

// Most rows pin down events that must change nothing. "Ignoring" marks an event that may well
// arrive in that state, and "Unhandled" one that does not belong there. A count of 0 matters as
// much as the state, since a second report would tell the daemon about an upload that has already
// ended.
const Row kRows[] = {
    {"uploadedThenUpload",
     R"({"name": "uploaded"})",
     R"({"name": "uploaded"})",
     EventKind::upload,
     {Kind::uploaded, ""},
     "Unhandled event 'upload' when in state 'uploaded'",
     0,
     ""},
    {"initialThenUploadedLogs",
     R"({"name": "initial"})",
     R"({"name": "initial"})",
     EventKind::uploadedLogs,
     {Kind::initial, ""},
     "Unhandled event 'uploadedLogs' when in state 'initial'",
     0,
     ""},
    {"collectingThenUploadedLogs",
     R"({"name": "collectingLogs"})",
     R"({"name": "initial"})",
     EventKind::uploadedLogs,
     {Kind::collectingLogs, ""},
     "Unhandled event 'uploadedLogs' when in state 'collectingLogs'",
     0,
     ""},
    {"uploadingThenUploadedLogs",
     R"({"name": "uploading"})",
     R"({"name": "uploaded"})",
     EventKind::uploadedLogs,
     {Kind::uploaded, ""},
     std::string("Uploaded logs: ") + kGuid,
     1,
     ""},
    {"uploadingThenPause",
     R"({"name": "uploading"})",
     R"({"name": "initial"})",
     EventKind::pause,
     {Kind::uploading, ""},
     "Unhandled event 'pause' when in state 'uploading'",
     0,
     ""},
    {"failedThenPause",
     kFailedState,
     R"({"name": "cancelled"})",
     EventKind::pause,
     {Kind::failed, "m"},
     "Ignoring event 'pause' when in state 'failed(message: m)'",
     0,
     ""},
    {"uploadedThenPause",
     R"({"name": "uploaded"})",
     R"({"name": "uploaded"})",
     EventKind::pause,
     {Kind::uploaded, ""},
     "Ignoring event 'pause' when in state 'uploaded'",
     0,
     ""},
    {"uploadingThenError",
     R"({"name": "uploading"})",
     R"({"name": "initial"})",
     EventKind::error,
     {Kind::failed, kNetworkText},
     "Error in state 'uploading', error: ",
     1,
     kNetworkText},
    {"failedThenError",
     kFailedState,
     R"({"name": "cancelled"})",
     EventKind::error,
     {Kind::failed, "m"},
     "Error while already in error state 'failed(message: m)'. Ignoring subsequent error: ",
     0,
     ""},
    // Reported once as uploaded: a late error must not report a contrary outcome.
    {"uploadedThenError",
     R"({"name": "uploaded"})",
     R"({"name": "uploaded"})",
     EventKind::error,
     {Kind::uploaded, ""},
     "Ignoring event 'error(",
     0,
     ""},
    {"failedThenReset",
     kFailedState,
     R"({"name": "cancelled"})",
     EventKind::reset,
     {Kind::initial, ""},
     "Handling event: reset",
     0,
     ""},
    // The file uploader finished before the daemon stopped; it will not report again.
    {"uploadingWithUploadedFileThenUpload",
     R"({"name": "uploading"})",
     R"({"name": "uploaded"})",
     EventKind::upload,
     {Kind::uploaded, ""},
     std::string("Uploaded logs: ") + kGuid,
     1,
     ""},
};

class LogUploaderTableTest : public LogUploaderTest, public ::testing::WithParamInterface<Row> {};

TEST_P(LogUploaderTableTest, ActsByTheRow) {
    const Row& row = GetParam();
    auto uploader = restore(row.state, row.fileState);
    ASSERT_TRUE(uploader);
    // Removes what restoring may have logged, so that a matching line can come only from the
    // event.
    ctx->log.clear();

    std::optional<UploadError> error;
    // The other events carry no error.
    if (row.event == EventKind::error) error = ContentStoreError::accessDenied();
    uploader->sendEvent(LogUploader::Event{row.event, error});
    drainMainQueue();

    EXPECT_EQ(uploader->state(), row.expected) << ctx->log.all();
    if (!row.expectedLine.empty()) {
        EXPECT_TRUE(ctx->log.contains(row.expectedLine)) << ctx->log.all();
    }
    // Stops the test on a wrong count, because the next check reads the first entry.
    ASSERT_EQ(completions.size(), row.completions);
    if (row.completions == 1) {
        // A success is reported without an error and counts as empty text here, so one comparison
        // covers both kinds of row.
        EXPECT_EQ(completions[0] ? localizedDescription(*completions[0]) : std::string(), row.completionError);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, LogUploaderTableTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogUploaderTest, EnteringFailedOrInitialStopsOrResetsTheFileUploader) {
    auto failing = restore(R"({"name": "uploading"})", R"({"name": "initial"})");
    // The file uploader has to stop together with its owner; left running, it would go on sending
    // an archive whose upload has already been reported as failed.
    failing->sendEvent(LogUploader::Event{EventKind::error, ContentStoreError::accessDenied()});
    drainMainQueue();
    EXPECT_EQ(failing->fileUploader()->state().kind, FileUploader::State::Kind::cancelled);

    auto resetting = restore(kFailedState, R"({"name": "cancelled"})");
    // A cancelled file uploader must return to its initial state as well, or the next upload would
    // have nothing that can start.
    resetting->sendEvent(LogUploader::Event{EventKind::reset, std::nullopt});
    drainMainQueue();
    EXPECT_EQ(resetting->fileUploader()->state().kind, FileUploader::State::Kind::initial);
}

TEST_F(LogUploaderTest, AFailedUploaderUploadsAgainWhenAsked) {
    auto uploader = restore(kFailedState, R"({"name": "cancelled"})");
    uploader->upload();
    drainMainQueue();
    EXPECT_EQ(uploader->state().kind, Kind::uploading);
    // The file uploader was restored as cancelled, so moving the outer state alone would not do:
    // the call to the server shows that the inner one was started again too.
    EXPECT_EQ(net().countOf(CallKind::initiateUpload), 1u) << net().transcript();
}

TEST_F(LogUploaderTest, ARestoredCollectingUploaderCollectsAgain) {
    // The daemon stopped while the script ran: what it left is not trusted.
    setCollectLogsScriptForTesting(gate.script("echo ran > collected-again.txt\n"));
    auto uploader = restore(R"({"name": "collectingLogs"})");
    // transitions() reads the log, so clearing it limits the list below to what this run does.
    ctx->log.clear();

    uploader->upload();
    drainMainQueue();
    EXPECT_EQ(uploader->state().kind, Kind::collectingLogs);
    // A second request while the run goes on changes nothing.
    uploader->upload();
    drainMainQueue();
    EXPECT_TRUE(ctx->log.contains("Ignoring event 'upload' when in state 'collectingLogs'")) << ctx->log.all();
    gate.letOneThrough();
    ASSERT_TRUE(waitWhileCollecting(uploader));

    // The restored archive was already on disk, so its presence proves nothing. This file can come
    // only from a new run of the script.
    EXPECT_TRUE(fs::exists(archive / "collected-again.txt"));
    EXPECT_EQ(uploader->state().kind, Kind::uploading);
    // A second collection would show up here as another "collectingLogs", and below as a second
    // call to the server.
    EXPECT_EQ(transitions(), (std::vector<std::string>{"collectingLogs", "uploading"}));
    EXPECT_EQ(net().countOf(CallKind::initiateUpload), 1u);
}

TEST_F(LogUploaderTest, AResetDuringCollectionDropsThatRunsOutcome) {
    // The script would end with a failure, so an outcome that was wrongly let through would be
    // visible both as a failed state and as a reported end.
    setCollectLogsScriptForTesting(gate.script("exit 254\n"));
    auto uploader = makeUploader();
    uploader->upload();
    drainMainQueue();
    uploader->sendEvent(LogUploader::Event{EventKind::reset, std::nullopt});
    drainMainQueue();
    ASSERT_EQ(uploader->state().kind, Kind::initial);

    // Let the script end and its outcome reach the main queue.
    gate.letOneThrough();
    // The script's output is logged even though its outcome no longer counts, which gives the test
    // a sign that the run is over. The extra round of events afterwards lets the outcome itself
    // arrive; checking sooner would prove nothing.
    brv::test::runEventLoopUntil([&] { return ctx->log.contains("****** End collect_logs.sh output ******"); });
    brv::test::processEvents();
    EXPECT_EQ(uploader->state().kind, Kind::initial);
    EXPECT_TRUE(completions.empty());
}

// ---------------------------------------------------------------------------
// Identity, token and saved form

TEST_F(LogUploaderTest, ANewUploaderNamesItsArchiveAfterItselfAndKeepsItsTokenInTheKeychain) {
    auto first = makeUploader();
    auto second = makeUploader();

    // The uuid is the uploader's own and not the recording's: two uploaders for one recording must
    // differ in it, as both the archive's name and the token's key are built on it.
    EXPECT_TRUE(brv::test::hasShape(first->uuid(), "HHHHHHHH-HHHH-HHHH-HHHH-HHHHHHHHHHHH")) << first->uuid();
    EXPECT_NE(first->uuid(), second->uuid());
    for (const auto& uploader : {first, second}) {
        const auto& file = *uploader->fileUploader()->file();
        EXPECT_EQ(file.path, zipOf(uploader).string());
        EXPECT_EQ(file.pathRelativeToRecording, std::string("log-") + kGuid + ".zip");
        EXPECT_EQ(uploader->fileUploader()->deliveryId(), kDelivery);
        EXPECT_FLOAT_EQ(uploader->fileUploader()->priority(), 0.25f);
        EXPECT_EQ(tokens.token(uploader->uuid()), std::optional<std::string>(kToken));
        const QJsonObject saved = uploader->encode();
        // The key stays in the saved form with an empty value. The check after it searches the
        // whole text, so the token may not turn up in any nested object either.
        EXPECT_EQ(saved.value("authToken"), QJsonValue(QString()));
        EXPECT_EQ(compact(saved).find(kToken), std::string::npos);
    }
}

TEST_F(LogUploaderTest, PutsTheSignInCookieIntoTheSession) {
    auto session = UrlSession::make({}, ctx->timers);
    UploadContext context = ctx->context();
    // The session has to be in the context before make is called, as the cookie is expected right
    // afterwards, without an event or a drain in between. The host includes a port, and the cookie
    // must still be found for an address on that host.
    context.session = session;
    auto uploader = LogUploader::make(recording, "127.0.0.1:8443", kToken, context, &tokens);

    EXPECT_EQ(session->configuration().cookieStorage->cookieHeaderFor("https://127.0.0.1:8443/Brivaro/api"),
              std::optional<std::string>(std::string(".ASPXAUTH=") + kToken));
}

// Keys stand in alphabetical order because QJsonObject keeps them sorted. Renaming a key or
// changing how a date is written breaks this text, and with it the reading of state files that
// already exist. The archive's path carries the uuid, the name for the server the guid.
const std::string kGolden =
    R"({"authToken":"","fileUploader":{"deliveryId":"D-1","file":{"parts":[],"path":"/archive/log-0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0.zip",)"
    R"("pathRelativeToRecording":"log-6F9619FF-8B86-D011-B42D-00CF4FC964FF.zip"},"hostname":"brivaro.example.com",)"
    R"("partUploaders":[],"state":{"name":"initial"}},"hostname":"brivaro.example.com","recording":{"deliveryId":"D-1",)"
    R"("endDate":"2024-05-01T10:00:00Z","files":[],"guid":"6F9619FF-8B86-D011-B42D-00CF4FC964FF","path":"/rec",)"
    R"("sessionId":"S-1","startDate":"2024-05-01T09:00:00Z"},"state":{"message":"Unknown exit code 254 from run )"
    R"(collect logs script.","name":"failed"},"uuid":"0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0"})";

TEST_F(LogUploaderTest, SavedFormRoundTripsByteForByte) {
    std::string error;
    auto uploader = LogUploader::decode(parseObject(kGolden), &tokens, &error);
    ASSERT_TRUE(uploader) << error;
    EXPECT_EQ(uploader->state(),
              (LogUploader::State{Kind::failed, "Unknown exit code 254 from run collect logs script."}));
    EXPECT_EQ(uploader->uuid(), "0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0");
    // Decoding and encoding again must neither lose nor add a field; comparing text instead of
    // objects also covers how values are written.
    EXPECT_EQ(compact(uploader->encode()), kGolden);
}

TEST_F(LogUploaderTest, ATokenFromAnOlderSavedFormMovesIntoTheKeychain) {
    QJsonObject object = parseObject(kGolden);
    // Older files held the token itself under this key. Decoding has to use it, store it under the
    // uuid, and leave it out of the next save, which then equals the golden text again.
    object["authToken"] = "legacy-token";
    std::string error;
    auto uploader = LogUploader::decode(object, &tokens, &error);
    ASSERT_TRUE(uploader) << error;
    EXPECT_EQ(uploader->authToken(), "legacy-token");
    EXPECT_EQ(tokens.token("0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0"), std::optional<std::string>("legacy-token"));
    EXPECT_EQ(compact(uploader->encode()), kGolden);

    // Without the key the token comes from the keychain, read before decoding.
    brivarod::TokenStore afterRestart(keychain);
    afterRestart.readTokens({"0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0"}, nullptr);
    // Gives the read its turn on the main queue; decode below finds the token only if the store
    // has it by then.
    drainMainQueue();
    auto again = LogUploader::decode(parseObject(kGolden), &afterRestart, &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->authToken(), "legacy-token");
}

TEST_F(LogUploaderTest, RefusesUnknownStatesAndUuidsThatAreNoFileName) {
    QJsonObject waiting = parseObject(kGolden);
    waiting["state"] = parseObject(R"({"name": "waiting"})");
    std::string error;
    EXPECT_FALSE(LogUploader::decode(waiting, &tokens, &error));
    // The message names the unknown case, so a state file written by another release can be
    // diagnosed from the log.
    EXPECT_EQ(error, "Invalid case 'waiting' for type LogUploader.State");

    QJsonObject escaping = parseObject(kGolden);
    // The uuid is built into the archive's file name, so path separators in it could lead out of
    // the archive directory, where the uploader writes and later removes a file.
    escaping["uuid"] = "../../etc";
    EXPECT_FALSE(LogUploader::decode(escaping, &tokens, &error));

    QJsonObject noHost = parseObject(kGolden);
    // The host has no default: without it the uploader would not know which server to talk to, so
    // decoding fails instead of leaving it empty.
    noHost.remove("hostname");
    EXPECT_FALSE(LogUploader::decode(noHost, &tokens, &error));
}

}  // namespace
}  // namespace brivarod
