// The road of one recording, end to end: the road runs in this process with
// synthetic devices and the application's own code from sign-in to the last
// status poll; devserver with its store serves the recorder service and the
// upload API; the real brivarod program uploads. What reaches the server is
// read back from devserver's request log, its finalized manifests and the store.

#include <gtest/gtest.h>

#include <QJsonObject>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "devserver/Services.h"
#include "devserver/soap/RecorderSoapService.h"
#include "recorder/Library/RecordingManifest.h"
#include "recorder/Recording/BRVRDefaults.h"
#include "settings/UserDefaults.h"
#include "tests/integration/brivarod/support/BrivarodHarness.h"
#include "tests/integration/liftwell/LiftwellProcess.h"
#include "tests/integration/liftwell/LiftwellTestSupport.h"
#include "tests/recorder/Recording/hub/RawSampleFile.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestFiles.h"
#include "tests/tools/road/Road.h"

namespace road::test {
namespace {

namespace fs = std::filesystem;
using brivarod::integration::BrivarodHarness;
using brivarod::integration::lowerCase;
using namespace std::chrono_literals;

constexpr const char* kFolderId = "7e52c243-b593-414e-800a-aa086a42194b";

// One folder to record into, the password cipher of the settings' registered
// defaults, and a heartbeat every 2 s; `soap` adds members to the recorder
// service's settings.
std::string siteFixture(const std::string& soap = "") {
    return std::string(R"("folders": [{"id": ")") + kFolderId +
           R"(", "name": "Physics 101", "parentId": ""}], "sessions": [],
"soap": {"passwordKeyHex": "b231368ca74b197b", "passwordIvHex": "72553029ec867855",
         "heartbeatIntervalSecs": 2)" +
           soap + "}";
}

class RoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The engine reads its settings from a file of the test's own.
        engineDefaults_ = std::make_unique<brv::UserDefaults>((dir_.path() / "engine.ini").string());
        BRVRDefaults::setSharedUserDefaults(engineDefaults_.get());
        BRVRDefaults::recreateSharedInstance();
    }
    void TearDown() override {
        BRVRDefaults::setSharedUserDefaults(nullptr);
        BRVRDefaults::recreateSharedInstance();
    }

    void startServer(BrivarodHarness::Options options = {}) {
        options.site.services = {devserver::makeRecorderSoapService};
        options.site.fixtureMembers = siteFixture();
        bool fatal = false;
        if (auto why = harness_.setUp(std::move(options), &fatal)) {
            if (fatal) FAIL() << *why;
            GTEST_SKIP() << *why;
        }
    }

    RoadOptions roadOptions() {
        RoadOptions options;
        options.server = harness_.server().hostname();
        options.password = "correct horse battery";
        options.caBundlePath = harness_.server().caPath();
        options.folderId = kFolderId;
        options.dataFolder = (dir_.path() / "data").string();
        options.recordSeconds = 6.0;
        options.pauseAt = 2.0;
        options.pauseSeconds = 1.5;
        options.daemonPath = BRIVAROD_PATH;
        options.permissionsScriptPath = PERMS_SCRIPT_PATH;
        options.uploadLimit = std::chrono::seconds(40);
        return options;
    }

    RoadResult run(const RoadOptions& options) {
        return runRoad(options, brv::Clock::system(), [this](const std::string& line) {
            if (line.rfind("folder ", 0) == 0) {
                const fs::path folder = line.substr(7);
                manifestPath_ = folder / (folder.filename().string() + ".xml");
            }
            if (line.rfind("file ", 0) != 0 || progress_.empty() || progress_.back() != line) progress_.push_back(line);
            if (line.rfind("file ", 0) == 0) {
                std::istringstream fields(line.substr(5));
                std::string path;
                uint64_t bytes = 0, total = 0;
                fields >> path >> bytes >> total;
                uploadBytes_[path] = {bytes, total};
                if (onUploadProgress) onUploadProgress(uploadedFraction());
            }
        });
    }

    const devserver::soap::RecorderStore& serverRecords() {
        return harness_.server().harness().server().service<devserver::soap::RecorderSoapService>()->store();
    }

    std::vector<std::string> soapMethods() {
        std::vector<std::string> methods;
        for (const auto& line : harness_.server().requestLog("soap.recorder"))
            methods.push_back(line["notes"].toObject()["soapMethod"].toString().toStdString());
        return methods;
    }

    // The upload API lines of one operation ("initiate", "complete", ...) that were answered 200.
    std::vector<QJsonObject> uploadCalls(const std::string& operation) {
        std::vector<QJsonObject> calls;
        for (const auto& line : harness_.server().requestLog())
            if (line["route"].toString().startsWith("upload.") && line["status"].toInt() == 200 &&
                line["notes"].toObject()["operation"].toString().toStdString() == operation)
                calls.push_back(line);
        return calls;
    }

    std::optional<devserver::ObjectStore::ObjectInfo> stored(const std::string& deliveryId, const std::string& name) {
        std::string error;
        return harness_.server().harness().server().store().objectInfo(lowerCase(deliveryId) + "/" + name, &error);
    }

    // What the road showed and what the server and the daemon saw, for a failure's message.
    std::string diagnostics() {
        std::string text = "progress:";
        for (const auto& line : progress_) text += "\n  " + line;
        text += "\nrequests:";
        for (const auto& line : harness_.server().requestLog())
            text += "\n  " + line["route"].toString().toStdString() + " " + std::to_string(line["status"].toInt()) +
                    " " + line["notes"].toObject()["soapMethod"].toString().toStdString() +
                    line["notes"].toObject()["operation"].toString().toStdString();
        if (!manifestPath_.empty()) {
            std::string reason;
            if (!devserver::soap::RecordingManifest::parse(brv::test::readFile(manifestPath_), &reason))
                text += "\nthe manifest does not read: " + reason;
        }
        return text + "\nbrivarod:\n" + harness_.daemon().output();
    }

    brv::test::TempDir dir_{"road"};
    std::unique_ptr<brv::UserDefaults> engineDefaults_;
    BrivarodHarness harness_;
    // The share of the recording's bytes uploaded, as the road last showed it.
    double uploadedFraction() const {
        uint64_t bytes = 0, total = 0;
        for (const auto& [path, counts] : uploadBytes_) {
            bytes += counts.first;
            total += counts.second;
        }
        return total == 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(total);
    }

    // Every file the finalized manifest lists is stored byte for byte, each
    // part of it sent with success once, give or take `extraParts` parts
    // sent again after an interruption; the log archive follows. The number
    // of files.
    size_t expectStoredOnceAndIntact(const RoadResult& result, size_t extraParts = 0) {
        const auto finalized = serverRecords().finalized(result.recordingGuid);
        EXPECT_TRUE(finalized);
        if (!finalized) return 0;
        const fs::path folder = result.recordingFolder;
        const auto storePuts = harness_.server().requestLog("store.put");
        size_t files = 0, repeated = 0;
        for (const auto& stream : finalized->manifest.streams) {
            for (const auto& file : stream.files) {
                SCOPED_TRACE(file.filePath);
                ++files;
                EXPECT_EQ(file.invalidReason, "");
                const std::string bytes = brv::test::readFile(folder / file.filePath);
                EXPECT_FALSE(bytes.empty());
                // The manifest names the local file; the daemon uploads it under its name in the folder.
                const std::string name = fs::path(file.filePath).lexically_relative(folder).string();
                const auto object = stored(result.deliveryId, name);
                EXPECT_TRUE(object);
                if (!object) continue;
                EXPECT_EQ(object->size, bytes.size());
                EXPECT_EQ(object->md5Hex, brv::test::md5Hex(bytes));
                std::map<int, int> sent;
                for (int part :
                     brivarod::integration::partPuts(storePuts, lowerCase(result.deliveryId) + "/" + name, 200))
                    ++sent[part];
                for (const auto& [part, times] : sent) repeated += static_cast<size_t>(times - 1);
            }
        }
        EXPECT_LE(repeated, extraParts) << "parts stored more than once";
        const std::string logArchive = "log-" + result.recordingGuid + ".zip";
        EXPECT_TRUE(
            brivarod::integration::waitUntil([&] { return stored(result.deliveryId, logArchive).has_value(); }, 60s));
        return files;
    }

    std::vector<std::string> progress_;
    std::map<std::string, std::pair<uint64_t, uint64_t>> uploadBytes_;
    std::function<void(double fraction)> onUploadProgress;
    fs::path manifestPath_;
};

TEST_F(RoadTest, ARecordingGoesFromTheDevicesToTheStoreThroughBrivarod) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    if (IsSkipped()) return;
    const RoadResult result = run(roadOptions());
    ASSERT_TRUE(result.ok) << result.error << "\n" << diagnostics();
    EXPECT_TRUE(result.usedNewUploadApi) << "the site names a lowest build for the upload API";
    EXPECT_EQ(result.state, 8);

    // One session made at the start, the server told of the recording's start,
    // one finalize with the manifest the road wrote.
    std::map<std::string, int> calls;
    for (const auto& method : soapMethods()) ++calls[method];
    EXPECT_EQ(calls["AddSession"], 1);
    EXPECT_EQ(calls["StartRecordingWithClientInfo"], 1) << "the server hears of the start once";
    // 6 s of recording at the server's 2 s: a heartbeat at 2, 4 and 6 s (the
    // stop's second) at most. How many of them go is up to real time on a
    // loaded machine: the beats before the server heard of the start are not
    // sent, nor a beat due while the one before is still out. At least one
    // goes, and only after the start. The pacing itself is timed exactly on a
    // manual clock in the app's tests.
    EXPECT_GE(calls["SessionHeartbeatWithClientInfo"], 1);
    EXPECT_LE(calls["SessionHeartbeatWithClientInfo"], 3);
    const std::vector<std::string> methods = soapMethods();
    const auto started = std::find(methods.begin(), methods.end(), "StartRecordingWithClientInfo");
    EXPECT_EQ(std::count(methods.begin(), started, "SessionHeartbeatWithClientInfo"), 0)
        << "a heartbeat before the server heard of the start";
    EXPECT_EQ(calls["FinalizeRecording"], 1);
    const auto finalized = serverRecords().finalized(result.recordingGuid);
    ASSERT_TRUE(finalized);
    EXPECT_FALSE(result.sessionId.empty());
    EXPECT_EQ(lowerCase(finalized->manifest.sessionId), lowerCase(result.sessionId));
    EXPECT_TRUE(finalized->manifest.enableUploadApi);
    // The pause left two kept segments.
    ASSERT_EQ(finalized->manifest.segments.size(), 2u);
    EXPECT_DOUBLE_EQ(finalized->manifest.segments[0].start, 0.0);
    EXPECT_NEAR(finalized->manifest.segments[0].end, 2.0, 0.5);
    EXPECT_NEAR(finalized->manifest.segments[1].start - finalized->manifest.segments[0].end, 1.5, 0.5);
    EXPECT_NEAR(finalized->manifest.segments[1].end, 6.0, 0.5);

    // Every file the manifest lists is stored byte for byte, and the log archive.
    std::set<std::string> tags;
    for (const auto& stream : finalized->manifest.streams) tags.insert(stream.tag);
    EXPECT_EQ(tags, (std::set<std::string>{"DV", "SCREEN"}));
    const size_t files = expectStoredOnceAndIntact(result);
    EXPECT_GE(files, 4u) << "audio, camera and level file, and the screen";

    // The upload API saw each file once, and the daemon's log archive, whose
    // completion call may still be on its way after its bytes are stored.
    EXPECT_TRUE(brivarod::integration::waitUntil([&] { return uploadCalls("complete").size() >= files + 1; }, 60s));
    EXPECT_EQ(uploadCalls("initiate").size(), files + 1);
    EXPECT_EQ(uploadCalls("complete").size(), files + 1);

    // The demo's display had something to show on the way.
    EXPECT_NE(std::find(progress_.begin(), progress_.end(), "paused"), progress_.end());
    EXPECT_NE(std::find(progress_.begin(), progress_.end(), "state 6"), progress_.end());
}

// Files go up in parts here (each file one part: parts are at least 5 MiB),
// so that the part faults meet every file.
constexpr const char* kPartsForEveryFile = R"("multipartThreshold": 1024,)";

TEST_F(RoadTest, TenPercentOfPartUploadsAnswered500AreSentAgainAndNothingTwice) {
    BrivarodHarness::Options options;
    // Every tenth part PUT fails, and the first one, so that a short recording meets the fault.
    options.faults = {"route=store.put,nth=1,status=500", "route=store.put,every=10,status=500"};
    options.site.uploadMembers = kPartsForEveryFile;
    ASSERT_NO_FATAL_FAILURE(startServer(options));
    if (IsSkipped()) return;
    const RoadResult result = run(roadOptions());
    ASSERT_TRUE(result.ok) << result.error << "\n" << diagnostics();
    EXPECT_EQ(result.state, 8);
    EXPECT_GE(expectStoredOnceAndIntact(result), 4u);
    size_t refused = 0;
    for (const auto& line : harness_.server().requestLog("store.put")) refused += line["status"].toInt() == 500;
    EXPECT_GE(refused, 1u);
}

TEST_F(RoadTest, BrivarodKilledInTheMiddleOfTheUploadFinishesItAfterItsRestart) {
    BrivarodHarness::Options options;
    // One file at a time. The store keeps the third part PUT but holds its
    // answer back, and the daemon is killed while it waits for it: in the
    // middle of the upload, counted in the daemon's own requests (how far its
    // progress has got is no measure of what it sent).
    options.concurrentUploadLimit = 1;
    options.faults = {"route=store.put,nth=3,hold=10000"};
    options.site.uploadMembers = kPartsForEveryFile;
    ASSERT_NO_FATAL_FAILURE(startServer(options));
    if (IsSkipped()) return;
    bool killed = false;
    std::string restartError = "not restarted";
    onUploadProgress = [&](double) {
        if (killed || harness_.server().requestLog("store.put").size() < 3) return;
        killed = true;
        harness_.daemon().kill9();
        if (harness_.daemon().start(&restartError)) restartError.clear();
    };
    const RoadResult result = run(roadOptions());
    ASSERT_TRUE(killed) << "the third part PUT never came\n" << diagnostics();
    EXPECT_EQ(restartError, "");
    ASSERT_TRUE(result.ok) << result.error << "\n" << diagnostics();
    EXPECT_EQ(result.state, 8);
    // The part whose answer the daemon never heard goes up again, and one
    // finished since the last save; nothing else.
    EXPECT_GE(expectStoredOnceAndIntact(result, 2), 4u);
}

TEST_F(RoadTest, AServerOutageInTheMiddleOfTheUploadIsSatOutAndTheUploadFinishes) {
    BrivarodHarness::Options options;
    options.concurrentUploadLimit = 1;
    // The store goes away at the daemon's third part PUT and stays away for
    // that PUT and the next two, each dropped unanswered: the outage spans
    // two of the daemon's retry pauses, then the store is back. (It is
    // counted in the daemon's own requests, not timed: its pauses are its
    // own, and how far its progress has got is no measure of what it sent.)
    options.faults = {"route=store.put,nth=3,drop", "route=store.put,nth=4,drop", "route=store.put,nth=5,drop"};
    options.site.uploadMembers = kPartsForEveryFile;
    ASSERT_NO_FATAL_FAILURE(startServer(options));
    if (IsSkipped()) return;
    const RoadResult result = run(roadOptions());
    ASSERT_TRUE(result.ok) << result.error << "\n" << diagnostics();
    EXPECT_EQ(result.state, 8);
    EXPECT_GE(expectStoredOnceAndIntact(result), 4u);

    // The PUTs in their order: two stored, three dropped, then the rest stored.
    std::string outcomes;
    for (const auto& line : harness_.server().requestLog("store.put"))
        outcomes += line["fault"].toString().endsWith(",drop") ? 'x' : line["status"].toInt() == 200 ? 'o' : '?';
    ASSERT_GE(outcomes.size(), 6u) << outcomes;
    EXPECT_EQ(outcomes.substr(0, 5), "ooxxx") << outcomes;
    EXPECT_EQ(outcomes.find_first_not_of('o', 5), std::string::npos) << outcomes;
}

TEST_F(RoadTest, ADiskThatFillsWhileRecordingFailsTheRecordingAndKeepsWhatWasWritten) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    if (IsSkipped()) return;
    // The screen's file lives on a full disk (the kernel's /dev/full): every
    // write to it fails as on a full file system, while the primary
    // stream's files are on a disk with room.
    RoadOptions options = roadOptions();
    std::string screenFile;
    options.beforeStart = [&](const std::string& folder, const std::vector<std::string>& streamIds) {
        ASSERT_EQ(streamIds.size(), 2u);
        screenFile = (fs::path(folder) / (lowerCase(streamIds[1]) + ".SCREEN.300000.brvrv")).string();
        fs::create_symlink("/dev/full", screenFile);
    };
    const RoadResult result = run(options);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.state, 9) << result.error;
    EXPECT_NE(result.faultText, "");
    EXPECT_NE(result.error.find("recording failed"), std::string::npos) << result.error;
    ASSERT_FALSE(screenFile.empty());

    // The primary stream's raw files read whole.
    size_t readable = 0;
    for (const auto& entry : fs::directory_iterator(result.recordingFolder)) {
        const std::string name = entry.path().filename().string();
        if (entry.path() == screenFile || name.find(".DV.") == std::string::npos || !name.ends_with(".brvrv")) continue;
        SCOPED_TRACE(name);
        const auto file = hubtest::readRawSampleFile(entry.path());
        EXPECT_EQ(file.problem, "");
        EXPECT_FALSE(file.records.empty());
        ++readable;
    }
    EXPECT_EQ(readable, 1u) << "the camera's file";
    // Nothing went to the server for a failed recording.
    for (const auto& method : soapMethods()) EXPECT_NE(method, "FinalizeRecording");
}

TEST_F(RoadTest, ASiteWithoutTheUploadApiGetsTheRecordingThroughLiftwell) {
    BrivarodHarness::Options options;
    options.site.services = {devserver::makeRecorderSoapService, devserver::makeLegacyUploadService};
    options.site.keepState = true;
    // No lowest build for the upload API: the sign-in result sends the recording to Liftwell.
    options.site.fixtureMembers = siteFixture(R"(, "uploadApiMinVersion": "")");
    bool fatal = false;
    if (auto why = harness_.setUp(std::move(options), &fatal)) {
        if (fatal) FAIL() << *why;
        GTEST_SKIP() << *why;
    }
    liftwell::integration::LiftwellProcess liftwell(dir_.path() / "liftwell", harness_.server().caPath());
    ASSERT_TRUE(liftwell.start()) << liftwell.log();
    RoadOptions road = roadOptions();
    road.liftwellLocatorDirectory = liftwell.locatorDir().string();
    const RoadResult result = run(road);
    ASSERT_TRUE(result.ok) << result.error << "\n" << liftwell.log();
    EXPECT_FALSE(result.usedNewUploadApi);
    EXPECT_EQ(result.state, 8);

    std::map<std::string, int> calls;
    for (const auto& method : soapMethods()) ++calls[method];
    EXPECT_EQ(calls["AddSession"], 1);
    EXPECT_EQ(calls["StartRecordingWithClientInfo"], 1) << "the server hears of the start once";
    EXPECT_EQ(calls["FinalizeRecording"], 1);
    const auto finalized = serverRecords().finalized(result.recordingGuid);
    ASSERT_TRUE(finalized);
    EXPECT_FALSE(finalized->manifest.enableUploadApi);
    EXPECT_EQ(finalized->manifest.segments.size(), 2u);
    size_t files = 0;
    for (const auto& stream : finalized->manifest.streams) {
        for (const auto& file : stream.files) {
            SCOPED_TRACE(file.filePath);
            ++files;
            const std::string bytes = brv::test::readFile(fs::path(result.recordingFolder) / file.filePath);
            ASSERT_FALSE(bytes.empty());
            const std::string name = fs::path(file.filePath).lexically_relative(result.recordingFolder).string();
            EXPECT_TRUE(liftwell::integration::legacyStoredBytes(harness_.server().harness().stateDir(),
                                                                 lowerCase(result.sessionId), name) == bytes);
        }
    }
    EXPECT_GE(files, 4u);
    EXPECT_TRUE(uploadCalls("initiate").empty()) << "nothing went to the upload API";
}

}  // namespace
}  // namespace road::test
