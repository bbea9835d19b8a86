#pragma once

// The daemon object: owns every recording uploader and log uploader of the
// process, answers the bus service's calls, keeps the recordings' upload logs,
// starts a log upload when a recording ends and cleans up after it, and loads
// and saves the state files.
//
// Everything here runs on the main thread; calls from elsewhere are posted
// there and handled in the order they arrive.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>

#include "DaemonState.h"
#include "Logger.h"
#include "Protocol/LiftwellXPCProtocol.h"
#include "TokenStore.h"
#include "UploadContext.h"
#include "base/Clock.h"
#include "base/Error.h"
#include "dispatch/Dispatch.h"
#include "keychain/Keychain.h"

namespace brivarod {

class LogUploader;
class NetworkServices;
class PersistenceCoordinator;
class RecordingUploader;
class StateWriter;
class UploadLimiter;
class UrlSession;

class Liftwell final : public LiftwellXPCProtocol, public std::enable_shared_from_this<Liftwell> {
public:
    struct Options {
        // Where upload tokens live; the process's keychain when null.
        brv::keychain::Keychain* keychain = nullptr;
        // The server and storage calls; the live ones when null.
        std::shared_ptr<NetworkServices> services;
        // Makes each uploader's session; createURLSession when empty.
        std::function<std::shared_ptr<UrlSession>()> makeSession;
        // Tells the time (naming the copies of unreadable state files) and
        // fires every delay. Required: the program's one clock.
        brv::Clock* clock = nullptr;
        // Puts a state file on disk; an atomic replacement when empty.
        std::function<bool(const std::string& path, const QByteArray& bytes, brv::Error* error)> writeStateFile;
    };

    // Makes the daemon object and loads the state files, resuming what was
    // under way.
    static std::shared_ptr<Liftwell> make(Options options);
    ~Liftwell() override;
    Liftwell(const Liftwell&) = delete;
    Liftwell& operator=(const Liftwell&) = delete;

    // LiftwellXPCProtocol
    void version(std::function<void(std::string)> reply) override;
    void uploadRecordingWithGuid(const std::string& guid, const std::string& sessionId, const std::string& deliveryId,
                                 XPCDate startDate, XPCDate endDate, const std::string& path,
                                 const std::string& hostname, const std::string& authToken,
                                 const std::vector<std::string>& streamFilePaths,
                                 const std::vector<std::string>& eventStreamFilePaths, Completion reply) override;
    void checkStatus(std::function<void(QVariantMap)> reply) override;
    void statusOfRecordingWithGuid(const std::string& guid,
                                   std::function<void(std::optional<QVariantMap>)> reply) override;
    void pauseUploadOfRecordingWithGuid(const std::string& guid, Completion reply) override;
    void deleteRecordingWithGuid(const std::string& guid, Completion reply) override;

    // Writes both state files now (from the coordinator's scheduled save, normally).
    void saveState();
    // Writes both state files and waits for them: false, with the reason,
    // when "state.json" could not be written.
    bool saveStateAndWait(brv::Error* error);
    // Why the last write of a state file failed, for each file whose last
    // write failed; shown in the status until a write succeeds.
    const std::map<std::string, std::string>& saveErrors() const { return saveErrors_; }
    // Writes what is marked for saving and waits until the files are on
    // disk (shutdown, tests).
    void flushState();
    std::shared_ptr<PersistenceCoordinator> persistenceCoordinator();
    // Runs the event loop until the keychain has finished every token write
    // and removal handed to it, or until `bound` has passed; true when none
    // is left. For shutdown: the keychain works asynchronously, and a token
    // still on its way when the process ends would leave a saved recording
    // without its sign-in after the restart.
    bool finishTokenWrites(std::chrono::milliseconds bound);

    // An ephemeral session: in-memory cookies, at most concurrentUploadLimit
    // connections per host, urlSessionTimeoutSecond for requests and transfers.
    static std::shared_ptr<UrlSession> createURLSession();
    // The recording's "Upload.log" in <archive>/<guid>/, opened for appending
    // at its first use in the process; nothing when it cannot be opened.
    std::shared_ptr<brv::log::LogFile> logFileHandleForRecording(const std::string& guid);

    const std::vector<std::shared_ptr<RecordingUploader>>& recordingUploaders() const { return recordingUploaders_; }
    const std::vector<std::shared_ptr<LogUploader>>& logUploaders() const { return logUploaders_; }
    const std::shared_ptr<UploadLimiter>& recordingUploadLimiter() const { return recordingUploadLimiter_; }
    const std::shared_ptr<UploadLimiter>& logUploadLimiter() const { return logUploadLimiter_; }
    TokenStore& tokens() { return tokens_; }

private:
    explicit Liftwell(Options options);

    void loadState();
    void onMain(std::function<void(Liftwell&)> work);
    void handleUploadRequest(const std::string& guid, const std::string& sessionId, const std::string& deliveryId,
                             XPCDate startDate, XPCDate endDate, const std::string& path, const std::string& hostname,
                             const std::string& authToken, const std::vector<std::string>& streamFilePaths,
                             const std::vector<std::string>& eventStreamFilePaths, const Completion& reply);
    // Answers a request once what it changed is on disk, so that the caller
    // never learns of a change a crash can still undo; an error when the
    // state cannot be written.
    void replyOnceSaved(const Completion& reply);
    // The same once the events the request sent to the uploaders are handled.
    void replyOnceHandledAndSaved(const Completion& reply);
    void pause(const std::string& guid);
    void deleteRecording(const std::string& guid);
    // <archive>/<guid> with everything in it.
    void removeRecordingFolder(const std::string& guid);

    Logger recordingLogger(const std::string& guid, bool withUploadLog);
    UploadContext makeUploadContext(const std::string& guid, bool forLogs, std::shared_ptr<UrlSession> session,
                                    Logger logger);
    std::shared_ptr<UrlSession> newSession() const;
    // A recording started again after its log upload ended has lost its
    // "Upload.log"; it gets a new one.
    void reopenUploadLogIfClosed(const std::shared_ptr<RecordingUploader>& uploader);
    void bind(const std::shared_ptr<RecordingUploader>& uploader);
    void bind(const std::shared_ptr<LogUploader>& uploader);
    void markForSaving();
    // A state file's write ended (main thread): a failure is kept for the
    // status and the save is tried again later.
    void stateFileWritten(const std::string& path, const std::optional<brv::Error>& error);
    // Takes a new recording's uploader out again when its hand-over could not
    // be saved.
    void withdraw(const std::shared_ptr<RecordingUploader>& uploader);

    void recordingUploaderDidFinish(const std::shared_ptr<RecordingUploader>& uploader);
    void logUploaderDidFinish(const std::shared_ptr<LogUploader>& uploader);

    std::shared_ptr<RecordingUploader> recordingUploaderWithGuid(const std::string& guid) const;

    class TrackedKeychain;

    Options options_;
    std::shared_ptr<NetworkServices> services_;
    std::unique_ptr<TrackedKeychain> keychain_;  // before tokens_, which uses it
    TokenStore tokens_;
    std::vector<std::shared_ptr<RecordingUploader>> recordingUploaders_;
    std::vector<std::shared_ptr<LogUploader>> logUploaders_;
    std::map<std::string, std::shared_ptr<brv::log::LogFile>> logFileHandles_;
    std::shared_ptr<UploadLimiter> recordingUploadLimiter_;
    std::shared_ptr<UploadLimiter> logUploadLimiter_;
    std::shared_ptr<PersistenceCoordinator> persistenceCoordinator_;
    std::unique_ptr<StateWriter> stateWriter_;
    StateFileEncoder stateEncoder_;
    std::map<std::string, std::string> saveErrors_;
    bool saveRetryPending_ = false;
};

}  // namespace brivarod
