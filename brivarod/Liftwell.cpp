#include "Liftwell.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <QEventLoop>
#include <QString>
#include <QTimer>
#include <QVariantList>

#include "BRVAssert.h"
#include "Config.h"
#include "DaemonState.h"
#include "LogCollection.h"
#include "LogUploader.h"
#include "Networking/Services/NetworkServices.h"
#include "Networking/UrlSession.h"
#include "PersistenceCoordinator.h"
#include "Protocol/LiftwellXPCProtocolAdaptor.h"
#include "Recording.h"
#include "RecordingUploader.h"
#include "StateFiles.h"
#include "UploadLimiter.h"
#include "base/Bundle.h"
#include "base/Hex.h"
#include "base/PosixError.h"

namespace brivarod {

namespace {

using RecordingKind = RecordingUploader::State::Kind;

// A text from outside as it appears in a log line: quotes and backslashes
// escaped, control characters written as \xNN so that no value can start a
// line of its own.
std::string escapedForLog(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += brv::hexLower(&c, 1);
        } else {
            out += char(c);
        }
    }
    return out;
}

// ["a", "b"]
std::string arrayForLog(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + escapedForLog(items[i]) + "\"";
    }
    return out + "]";
}

std::optional<Date> toDate(const XPCDate& date) {
    if (!date) return std::nullopt;
    return std::chrono::floor<std::chrono::seconds>(*date);
}

std::string bundleIdentifier() { return brv::Bundle::main().info().identifier; }

// A state file that could not be written (a full disk, a read-only folder) is
// written again after this long, also when nothing changes in between.
constexpr brv::Clock::Seconds kSaveRetrySeconds{30};

// <archive>/<guid>, made (mode 0700) when missing. Only a GUID names a folder
// here, so the folder always lies directly inside the archive directory.
std::optional<std::string> recordingFolder(const std::string& guid, bool create) {
    if (!isGuid(guid)) return std::nullopt;
    const std::string folder = Config::archiveDirectory() + "/" + guid;
    if (!create) return folder;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat attributes {};
    // A link planted in its place is not followed.
    if (::lstat(folder.c_str(), &attributes) != 0 || !S_ISDIR(attributes.st_mode)) return std::nullopt;
    return folder;
}

}  // namespace

// ---------------------------------------------------------------------------
// The keychain, with a count of the operations still on their way

class Liftwell::TrackedKeychain final : public brv::keychain::Keychain {
public:
    explicit TrackedKeychain(Keychain& target) : target_(target) {}

    bool setPassword(const std::string& service, const std::string& account, const std::string& secret,
                     brv::Error* error) override {
        return target_.setPassword(service, account, secret, error);
    }
    std::optional<std::string> password(const std::string& service, const std::string& account,
                                        brv::Error* error) override {
        return target_.password(service, account, error);
    }
    bool deletePassword(const std::string& service, const std::string& account, brv::Error* error) override {
        return target_.deletePassword(service, account, error);
    }
    void setPasswordAsync(const std::string& service, const std::string& account, const std::string& secret,
                          Completion done) override {
        target_.setPasswordAsync(service, account, secret, counted(std::move(done)));
    }
    void deletePasswordAsync(const std::string& service, const std::string& account, Completion done) override {
        target_.deletePasswordAsync(service, account, counted(std::move(done)));
    }

    int inFlight() const { return progress_->inFlight; }
    // Called (on the main thread) when the last operation on its way ends.
    void setWhenIdle(std::function<void()> whenIdle) { progress_->whenIdle = std::move(whenIdle); }

private:
    // Shared with the completions, which may come after the daemon is gone.
    struct Progress {
        int inFlight = 0;
        std::function<void()> whenIdle;
    };

    Completion counted(Completion done) {
        // Counted before the call: an immediate answer completes inside it.
        ++progress_->inFlight;
        return [progress = progress_, done = std::move(done)](std::optional<brv::Error> error) {
            --progress->inFlight;
            if (done) done(std::move(error));
            if (progress->inFlight == 0 && progress->whenIdle) progress->whenIdle();
        };
    }

    Keychain& target_;
    std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
};

// ---------------------------------------------------------------------------
// Life

std::shared_ptr<Liftwell> Liftwell::make(Options options) {
    auto daemon = std::shared_ptr<Liftwell>(new Liftwell(std::move(options)));
    // The log archive carries the recordings' state as this daemon would save it.
    std::weak_ptr<Liftwell> weak = daemon;
    setRecordingStateSource([weak] {
        auto self = weak.lock();
        return self ? encodeRecordingUploaders(self->recordingUploaders_) : QJsonArray();
    });
    daemon->stateWriter_->setResultHandler([weak](const std::string& path, const std::optional<brv::Error>& error) {
        brv::dispatch::mainQueue().async([weak, path, error] {
            if (auto self = weak.lock()) self->stateFileWritten(path, error);
        });
    });
    daemon->loadState();
    return daemon;
}

Liftwell::Liftwell(Options options)
    : options_(std::move(options)),
      services_(options_.services ? options_.services : NetworkServices::live()),
      keychain_(
          std::make_unique<TrackedKeychain>(options_.keychain ? *options_.keychain : brv::keychain::defaultKeychain())),
      tokens_(*keychain_),
      recordingUploadLimiter_(std::make_shared<UploadLimiter>(Config::concurrentUploadLimit())),
      logUploadLimiter_(std::make_shared<UploadLimiter>(Config::concurrentLogUploadLimit())),
      stateWriter_(options_.writeStateFile ? std::make_unique<StateWriter>(options_.writeStateFile)
                                           : std::make_unique<StateWriter>()) {
    BRV_ASSERT(options_.clock, "Liftwell needs the program's clock");
}

Liftwell::~Liftwell() {
    // Uploaders still referenced elsewhere (a posted event) must not reach a
    // daemon that is gone.
    for (const auto& uploader : recordingUploaders_) uploader->setCompletionHandler(nullptr);
    for (const auto& uploader : logUploaders_) uploader->setCompletionHandler(nullptr);
    // The writer's destructor writes what is still pending.
    stateWriter_.reset();
}

void Liftwell::onMain(std::function<void(Liftwell&)> work) {
    auto& main = brv::dispatch::mainQueue();
    if (main.isCurrent()) {
        work(*this);
        return;
    }
    main.async([self = shared_from_this(), work = std::move(work)] { work(*self); });
}

// ---------------------------------------------------------------------------
// Saving

std::shared_ptr<PersistenceCoordinator> Liftwell::persistenceCoordinator() {
    if (!persistenceCoordinator_) {
        std::weak_ptr<Liftwell> weak = weak_from_this();
        persistenceCoordinator_ = std::make_shared<PersistenceCoordinator>(
            [weak] {
                if (auto self = weak.lock()) self->saveState();
            },
            *options_.clock);
    }
    return persistenceCoordinator_;
}

void Liftwell::markForSaving() { persistenceCoordinator()->save(); }

void Liftwell::saveState() {
    // Encoded here, where the lists change (only the uploaders that counted a
    // change since the last save are encoded again); written on the writer's
    // thread so that fsync never holds up the event loop.
    //
    // The log uploads go to disk first. A recording that finished in this turn
    // has its log uploader made in the same turn; were "state.json" written
    // first, a kill between the two files would leave the recording uploaded
    // with no log upload to resume, and its logs would never go up. This way
    // round the kill leaves the recording still uploading beside its log
    // uploader: it finishes again after the restart and, finding the log
    // upload under way, starts no second one.
    stateWriter_->write(Config::archivedLogUploadStateURL(), stateEncoder_.logUploadersFileContent(logUploaders_));
    stateWriter_->write(Config::archivedRecordingUploadStateURL(),
                        stateEncoder_.recordingUploadersFileContent(recordingUploaders_));
}

bool Liftwell::saveStateAndWait(brv::Error* error) {
    // The same order as saveState, for the same reason.
    stateWriter_->writeAndWait(Config::archivedLogUploadStateURL(),
                               stateEncoder_.logUploadersFileContent(logUploaders_), nullptr);
    return stateWriter_->writeAndWait(Config::archivedRecordingUploadStateURL(),
                                      stateEncoder_.recordingUploadersFileContent(recordingUploaders_), error);
}

void Liftwell::stateFileWritten(const std::string& path, const std::optional<brv::Error>& error) {
    if (!error) {
        saveErrors_.erase(path);
        return;
    }
    saveErrors_[path] = "Could not save daemon state to file: " + path + ", error: " + error->message();
    // Until it is on disk, what changed since the last good save would be
    // lost with the process, however quiet the uploads are meanwhile.
    if (saveRetryPending_) return;
    saveRetryPending_ = true;
    std::weak_ptr<Liftwell> weak = weak_from_this();
    brv::dispatch::asyncAfter(*options_.clock, kSaveRetrySeconds, brv::dispatch::mainQueue(), [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->saveRetryPending_ = false;
        if (!self->saveErrors_.empty()) self->markForSaving();
    });
}

void Liftwell::flushState() {
    if (persistenceCoordinator_) persistenceCoordinator_->flushNow();
    stateWriter_->flush();
}

bool Liftwell::finishTokenWrites(std::chrono::milliseconds bound) {
    if (keychain_->inFlight() == 0) return true;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    keychain_->setWhenIdle([&loop] { loop.quit(); });
    deadline.start(bound);
    loop.exec();
    keychain_->setWhenIdle(nullptr);
    return keychain_->inFlight() == 0;
}

// ---------------------------------------------------------------------------
// Sessions, logs and contexts

std::shared_ptr<UrlSession> Liftwell::createURLSession() {
    UrlSessionConfiguration configuration;
    configuration.maximumConnectionsPerHost = int(std::min<long long>(Config::concurrentUploadLimit(), 1 << 20));
    configuration.timeoutIntervalForRequest = Config::urlSessionTimeoutSecond();
    configuration.timeoutIntervalForResource = Config::urlSessionTimeoutSecond();
    return UrlSession::make(std::move(configuration));
}

std::shared_ptr<UrlSession> Liftwell::newSession() const {
    return options_.makeSession ? options_.makeSession() : createURLSession();
}

std::shared_ptr<brv::log::LogFile> Liftwell::logFileHandleForRecording(const std::string& guid) {
    if (auto known = logFileHandles_.find(guid); known != logFileHandles_.end()) return known->second;
    const auto folder = recordingFolder(guid, true);
    if (!folder) return nullptr;
    // Appended to, not emptied: the lines of an earlier run of the daemon
    // belong to the same recording's log.
    auto handle = openUploadLog(*folder + "/Upload.log", nullptr);
    if (handle) logFileHandles_[guid] = handle;
    return handle;
}

Logger Liftwell::recordingLogger(const std::string& guid, bool withUploadLog) {
    return Logger(brv::log::SystemLog(bundleIdentifier(), guid),
                  withUploadLog ? logFileHandleForRecording(guid) : nullptr);
}

UploadContext Liftwell::makeUploadContext(const std::string& guid, bool forLogs, std::shared_ptr<UrlSession> session,
                                          Logger logger) {
    UploadContext context;
    context.session = std::move(session);
    context.uploadLimiter = forLogs ? logUploadLimiter_ : recordingUploadLimiter_;
    context.persistenceCoordinator = persistenceCoordinator();
    context.logger = std::move(logger);
    if (forLogs) context.maximumFailures = Config::maximumLogUploadFailures();
    context.services = services_;
    context.clock = options_.clock;
    return context;
}

void Liftwell::reopenUploadLogIfClosed(const std::shared_ptr<RecordingUploader>& uploader) {
    const std::string& guid = uploader->recording()->guid;
    if (logFileHandles_.count(guid) || !uploader->uploadContext()) return;
    UploadContext context = *uploader->uploadContext();
    context.logger = recordingLogger(guid, true);
    uploader->setUploadContext(std::move(context));
}

void Liftwell::bind(const std::shared_ptr<RecordingUploader>& uploader) {
    std::weak_ptr<Liftwell> weak = weak_from_this();
    uploader->setCompletionHandler(
        [weak](const std::shared_ptr<RecordingUploader>& finished, const std::optional<UploadError>&) {
            if (auto self = weak.lock()) self->recordingUploaderDidFinish(finished);
        });
}

void Liftwell::bind(const std::shared_ptr<LogUploader>& uploader) {
    std::weak_ptr<Liftwell> weak = weak_from_this();
    uploader->setCompletionHandler(
        [weak](const std::shared_ptr<LogUploader>& finished, const std::optional<UploadError>&) {
            if (auto self = weak.lock()) self->logUploaderDidFinish(finished);
        });
}

std::shared_ptr<RecordingUploader> Liftwell::recordingUploaderWithGuid(const std::string& guid) const {
    for (const auto& uploader : recordingUploaders_)
        if (uploader->recording()->guid == guid) return uploader;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Loading

void Liftwell::loadState() {
    brv::Clock& clock = *options_.clock;
    recordingUploaders_ = loadRecordingUploaders(Config::archivedRecordingUploadStateURL(), &tokens_, clock);
    logUploaders_ = loadLogUploaders(Config::archivedLogUploadStateURL(), &tokens_, clock);

    // Both lists are bound before anything resumes: a recording that turns
    // out to be finished starts its log upload at once, and that must see the
    // log uploaders already read (at most one per recording) and must not be
    // overwritten by them.
    for (const auto& uploader : recordingUploaders_) {
        const std::string& guid = uploader->recording()->guid;
        // A recording whose logs have gone up has no folder any more; opening
        // its log would make one that nothing removes.
        const bool logsPending = std::any_of(logUploaders_.begin(), logUploaders_.end(),
                                             [&](const auto& log) { return log->recording()->guid == guid; });
        const bool withUploadLog = uploader->state().kind != RecordingKind::uploaded || logsPending;
        uploader->setUploadContext(makeUploadContext(guid, false, newSession(), recordingLogger(guid, withUploadLog)));
        bind(uploader);
    }
    for (const auto& uploader : logUploaders_) {
        const std::string& guid = uploader->recording()->guid;
        uploader->setUploadContext(makeUploadContext(guid, true, newSession(), recordingLogger(guid, true)));
        bind(uploader);
    }

    // Copies: resuming may add log uploaders to the list.
    const auto recordings = recordingUploaders_;
    for (const auto& uploader : recordings) {
        // A paused recording waits for the application to ask again.
        const auto kind = uploader->state().kind;
        if (kind == RecordingKind::initial || kind == RecordingKind::uploading) uploader->upload();
    }
    const auto logs = logUploaders_;
    for (const auto& uploader : logs)
        if (uploader->canUpload()) uploader->upload();
}

// ---------------------------------------------------------------------------
// The service

void Liftwell::version(std::function<void(std::string)> reply) {
    // Touches no uploader: answered on the calling thread.
    reply(brv::Bundle::main().info().buildVersion);
}

void Liftwell::uploadRecordingWithGuid(const std::string& guid, const std::string& sessionId,
                                       const std::string& deliveryId, XPCDate startDate, XPCDate endDate,
                                       const std::string& path, const std::string& hostname,
                                       const std::string& authToken, const std::vector<std::string>& streamFilePaths,
                                       const std::vector<std::string>& eventStreamFilePaths, Completion reply) {
    onMain([=](Liftwell& self) {
        self.handleUploadRequest(guid, sessionId, deliveryId, startDate, endDate, path, hostname, authToken,
                                 streamFilePaths, eventStreamFilePaths, reply);
    });
}

void Liftwell::handleUploadRequest(const std::string& guid, const std::string& sessionId, const std::string& deliveryId,
                                   XPCDate startDate, XPCDate endDate, const std::string& path,
                                   const std::string& hostname, const std::string& authToken,
                                   const std::vector<std::string>& streamFilePaths,
                                   const std::vector<std::string>& eventStreamFilePaths, const Completion& reply) {
    const Logger log = daemonLogger();
    // The bus adaptor checks these too; callers inside the process do not
    // pass through it. The refused values stay out of the log.
    if (auto problem = LiftwellXPCProtocolAdaptor::checkUploadArguments(
            guid, sessionId, deliveryId, path, hostname, authToken, streamFilePaths, eventStreamFilePaths)) {
        log.log(LogType::Default, "Refusing request to upload recording: %s", problem->c_str());
        reply(LiftwellXPCError::invalidArgs(*problem));
        return;
    }

    // The token is never logged.
    log.log(LogType::Default,
            "Received request to upload recording with guid: %s, sessionId: %s, deliveryId: %s, path: %s, "
            "hostname: %s, and stream files: %s, event stream files %s",
            guid.c_str(), sessionId.c_str(), deliveryId.c_str(), escapedForLog(path).c_str(), hostname.c_str(),
            arrayForLog(streamFilePaths).c_str(), arrayForLog(eventStreamFilePaths).c_str());

    const auto existing = recordingUploaderWithGuid(guid);
    if (!existing) {
        log.log(LogType::Default, "Starting upload for new recording with guid: %s", guid.c_str());
        brv::Error error;
        auto recording = Recording::make(guid, sessionId, deliveryId, toDate(startDate), toDate(endDate), path,
                                         streamFilePaths, eventStreamFilePaths, &error);
        if (!recording) {
            // Recording::make has logged why; no uploader is made.
            reply(LiftwellXPCError::invalidArgs(error.message()));
            return;
        }
        auto context = makeUploadContext(guid, false, newSession(), recordingLogger(guid, true));
        auto uploader =
            RecordingUploader::make(std::move(recording), hostname, authToken, std::move(context), &tokens_);
        recordingUploaders_.push_back(uploader);
        bind(uploader);
        // The application forgets a recording it has handed over; one this
        // daemon has not yet saved would be lost with it at a crash. So the
        // answer waits for the state file, and nothing starts before it.
        brv::Error saveError;
        if (!saveStateAndWait(&saveError)) {
            log.log(LogType::Error, "Could not save the upload of recording with guid: %s, error: %s", guid.c_str(),
                    saveError.message().c_str());
            withdraw(uploader);
            reply(LiftwellXPCError::failed("The upload daemon could not save the recording's state: " +
                                           saveError.message()));
            return;
        }
        // The token is part of what the answer promises: a recording saved
        // without it could never be uploaded after a restart.
        std::weak_ptr<Liftwell> weak = weak_from_this();
        tokens_.whenStored(guid, [weak, uploader, guid, reply](const std::optional<brv::Error>& keychainError) {
            auto self = weak.lock();
            if (!self) return;
            // Deleted while its token was being stored: the deletion answered.
            if (self->recordingUploaderWithGuid(guid) != uploader) {
                reply(LiftwellXPCError::failed("The recording was deleted while it was handed over."));
                return;
            }
            if (keychainError) {
                daemonLogger().log(LogType::Error,
                                   "Could not store the upload token of recording with guid: %s, error: %s",
                                   guid.c_str(), keychainError->message().c_str());
                self->withdraw(uploader);
                reply(LiftwellXPCError::failed("The upload daemon could not store the recording's token: " +
                                               keychainError->message()));
                return;
            }
            uploader->upload();
            reply(std::nullopt);
        });
        return;
    }

    switch (existing->state().kind) {
    case RecordingKind::failed:
        log.log(LogType::Default, "Restarting failed recording with guid: %s", guid.c_str());
        bind(existing);
        reopenUploadLogIfClosed(existing);
        // The host stays the one the recording was first sent to.
        existing->setAuthToken(authToken);
        existing->reset();
        markForSaving();
        existing->upload();
        replyOnceHandledAndSaved(reply);
        return;
    case RecordingKind::paused:
        log.log(LogType::Default, "Resuming upload of paused recording with guid: %s", guid.c_str());
        bind(existing);
        reopenUploadLogIfClosed(existing);
        existing->setAuthToken(authToken);
        existing->upload();
        replyOnceHandledAndSaved(reply);
        return;
    default: log.log(LogType::Default, "Ignoring request to upload known recording with guid: %s", guid.c_str()); break;
    }
    reply(std::nullopt);
}

void Liftwell::replyOnceSaved(const Completion& reply) {
    brv::Error error;
    if (!saveStateAndWait(&error)) {
        daemonLogger().log(LogType::Error, "Could not save the daemon state before answering a request, error: %s",
                           error.message().c_str());
        reply(LiftwellXPCError::failed("The upload daemon could not save its state: " + error.message()));
        return;
    }
    reply(std::nullopt);
}

void Liftwell::replyOnceHandledAndSaved(const Completion& reply) {
    // Posted behind the events that the request sent: the answer waits until
    // the uploaders have taken them and their new states are written.
    std::weak_ptr<Liftwell> weak = weak_from_this();
    brv::dispatch::mainQueue().async([weak, reply] {
        if (auto self = weak.lock()) {
            self->replyOnceSaved(reply);
        } else {
            reply(LiftwellXPCError::failed("The upload daemon stopped before it could save its state."));
        }
    });
}

void Liftwell::checkStatus(std::function<void(QVariantMap)> reply) {
    onMain([reply](Liftwell& self) {
        // Built afresh at every call: the application polls every second.
        QVariantList recordings;
        for (const auto& uploader : self.recordingUploaders_) recordings.append(uploader->status());
        QVariantMap status{{QStringLiteral("recordings"), recordings}};
        // State that cannot be saved is lost at the next crash: someone
        // looking at the status must learn it, not only the log's reader.
        if (!self.saveErrors_.empty()) {
            std::string text;
            for (const auto& [path, error] : self.saveErrors_) text += (text.empty() ? "" : "; ") + error;
            status.insert(QStringLiteral("error"), QString::fromStdString(text));
        }
        reply(status);
    });
}

void Liftwell::statusOfRecordingWithGuid(const std::string& guid,
                                         std::function<void(std::optional<QVariantMap>)> reply) {
    onMain([guid, reply](Liftwell& self) {
        const auto uploader = self.recordingUploaderWithGuid(guid);
        reply(uploader ? std::optional<QVariantMap>(uploader->status()) : std::nullopt);
    });
}

void Liftwell::pauseUploadOfRecordingWithGuid(const std::string& guid, Completion reply) {
    onMain([guid, reply](Liftwell& self) {
        if (!isGuid(guid)) {
            reply(LiftwellXPCError::invalidArgs("The recording guid is not a GUID."));
            return;
        }
        self.pause(guid);
        self.replyOnceHandledAndSaved(reply);
    });
}

void Liftwell::pause(const std::string& guid) {
    daemonLogger().log(LogType::Default, "Pausing recording with guid: %s", guid.c_str());
    const auto uploaders = recordingUploaders_;
    for (const auto& uploader : uploaders)
        if (uploader->recording()->guid == guid) uploader->pause();
    markForSaving();
}

void Liftwell::deleteRecordingWithGuid(const std::string& guid, Completion reply) {
    onMain([guid, reply](Liftwell& self) {
        if (!isGuid(guid)) {
            reply(LiftwellXPCError::invalidArgs("The recording guid is not a GUID."));
            return;
        }
        self.deleteRecording(guid);
        self.replyOnceSaved(reply);
    });
}

void Liftwell::deleteRecording(const std::string& guid) {
    daemonLogger().log(LogType::Default, "Deleting recording with guid: %s", guid.c_str());
    std::vector<std::shared_ptr<RecordingUploader>> removed;
    std::erase_if(recordingUploaders_, [&](const std::shared_ptr<RecordingUploader>& uploader) {
        if (uploader->recording()->guid != guid) return false;
        removed.push_back(uploader);
        return true;
    });
    // Dropping the uploaders alone would leave their transfers running and
    // their slots taken for good.
    for (const auto& uploader : removed) uploader->cancelForDeletion();
    // A log upload of the recording has its own token item.
    if (!removed.empty()) tokens_.remove(guid);
    // The recording's folder and its "Upload.log" go too, unless a log upload
    // of the recording still collects into it or uploads from it: that one
    // removes the folder when it ends.
    const bool logsPending = std::any_of(logUploaders_.begin(), logUploaders_.end(),
                                         [&](const auto& log) { return log->recording()->guid == guid; });
    if (!logsPending) {
        for (const auto& uploader : removed) {
            if (!uploader->uploadContext()) continue;
            UploadContext context = *uploader->uploadContext();
            context.logger = recordingLogger(guid, false);
            uploader->setUploadContext(std::move(context));
        }
        logFileHandles_.erase(guid);
        removeRecordingFolder(guid);
    }
    markForSaving();
}

void Liftwell::withdraw(const std::shared_ptr<RecordingUploader>& uploader) {
    const std::string guid = uploader->recording()->guid;
    std::erase(recordingUploaders_, uploader);
    // Never started; this also drops its completion handler and its token.
    uploader->cancelForDeletion();
    const bool logsPending = std::any_of(logUploaders_.begin(), logUploaders_.end(),
                                         [&](const auto& log) { return log->recording()->guid == guid; });
    if (!logsPending) {
        logFileHandles_.erase(guid);
        removeRecordingFolder(guid);
    }
    // Were the file replaced after all (only its folder's sync failed), the
    // next save takes the recording out of it again.
    markForSaving();
}

void Liftwell::removeRecordingFolder(const std::string& guid) {
    const auto folder = recordingFolder(guid, false);
    if (!folder) return;
    std::error_code error;
    // remove_all does not follow links, so nothing outside the folder goes.
    std::filesystem::remove_all(*folder, error);
    if (error) {
        daemonLogger().log(LogType::Default, "Could not delete recording log directory at: %s, %s", folder->c_str(),
                           error.message().c_str());
    }
}

// ---------------------------------------------------------------------------
// Log uploads

void Liftwell::recordingUploaderDidFinish(const std::shared_ptr<RecordingUploader>& uploader) {
    const std::string& guid = uploader->recording()->guid;
    // Two log uploaders of one recording would collect into the same folder
    // and the first to finish would remove it under the other.
    for (const auto& logUploader : logUploaders_) {
        if (logUploader->recording()->guid == guid) {
            daemonLogger().log(LogType::Default, "Log upload already under way for recording with guid: %s",
                               guid.c_str());
            return;
        }
    }
    const auto& recordingContext = uploader->uploadContext();
    auto session = recordingContext ? recordingContext->session : newSession();
    Logger logger = recordingContext ? recordingContext->logger : recordingLogger(guid, true);
    auto context = makeUploadContext(guid, true, std::move(session), std::move(logger));
    // The log uploader saves the recording's own File objects, whose parts
    // the recording's file uploaders fill in when it is started again: a
    // change counted by the recording must encode the log uploader again too.
    if (recordingContext) context.stateRevision = recordingContext->stateRevision;
    auto logUploader = LogUploader::make(uploader->recording(), uploader->hostname(), uploader->authToken(),
                                         std::move(context), &tokens_);
    bind(logUploader);
    logUploaders_.push_back(logUploader);
    markForSaving();
    logUploader->upload();
}

void Liftwell::logUploaderDidFinish(const std::shared_ptr<LogUploader>& uploader) {
    // A copy: the uploader may be the list's last reference to its recording.
    const std::string guid = uploader->recording()->guid;
    std::vector<std::shared_ptr<LogUploader>> removed;
    std::erase_if(logUploaders_, [&](const std::shared_ptr<LogUploader>& logUploader) {
        if (logUploader->recording()->guid != guid) return false;
        removed.push_back(logUploader);
        return true;
    });
    for (const auto& logUploader : removed) tokens_.remove(logUploader->uuid());

    // Closing the log means every holder lets go of it, the recording's
    // uploaders included: else each finished recording would keep a
    // descriptor open on a deleted file for the rest of the process.
    logFileHandles_.erase(guid);
    for (const auto& recording : recordingUploaders_) {
        if (recording->recording()->guid == guid && recording->uploadContext()) {
            UploadContext context = *recording->uploadContext();
            context.logger = recordingLogger(guid, false);
            recording->setUploadContext(std::move(context));
        }
    }
    removeRecordingFolder(guid);
    // A recording started again while its logs went up keeps writing its
    // lines to a new "Upload.log", for the log upload that follows its end.
    for (const auto& recording : recordingUploaders_) {
        if (recording->recording()->guid == guid && recording->canUpload()) reopenUploadLogIfClosed(recording);
    }
    if (!recordingUploaderWithGuid(guid)) tokens_.remove(guid);
    markForSaving();
}

}  // namespace brivarod
