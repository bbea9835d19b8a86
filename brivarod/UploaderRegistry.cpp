#include "brivarod/UploaderRegistry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "Groundwork/BRVAssert.h"
#include "base/Bundle.h"
#include "brivarod/Config.h"
#include "brivarod/DaemonState.h"
#include "brivarod/DaemonStateSaver.h"
#include "brivarod/LogUploader.h"
#include "brivarod/Networking/Services/NetworkServices.h"
#include "brivarod/Networking/UrlSession.h"
#include "brivarod/Recording.h"
#include "brivarod/RecordingUploader.h"
#include "brivarod/TokenStore.h"
#include "brivarod/UploadLimiter.h"

namespace brivarod {

namespace {

using RecordingKind = RecordingUploader::State::Kind;

std::string bundleIdentifier() { return brv::Bundle::main().info().identifier; }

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

// <archive>/<guid> with everything in it.
void removeRecordingFolder(const std::string& guid) {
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

}  // namespace

std::shared_ptr<UploaderRegistry> UploaderRegistry::make(Options options) {
    return std::shared_ptr<UploaderRegistry>(new UploaderRegistry(std::move(options)));
}

UploaderRegistry::UploaderRegistry(Options options)
    : options_(std::move(options)),
      recordingUploadLimiter_(std::make_shared<UploadLimiter>(Config::concurrentUploadLimit())),
      logUploadLimiter_(std::make_shared<UploadLimiter>(Config::concurrentLogUploadLimit())) {
    BRV_ASSERT(options_.services && options_.tokens && options_.clock && options_.makeSession && options_.saver,
               "The uploader registry needs all of its options");
}

UploaderRegistry::~UploaderRegistry() {
    // Uploaders still referenced elsewhere (a posted event) must not reach a
    // registry that is gone.
    for (const auto& uploader : recordingUploaders_) uploader->setCompletionHandler(nullptr);
    for (const auto& uploader : logUploaders_) uploader->setCompletionHandler(nullptr);
    // An uploader holding a slot or waiting for one and the limiter hold each
    // other; nothing will start them now.
    recordingUploadLimiter_->forgetAll();
    logUploadLimiter_->forgetAll();
    // A transfer under way and its session hold each other until it ends: a
    // process stopping mid-upload (a stop signal) would end with both still
    // there. A cancelled answer asks nothing more of its uploader.
    auto cancelSession = [](const auto& uploader) {
        if (const auto& context = uploader->uploadContext(); context && context->session)
            context->session->invalidateAndCancel();
    };
    for (const auto& uploader : recordingUploaders_) cancelSession(uploader);
    for (const auto& uploader : logUploaders_) cancelSession(uploader);
}

void UploaderRegistry::markForSaving() { options_.saver->markForSaving(); }

// ---------------------------------------------------------------------------
// Sessions, logs and contexts

std::shared_ptr<UrlSession> UploaderRegistry::newSession() const { return options_.makeSession(); }

std::shared_ptr<brv::log::LogFile> UploaderRegistry::logFileHandleForRecording(const std::string& guid) {
    if (auto known = logFileHandles_.find(guid); known != logFileHandles_.end()) return known->second;
    const auto folder = recordingFolder(guid, true);
    if (!folder) return nullptr;
    // Appended to, not emptied: the lines of an earlier run of the daemon
    // belong to the same recording's log.
    auto handle = openUploadLog(*folder + "/Upload.log", nullptr);
    if (handle) logFileHandles_[guid] = handle;
    return handle;
}

Logger UploaderRegistry::recordingLogger(const std::string& guid, bool withUploadLog) {
    return Logger(brv::log::SystemLog(bundleIdentifier(), guid),
                  withUploadLog ? logFileHandleForRecording(guid) : nullptr);
}

UploadContext UploaderRegistry::makeUploadContext(const std::string& guid, bool forLogs,
                                                  std::shared_ptr<UrlSession> session, Logger logger) {
    UploadContext context;
    context.session = std::move(session);
    context.uploadLimiter = forLogs ? logUploadLimiter_ : recordingUploadLimiter_;
    context.persistenceCoordinator = options_.saver->persistenceCoordinator();
    context.logger = std::move(logger);
    if (forLogs) context.maximumFailures = Config::maximumLogUploadFailures();
    context.services = options_.services;
    context.clock = options_.clock;
    return context;
}

void UploaderRegistry::reopenUploadLogIfClosed(const std::shared_ptr<RecordingUploader>& uploader) {
    const std::string& guid = uploader->recording()->guid;
    if (logFileHandles_.count(guid) || !uploader->uploadContext()) return;
    UploadContext context = *uploader->uploadContext();
    context.logger = recordingLogger(guid, true);
    uploader->setUploadContext(std::move(context));
}

void UploaderRegistry::bind(const std::shared_ptr<RecordingUploader>& uploader) {
    std::weak_ptr<UploaderRegistry> weak = weak_from_this();
    uploader->setCompletionHandler(
        [weak](const std::shared_ptr<RecordingUploader>& finished, const std::optional<UploadError>&) {
            if (auto self = weak.lock()) self->recordingUploaderDidFinish(finished);
        });
}

void UploaderRegistry::bind(const std::shared_ptr<LogUploader>& uploader) {
    std::weak_ptr<UploaderRegistry> weak = weak_from_this();
    uploader->setCompletionHandler(
        [weak](const std::shared_ptr<LogUploader>& finished, const std::optional<UploadError>&) {
            if (auto self = weak.lock()) self->logUploaderDidFinish(finished);
        });
}

std::shared_ptr<RecordingUploader> UploaderRegistry::recordingUploaderWithGuid(const std::string& guid) const {
    for (const auto& uploader : recordingUploaders_)
        if (uploader->recording()->guid == guid) return uploader;
    return nullptr;
}

bool UploaderRegistry::logsPending(const std::string& guid) const {
    return std::any_of(logUploaders_.begin(), logUploaders_.end(),
                       [&](const auto& log) { return log->recording()->guid == guid; });
}

// ---------------------------------------------------------------------------
// Loading

void UploaderRegistry::load() {
    brv::Clock& clock = *options_.clock;
    recordingUploaders_ = loadRecordingUploaders(Config::archivedRecordingUploadStateURL(), options_.tokens, clock);
    logUploaders_ = loadLogUploaders(Config::archivedLogUploadStateURL(), options_.tokens, clock);

    // Both lists are bound before anything resumes: a recording that turns
    // out to be finished starts its log upload at once, and that must see the
    // log uploaders already read (at most one per recording) and must not be
    // overwritten by them.
    for (const auto& uploader : recordingUploaders_) {
        const std::string& guid = uploader->recording()->guid;
        // A recording whose logs have gone up has no folder any more; opening
        // its log would make one that nothing removes.
        const bool withUploadLog = uploader->state().kind != RecordingKind::uploaded || logsPending(guid);
        uploader->setUploadContext(makeUploadContext(guid, false, newSession(), recordingLogger(guid, withUploadLog)));
        bind(uploader);
    }
    for (const auto& uploader : logUploaders_) {
        const std::string& guid = uploader->recording()->guid;
        uploader->setUploadContext(makeUploadContext(guid, true, newSession(), recordingLogger(guid, true)));
        bind(uploader);
    }

    // The tokens of an earlier run come from the keychain, which answers
    // later; what was under way resumes once they are there. Copies: resuming
    // may add log uploaders to the lists.
    std::vector<std::string> accounts;
    for (const auto& uploader : recordingUploaders_)
        if (uploader->authToken().empty()) accounts.push_back(uploader->recording()->guid);
    for (const auto& uploader : logUploaders_)
        if (uploader->authToken().empty()) accounts.push_back(uploader->uuid());
    if (accounts.empty()) {
        resume(recordingUploaders_, logUploaders_);
        return;
    }
    options_.tokens->readTokens(accounts,
                                [weak = weak_from_this(), recordings = recordingUploaders_, logs = logUploaders_] {
                                    if (auto self = weak.lock()) self->resume(recordings, logs);
                                });
}

void UploaderRegistry::resume(const std::vector<std::shared_ptr<RecordingUploader>>& recordings,
                              const std::vector<std::shared_ptr<LogUploader>>& logs) {
    auto stillHere = [](const auto& list, const auto& uploader) {
        return std::find(list.begin(), list.end(), uploader) != list.end();
    };
    for (const auto& uploader : recordings) {
        if (!stillHere(recordingUploaders_, uploader)) continue;
        if (uploader->authToken().empty())
            uploader->adoptStoredToken(options_.tokens->token(uploader->recording()->guid).value_or(""));
        // A paused recording waits for the application to ask again.
        const auto kind = uploader->state().kind;
        if (kind == RecordingKind::initial || kind == RecordingKind::uploading) uploader->upload();
    }
    for (const auto& uploader : logs) {
        if (!stillHere(logUploaders_, uploader)) continue;
        if (uploader->authToken().empty())
            uploader->adoptStoredToken(options_.tokens->token(uploader->uuid()).value_or(""));
        if (uploader->canUpload()) uploader->upload();
    }
}

// ---------------------------------------------------------------------------
// Requests

std::shared_ptr<RecordingUploader> UploaderRegistry::add(std::shared_ptr<Recording> recording,
                                                         const std::string& hostname, const std::string& authToken) {
    const std::string guid = recording->guid;
    auto context = makeUploadContext(guid, false, newSession(), recordingLogger(guid, true));
    auto uploader =
        RecordingUploader::make(std::move(recording), hostname, authToken, std::move(context), options_.tokens);
    recordingUploaders_.push_back(uploader);
    bind(uploader);
    return uploader;
}

void UploaderRegistry::rebind(const std::shared_ptr<RecordingUploader>& uploader) {
    bind(uploader);
    reopenUploadLogIfClosed(uploader);
}

void UploaderRegistry::pause(const std::string& guid) {
    daemonLogger().log(LogType::Default, "Pausing recording with guid: %s", guid.c_str());
    const auto uploaders = recordingUploaders_;
    for (const auto& uploader : uploaders)
        if (uploader->recording()->guid == guid) uploader->pause();
    markForSaving();
}

void UploaderRegistry::deleteRecording(const std::string& guid) {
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
    if (!removed.empty()) options_.tokens->remove(guid);
    // The recording's folder and its "Upload.log" go too, unless a log upload
    // of the recording still collects into it or uploads from it: that one
    // removes the folder when it ends.
    if (!logsPending(guid)) {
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

void UploaderRegistry::withdraw(const std::shared_ptr<RecordingUploader>& uploader) {
    const std::string guid = uploader->recording()->guid;
    std::erase(recordingUploaders_, uploader);
    // Never started; this also drops its completion handler and its token.
    uploader->cancelForDeletion();
    if (!logsPending(guid)) {
        logFileHandles_.erase(guid);
        removeRecordingFolder(guid);
    }
    // Were the file replaced after all (only its folder's sync failed), the
    // next save takes the recording out of it again.
    markForSaving();
}

// ---------------------------------------------------------------------------
// Log uploads

void UploaderRegistry::recordingUploaderDidFinish(const std::shared_ptr<RecordingUploader>& uploader) {
    const std::string& guid = uploader->recording()->guid;
    // Two log uploaders of one recording would collect into the same folder
    // and the first to finish would remove it under the other.
    if (logsPending(guid)) {
        daemonLogger().log(LogType::Default, "Log upload already under way for recording with guid: %s", guid.c_str());
        return;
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
                                         std::move(context), options_.tokens);
    bind(logUploader);
    logUploaders_.push_back(logUploader);
    markForSaving();
    logUploader->upload();
}

void UploaderRegistry::logUploaderDidFinish(const std::shared_ptr<LogUploader>& uploader) {
    // A copy: the uploader may be the list's last reference to its recording.
    const std::string guid = uploader->recording()->guid;
    std::vector<std::shared_ptr<LogUploader>> removed;
    std::erase_if(logUploaders_, [&](const std::shared_ptr<LogUploader>& logUploader) {
        if (logUploader->recording()->guid != guid) return false;
        removed.push_back(logUploader);
        return true;
    });
    for (const auto& logUploader : removed) options_.tokens->remove(logUploader->uuid());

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
    if (!recordingUploaderWithGuid(guid)) options_.tokens->remove(guid);
    markForSaving();
}

}  // namespace brivarod
