#pragma once

// The daemon object: answers the bus service's calls on top of the
// uploader registry (every recording and log uploader of the process) and
// the state saver (the two state files), which it wires together at start.
//
// Everything here runs on the main thread; calls from elsewhere are posted
// there and handled in the order they arrive.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>

#include "base/Clock.h"
#include "base/Error.h"
#include "brivarod/Logger.h"
#include "brivarod/Protocol/LiftwellXPCProtocol.h"
#include "brivarod/TokenStore.h"
#include "dispatch/Dispatch.h"
#include "keychain/Keychain.h"

namespace brivarod {

class DaemonStateSaver;
class LogUploader;
class NetworkServices;
class PersistenceCoordinator;
class Recording;
class RecordingUploader;
class TrackedKeychain;
class UploaderRegistry;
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

    // Writes what is marked for saving and waits until the files are on
    // disk (shutdown, tests).
    void flushState();
    std::shared_ptr<PersistenceCoordinator> persistenceCoordinator();
    // Calls `done` on the main queue, never inside this call, once the
    // keychain has finished every token write and removal handed to it, or
    // once `bound` has passed on the daemon's clock; true when none is left.
    // For shutdown: the keychain works asynchronously, and a token still on
    // its way when the process ends would leave a saved recording without its
    // sign-in after the restart. One wait at a time.
    void finishTokenWrites(brv::Clock::Seconds bound, std::function<void(bool allStored)> done);

    // An ephemeral session: in-memory cookies, at most concurrentUploadLimit
    // connections per host, urlSessionTimeoutSecond for requests and transfers
    // on `clock`.
    static std::shared_ptr<UrlSession> createURLSession(brv::Clock& clock);

    const std::vector<std::shared_ptr<RecordingUploader>>& recordingUploaders() const;
    const std::vector<std::shared_ptr<LogUploader>>& logUploaders() const;

private:
    explicit Liftwell(Options options);

    void onMain(std::function<void(Liftwell&)> work);
    void handleUploadRequest(const std::string& guid, const std::string& sessionId, const std::string& deliveryId,
                             XPCDate startDate, XPCDate endDate, const std::string& path, const std::string& hostname,
                             const std::string& authToken, const std::vector<std::string>& streamFilePaths,
                             const std::vector<std::string>& eventStreamFilePaths, const Completion& reply);
    // A new recording: answered once it and its token are saved.
    void takeNewRecording(const std::string& guid, std::shared_ptr<Recording> recording, const std::string& hostname,
                          const std::string& authToken, const Completion& reply);
    // Answers a request once what it changed is on disk, so that the caller
    // never learns of a change a crash can still undo; an error when the
    // state cannot be written.
    void replyOnceSaved(const Completion& reply);
    // The same once the events the request sent to the uploaders are handled.
    void replyOnceHandledAndSaved(const Completion& reply);
    // The end of a finishTokenWrites wait (main thread).
    void tokenWritesEnded(bool allStored);

    Options options_;
    std::unique_ptr<TrackedKeychain> keychain_;  // before tokens_, which uses it
    TokenStore tokens_;
    std::shared_ptr<DaemonStateSaver> saver_;
    std::shared_ptr<UploaderRegistry> uploaders_;
    // A shutdown's wait for the keychain (finishTokenWrites).
    std::function<void(bool allStored)> tokenWritesDone_;
    std::unique_ptr<brv::dispatch::Timer> tokenWriteBound_;
};

}  // namespace brivarod
