/*
 * Runs the daemon object inside the test process, on a manual clock and with recorded service
 * calls that the tests answer themselves. SetUp prepares folders, files and global settings but
 * starts nothing; start() builds the daemon from the fixture's fields. request() and send() hand
 * recordings over, and finishUploads() and failRecording() answer the calls that follow. Much of
 * the work runs in later turns of the main queue, so the helpers drain it before they look at or
 * rely on a result.
 */
#include "tests/brivarod/Daemon/DaemonFixture.h"

#include <fstream>

#include "brivarod/Config.h"
#include "brivarod/LogCollection.h"
#include "brivarod/Networking/UrlSession.h"
#include "brivarod/RecordingUploader.h"
#include "brivarod/TokenStore.h"

namespace brivarod::test {

// The daemon is not started here, so a test can still change the fields that start() copies into
// the options.
void DaemonTest::SetUp() {
    archive = dir.path() / "archive";
    recordingDir = dir.path() / "Recordings" / "lecture 1";
    fs::create_directories(archive);
    fs::create_directories(recordingDir);
    for (const char* name : {"talk.mp4", "screen.mp4"}) {
        const fs::path file = recordingDir / name;
        std::ofstream(file) << "bytes of " << name;
        files.push_back(file.string());
    }
    defaults = std::make_unique<brv::UserDefaults>((dir.path() / "brivarod.ini").string());
    defaults->setString("ArchiveDirectory", archive.string());
    Config::setUserDefaults(defaults.get());
    // Stands in for the collection: the archive the log uploader then sends.
    setCollectLogsScriptForTesting(": > \"log-$2.zip\"\n");
    // 09:00 UTC on 1 May 2024; a fixed wall time keeps anything derived from it the same from run
    // to run.
    clock.setWallNow(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + std::chrono::hours(9));
}

// The daemon goes first, while the services, script and settings it may use during its last flush
// are still in place. The rest resets process-wide state that would otherwise reach into the next
// test.
void DaemonTest::TearDown() {
    stop();
    services->forgetUnanswered();
    setCollectLogsScriptForTesting(std::nullopt);
    setRecordingStateSource({});
    Config::setUserDefaults(nullptr);
}

// Called while a daemon runs, this acts as a restart: stop() saves the old one's state to the
// archive folder before the new one is made.
Liftwell& DaemonTest::start() {
    stop();
    Liftwell::Options options;
    options.keychain = daemonKeychain;
    options.services = services;
    options.clock = &clock;
    options.writeStateFile = writeStateFile;
    // Sessions are also kept in the fixture, so a test can look at them later. The list is not
    // cleared here and so spans restarts. The lambda captures the fixture, which has to outlive
    // the daemon.
    options.makeSession = [this] {
        auto session = Liftwell::createURLSession(clock);
        sessions.push_back(session);
        return session;
    };
    daemon = Liftwell::make(std::move(options));
    return *daemon;
}

// Does nothing without a daemon, so start() and TearDown can call it freely. Draining comes before
// the flush so that changes still queued get into the saved state, and the daemon is destroyed
// last.
void DaemonTest::stop() {
    if (!daemon) return;
    drainMainQueue();
    daemon->flushState();
    daemon.reset();
}

std::optional<LiftwellXPCError> DaemonTest::request(UploadRequest r) {
    // The outer optional tells whether a reply came at all, the inner one whether it carried an
    // error. An empty inner value means the request was accepted.
    std::optional<std::optional<LiftwellXPCError>> answer;
    send(r, &answer);
    // What the request started runs on the main queue's later turns; the
    // answer about a known recording waits for the events it sent.
    drainMainQueue();
    EXPECT_TRUE(answer.has_value()) << "no reply";
    return answer.value_or(LiftwellXPCError::failed("no reply"));
}

// Fills gaps in the request from the fixture: an empty path becomes recordingDir, and missing
// stream paths become the two files from SetUp. A list that is present but empty is passed on as
// it is. The reply is written through answer, so the pointer must stay valid until then.
void DaemonTest::send(const UploadRequest& r, std::optional<std::optional<LiftwellXPCError>>* answer) {
    daemon->uploadRecordingWithGuid(r.guid, r.sessionId, r.deliveryId, std::nullopt, std::nullopt,
                                    r.path.empty() ? recordingDir.string() : r.path, r.hostname, r.authToken,
                                    r.streamFilePaths.value_or(files), r.eventStreamFilePaths,
                                    [this, answer](std::optional<LiftwellXPCError> error) {
                                        // Runs before the reply is stored, so the hook sees the
                                        // daemon as it is at the moment of answering.
                                        if (onAnswer) onAnswer();
                                        *answer = std::move(error);
                                    });
}

// Makes a further recording beside the default one. The given list is overwritten, not extended,
// and the fixture's own files stay untouched.
std::string DaemonTest::makeRecordingFolder(const std::string& name, std::vector<std::string>* paths) {
    const fs::path folder = dir.path() / "Recordings" / name;
    fs::create_directories(folder);
    const fs::path file = folder / "talk.mp4";
    std::ofstream(file) << "bytes of " << name;
    paths->assign({file.string()});
    return folder.string();
}

// Gives null for a guid the daemon does not hold. It reads from the daemon directly, so start()
// must have been called.
std::shared_ptr<RecordingUploader> DaemonTest::uploader(const std::string& guid) const {
    for (const auto& candidate : daemon->recordingUploaders())
        if (candidate->recording()->guid == guid) return candidate;
    return nullptr;
}

std::string DaemonTest::recordingState(const std::string& guid) const {
    const auto found = uploader(guid);
    // An unknown recording gives "none", so a test can compare text without a null check.
    return found ? found->state().name() : "none";
}

// Tells recordings apart by the identity of their session, so calls of the recording's log upload
// are included. The result is empty if there is no uploader or it has no upload context yet.
std::vector<std::size_t> DaemonTest::callsFor(CallKind kind, const std::string& guid) const {
    // Each recording has a session of its own (its log upload shares it).
    const auto recording = uploader(guid);
    std::vector<std::size_t> found;
    if (!recording || !recording->uploadContext()) return found;
    for (std::size_t index : services->indexesOf(kind))
        if (services->call(index).session == recording->uploadContext()->session) found.push_back(index);
    return found;
}

// Answers calls with success until none is left. An initiate call at index 0, for instance, gets
// the direct upload "F-0"; the calls that this sets off are picked up in a later round. Kinds
// outside the direct path fail the test.
void DaemonTest::finishUploads() {
    // The bound turns uploads that keep making new calls into a failure with a transcript instead
    // of an endless loop.
    for (int round = 0; round < 50; ++round) {
        // What the last answers (or an event of another thread) set going
        // makes its calls in turns still queued.
        drainMainQueue();
        // A snapshot: calls made while these are being answered wait for the next round.
        const auto pending = services->pending();
        if (pending.empty()) return;
        for (std::size_t index : pending) {
            switch (services->call(index).kind) {
            case CallKind::initiateUpload:
                services->succeed<UploadMethod>(
                    index, DirectUpload{"F-" + std::to_string(index), "https://store.example.com/o?X-Amz-Signature=s"});
                break;
            case CallKind::uploadDirect:
            case CallKind::completeUpload:
            case CallKind::updateUpload: services->succeed<Nothing>(index, Nothing{}); break;
            default: FAIL() << "unexpected call\n" << services->transcript();
            }
        }
        drainMainQueue();
    }
    FAIL() << "the uploads never ended\n" << services->transcript();
}

void DaemonTest::failRecording(const std::string& guid) {
    // The newest: calls of an earlier attempt of the recording may still be
    // out, and their answers no longer act on the files. The recording's log
    // upload shares its session.
    const auto calls = callsFor(CallKind::initiateUpload, guid);
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
        const FakeCall call = services->call(*it);
        // Passes over calls already answered and the upload of the recording's log archive, which
        // is told apart by its file name.
        if (call.completed || call.filePath == "log-" + guid + ".zip") continue;
        services->fail(*it, UploadError{FileUploaderError{FileUploaderError::Kind::internalError, "Disk gone."}});
        drainMainQueue();
        return;
    }
    ADD_FAILURE() << "no pending initiate call of " << guid << "\n" << services->transcript();
}

bool DaemonTest::hasToken(const std::string& account) const {
    // Looks under the service name that TokenStore itself gives, so the lookup follows if that
    // name changes.
    return keychain.contains(TokenStore::service(), account);
}

std::optional<std::string> DaemonTest::storedToken(const std::string& account) {
    return keychain.storedSecret(TokenStore::service(), account);
}

}  // namespace brivarod::test
