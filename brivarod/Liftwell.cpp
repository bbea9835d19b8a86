#include "brivarod/Liftwell.h"

#include <algorithm>
#include <utility>

#include <QString>
#include <QVariantList>

#include "Groundwork/BRVAssert.h"
#include "base/Bundle.h"
#include "base/Hex.h"
#include "brivarod/Config.h"
#include "brivarod/DaemonState.h"
#include "brivarod/DaemonStateSaver.h"
#include "brivarod/LogCollection.h"
#include "brivarod/LogUploader.h"
#include "brivarod/Networking/Services/NetworkServices.h"
#include "brivarod/Networking/UrlSession.h"
#include "brivarod/PersistenceCoordinator.h"
#include "brivarod/Protocol/LiftwellXPCProtocolAdaptor.h"
#include "brivarod/Recording.h"
#include "brivarod/RecordingUploader.h"
#include "brivarod/StateFiles.h"
#include "brivarod/TrackedKeychain.h"
#include "brivarod/UploadLimiter.h"
#include "brivarod/UploaderRegistry.h"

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

}  // namespace

// ---------------------------------------------------------------------------
// Life

std::shared_ptr<Liftwell> Liftwell::make(Options options) {
    auto daemon = std::shared_ptr<Liftwell>(new Liftwell(std::move(options)));
    // The log archive carries the recordings' state as this daemon would save it.
    std::weak_ptr<UploaderRegistry> weak = daemon->uploaders_;
    setRecordingStateSource([weak] {
        auto uploaders = weak.lock();
        return uploaders ? encodeRecordingUploaders(uploaders->recordingUploaders()) : QJsonArray();
    });
    daemon->uploaders_->load();
    return daemon;
}

Liftwell::Liftwell(Options options)
    : options_(std::move(options)),
      keychain_(
          std::make_unique<TrackedKeychain>(options_.keychain ? *options_.keychain : brv::keychain::defaultKeychain())),
      tokens_(*keychain_) {
    BRV_ASSERT(options_.clock, "Liftwell needs the program's clock");
    // The saver reads the lists through a weak reference: it may outlive the
    // registry for a moment while the daemon goes.
    auto registry = std::make_shared<std::weak_ptr<UploaderRegistry>>();
    saver_ = DaemonStateSaver::make(*options_.clock, options_.writeStateFile, [registry](StateFileEncoder& encoder) {
        DaemonStateSaver::Contents contents;
        if (auto uploaders = registry->lock()) {
            contents.logUploads = encoder.logUploadersFileContent(uploaders->logUploaders());
            contents.recordingUploads = encoder.recordingUploadersFileContent(uploaders->recordingUploaders());
        } else {
            contents.logUploads = encoder.logUploadersFileContent({});
            contents.recordingUploads = encoder.recordingUploadersFileContent({});
        }
        return contents;
    });
    UploaderRegistry::Options registryOptions;
    registryOptions.services = options_.services ? options_.services : NetworkServices::live();
    registryOptions.tokens = &tokens_;
    registryOptions.clock = options_.clock;
    registryOptions.makeSession = options_.makeSession;
    if (!registryOptions.makeSession)
        registryOptions.makeSession = [clock = options_.clock] { return createURLSession(*clock); };
    registryOptions.saver = saver_;
    uploaders_ = UploaderRegistry::make(std::move(registryOptions));
    *registry = uploaders_;
}

Liftwell::~Liftwell() {
    uploaders_.reset();
    // The writer writes what is still pending as the saver goes.
    saver_.reset();
}

void Liftwell::onMain(std::function<void(Liftwell&)> work) {
    auto& main = brv::dispatch::mainQueue();
    if (main.isCurrent()) {
        work(*this);
        return;
    }
    main.async([self = shared_from_this(), work = std::move(work)] { work(*self); });
}

const std::vector<std::shared_ptr<RecordingUploader>>& Liftwell::recordingUploaders() const {
    return uploaders_->recordingUploaders();
}

const std::vector<std::shared_ptr<LogUploader>>& Liftwell::logUploaders() const { return uploaders_->logUploaders(); }

std::shared_ptr<PersistenceCoordinator> Liftwell::persistenceCoordinator() { return saver_->persistenceCoordinator(); }

void Liftwell::flushState() { saver_->flush(); }

void Liftwell::finishTokenWrites(brv::Clock::Seconds bound, std::function<void(bool allStored)> done) {
    // Posted in either case: the caller goes on with its turn first.
    if (keychain_->inFlight() == 0) {
        brv::dispatch::mainQueue().async([done = std::move(done)] { done(true); });
        return;
    }
    tokenWritesDone_ = std::move(done);
    std::weak_ptr<Liftwell> weak = weak_from_this();
    // Whichever comes first, the last keychain answer or the bound, answers;
    // the other finds the answer given.
    keychain_->setWhenIdle([weak] {
        brv::dispatch::mainQueue().async([weak] {
            if (auto self = weak.lock()) self->tokenWritesEnded(true);
        });
    });
    tokenWriteBound_ = brv::dispatch::scheduleOnce(*options_.clock, bound, brv::dispatch::mainQueue(), [weak] {
        if (auto self = weak.lock()) self->tokenWritesEnded(self->keychain_->inFlight() == 0);
    });
}

void Liftwell::tokenWritesEnded(bool allStored) {
    if (!tokenWritesDone_) return;
    keychain_->setWhenIdle(nullptr);
    auto done = std::exchange(tokenWritesDone_, nullptr);
    done(allStored);
}

std::shared_ptr<UrlSession> Liftwell::createURLSession(brv::Clock& clock) {
    UrlSessionConfiguration configuration;
    configuration.maximumConnectionsPerHost = int(std::min<long long>(Config::concurrentUploadLimit(), 1 << 20));
    configuration.timeoutIntervalForRequest = Config::urlSessionTimeoutSecond();
    configuration.timeoutIntervalForResource = Config::urlSessionTimeoutSecond();
    return UrlSession::make(std::move(configuration), clock);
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

    const auto existing = uploaders_->recordingUploaderWithGuid(guid);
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
        takeNewRecording(guid, std::move(recording), hostname, authToken, reply);
        return;
    }

    switch (existing->state().kind) {
    case RecordingKind::failed:
        log.log(LogType::Default, "Restarting failed recording with guid: %s", guid.c_str());
        uploaders_->rebind(existing);
        // The host stays the one the recording was first sent to.
        existing->setAuthToken(authToken);
        existing->reset();
        saver_->markForSaving();
        existing->upload();
        replyOnceHandledAndSaved(reply);
        return;
    case RecordingKind::paused:
        log.log(LogType::Default, "Resuming upload of paused recording with guid: %s", guid.c_str());
        uploaders_->rebind(existing);
        existing->setAuthToken(authToken);
        existing->upload();
        replyOnceHandledAndSaved(reply);
        return;
    default: log.log(LogType::Default, "Ignoring request to upload known recording with guid: %s", guid.c_str()); break;
    }
    reply(std::nullopt);
}

void Liftwell::takeNewRecording(const std::string& guid, std::shared_ptr<Recording> recording,
                                const std::string& hostname, const std::string& authToken, const Completion& reply) {
    auto uploader = uploaders_->add(std::move(recording), hostname, authToken);
    // The application forgets a recording it has handed over; one this
    // daemon has not yet saved would be lost with it at a crash. So the
    // answer waits for the state file, and nothing starts before it.
    brv::Error saveError;
    if (!saver_->saveAndWait(&saveError)) {
        daemonLogger().log(LogType::Error, "Could not save the upload of recording with guid: %s, error: %s",
                           guid.c_str(), saveError.message().c_str());
        uploaders_->withdraw(uploader);
        reply(
            LiftwellXPCError::failed("The upload daemon could not save the recording's state: " + saveError.message()));
        return;
    }
    // The token is part of what the answer promises: a recording saved
    // without it could never be uploaded after a restart.
    std::weak_ptr<Liftwell> weak = weak_from_this();
    tokens_.whenStored(guid, [weak, uploader, guid, reply](const std::optional<brv::Error>& keychainError) {
        auto self = weak.lock();
        if (!self) return;
        // Deleted while its token was being stored: the deletion answered.
        if (self->uploaders_->recordingUploaderWithGuid(guid) != uploader) {
            reply(LiftwellXPCError::failed("The recording was deleted while it was handed over."));
            return;
        }
        if (keychainError) {
            daemonLogger().log(LogType::Error, "Could not store the upload token of recording with guid: %s, error: %s",
                               guid.c_str(), keychainError->message().c_str());
            self->uploaders_->withdraw(uploader);
            reply(LiftwellXPCError::failed("The upload daemon could not store the recording's token: " +
                                           keychainError->message()));
            return;
        }
        uploader->upload();
        reply(std::nullopt);
    });
}

void Liftwell::replyOnceSaved(const Completion& reply) {
    brv::Error error;
    if (!saver_->saveAndWait(&error)) {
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
        for (const auto& uploader : self.uploaders_->recordingUploaders()) recordings.append(uploader->status());
        QVariantMap status{{QStringLiteral("recordings"), recordings}};
        // State that cannot be saved is lost at the next crash: someone
        // looking at the status must learn it, not only the log's reader.
        if (const auto& saveErrors = self.saver_->saveErrors(); !saveErrors.empty()) {
            std::string text;
            for (const auto& [path, error] : saveErrors) text += (text.empty() ? "" : "; ") + error;
            status.insert(QStringLiteral("error"), QString::fromStdString(text));
        }
        reply(status);
    });
}

void Liftwell::statusOfRecordingWithGuid(const std::string& guid,
                                         std::function<void(std::optional<QVariantMap>)> reply) {
    onMain([guid, reply](Liftwell& self) {
        const auto uploader = self.uploaders_->recordingUploaderWithGuid(guid);
        reply(uploader ? std::optional<QVariantMap>(uploader->status()) : std::nullopt);
    });
}

void Liftwell::pauseUploadOfRecordingWithGuid(const std::string& guid, Completion reply) {
    onMain([guid, reply](Liftwell& self) {
        if (!isGuid(guid)) {
            reply(LiftwellXPCError::invalidArgs("The recording guid is not a GUID."));
            return;
        }
        self.uploaders_->pause(guid);
        self.replyOnceHandledAndSaved(reply);
    });
}

void Liftwell::deleteRecordingWithGuid(const std::string& guid, Completion reply) {
    onMain([guid, reply](Liftwell& self) {
        if (!isGuid(guid)) {
            reply(LiftwellXPCError::invalidArgs("The recording guid is not a GUID."));
            return;
        }
        self.uploaders_->deleteRecording(guid);
        self.replyOnceSaved(reply);
    });
}

}  // namespace brivarod
