/*
 * Drives one recording's log archive through a state machine: run the collection script, hand the
 * resulting zip to a file uploader, then remove it and report the outcome. Callers and
 * asynchronous results come in as events through sendEvent; handleEvent picks the next state on
 * the main queue and transition runs that state's entry work, which sends further events. The
 * script itself blocks on a background queue and returns its outcome to the main queue, where the
 * state, the collection flags and the run number are used without a lock. An upload context must
 * be set before events arrive, since events without one are dropped.
 */
#include "brivarod/LogUploader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QString>
#include <QUuid>

#include "base/PosixError.h"
#include "brivarod/Config.h"
#include "brivarod/Extensions/JsonReading.h"
#include "brivarod/LogCollection.h"
#include "brivarod/Networking/UrlSession.h"
#include "brivarod/PersistenceCoordinator.h"
#include "brivarod/SavedStates.h"
#include "brivarod/SignIn.h"
#include "brivarod/TokenStore.h"
#include "brivarod/UploadLimiter.h"
#include "brivarod/Uploadable.h"
#include "dispatch/Dispatch.h"
#include "dispatch/MainThread.h"

namespace brivarod {

using Kind = LogUploader::State::Kind;
using EventKind = LogUploader::Event::Kind;

namespace {

// Log archives must not slow down the recordings' own uploads.
constexpr float kLowTaskPriority = 0.25f;

// The log uploader's names, in one place.
constexpr auto kNames = machine::names<Kind, 5, EventKind, 5>("LogUploader.State",
                                                              {{Kind::initial, "initial"},
                                                               {Kind::collectingLogs, "collectingLogs"},
                                                               {Kind::uploading, "uploading"},
                                                               {Kind::uploaded, "uploaded"},
                                                               {Kind::failed, "failed"}},
                                                              {{EventKind::error, "error"},
                                                               {EventKind::upload, "upload"},
                                                               {EventKind::uploadedLogs, "uploadedLogs"},
                                                               {EventKind::reset, "reset"},
                                                               {EventKind::pause, "pause"}});

LogUploader::State stateOf(Kind kind, std::string message = {}) { return LogUploader::State{kind, std::move(message)}; }

LogUploader::Event eventOf(EventKind kind, std::optional<UploadError> error = std::nullopt) {
    return LogUploader::Event{kind, std::move(error)};
}

QString q(const std::string& text) { return QString::fromStdString(text); }

// Upper case matters because decode upper-cases the saved uuid before using it as the token's
// account, so both forms have to agree.
std::string newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString(); }

// For uuid "AB12..." this gives "<archive directory>/log-AB12....zip". collectLogs passes the same
// uuid and directory to collectLogsArguments, and collectionFinished looks for the archive at the
// file uploader's path, so the names have to match.
std::string archivePathFor(const std::string& uuid) { return Config::archiveDirectory() + "/log-" + uuid + ".zip"; }

}  // namespace

// ---------------------------------------------------------------------------
// State and event

std::string LogUploader::State::name() const { return kNames.name(kind); }

// A failed state with the message "disk full" reads "failed(message: disk full)"; the other states
// give just their name.
std::string LogUploader::State::description() const {
    if (kind == Kind::failed) return name() + "(message: " + message + ")";
    return name();
}

// An error event that carries no error still gets a readable text, "error(error: none)".
std::string LogUploader::Event::description() const {
    std::string text = kNames.name(kind);
    if (kind == EventKind::error) text += "(error: " + (error ? describe(*error) : std::string("none")) + ")";
    return text;
}

// ---------------------------------------------------------------------------
// Life

std::shared_ptr<LogUploader> LogUploader::make(std::shared_ptr<Recording> recording, std::string hostname,
                                               std::string authToken, std::optional<UploadContext> context,
                                               TokenStore* tokens) {
    // The uuid is made before the object because it is also the token's key, and the token has to
    // be stored before authToken is moved into the constructor below.
    const std::string uuid = newUuid();
    if (tokens) tokens->set(uuid, authToken);
    auto uploader = std::shared_ptr<LogUploader>(
        new LogUploader(std::move(recording), std::move(hostname), std::move(authToken), std::nullopt, tokens, uuid));
    // The path on disk uses this uploader's uuid, while the second name uses the recording's guid.
    // Two uploaders for one recording therefore write separate files.
    const auto file =
        std::make_shared<File>(archivePathFor(uploader->uuid_), "log-" + uploader->recording_->guid + ".zip");
    // The parameters were moved from above, so the values are read back from the new object.
    uploader->fileUploader_ =
        FileUploader::make(file, uploader->hostname_, uploader->recording_->deliveryId, std::nullopt, {});
    // This has to wait until a shared_ptr owns the uploader: weak_from_this would be empty inside
    // the constructor, and the handler would then drop each result. The context follows last so
    // that setUploadContext can pass it on to the file uploader.
    uploader->bindFileUploader();
    if (context) uploader->setUploadContext(std::move(*context));
    return uploader;
}

// Leaves fileUploader_ null. make and decode, which call this, both set and bind it before they
// return the object.
LogUploader::LogUploader(std::shared_ptr<Recording> recording, std::string hostname, std::string authToken,
                         std::optional<UploadContext> context, TokenStore* tokens, std::string uuid)
    : uuid_(std::move(uuid)),
      recording_(std::move(recording)),
      hostname_(std::move(hostname)),
      authToken_(std::move(authToken)),
      uploadContext_(std::move(context)),
      tokens_(tokens) {}

LogUploader::~LogUploader() = default;

void LogUploader::bindFileUploader() {
    fileUploader_->setPriority(kLowTaskPriority);
    // The uploader owns the file uploader, which holds this handler; a strong pointer here would
    // form a cycle and keep both alive.
    std::weak_ptr<LogUploader> weak = weak_from_this();
    fileUploader_->setDidUploadHandler(
        [weak](const std::shared_ptr<FileUploader>&, const std::optional<UploadError>& error) {
            auto self = weak.lock();
            if (!self) return;
            if (error)
                self->sendEvent(eventOf(EventKind::error, *error));
            else
                self->sendEvent(eventOf(EventKind::uploadedLogs));
        });
}

// Only queues the event. What it does depends on the state when it is handled: it can start a
// collection, move on to the upload or be ignored.
void LogUploader::upload() { sendEvent(eventOf(EventKind::upload)); }

bool LogUploader::canUpload() const {
    return state_.kind == Kind::initial || state_.kind == Kind::collectingLogs || state_.kind == Kind::uploading;
}

// Without a context there is no session to hold the cookie yet; setUploadContext puts it in later
// from authToken_.
void LogUploader::adoptStoredToken(std::string token) {
    authToken_ = std::move(token);
    if (uploadContext_) putSignInCookie(uploadContext_->session, hostname_, authToken_);
}

// The cookie goes in before the file uploader receives the context, so the session is already
// signed in when it gets there. The file uploader takes its copy before the move empties the
// parameter.
void LogUploader::setUploadContext(UploadContext context) {
    putSignInCookie(context.session, hostname_, authToken_);
    if (fileUploader_) fileUploader_->setUploadContext(context);
    uploadContext_ = std::move(context);
}

void LogUploader::setCompletionHandler(CompletionHandler handler) { completionHandler_ = std::move(handler); }

void LogUploader::sendEvent(Event event) {
    brv::dispatch::postToMain(*this, &LogUploader::handleEvent, std::move(event));
}

// The fallback lets handleEvent log the event it drops for want of a context.
Logger LogUploader::logger() const { return uploadContext_ ? uploadContext_->logger : daemonLogger(); }

std::string LogUploader::subject() const { return "[Log Uploader, guid: " + recording_->guid + "]"; }

// ---------------------------------------------------------------------------
// The state machine

void LogUploader::handleEvent(const Event& event) {
    BRV_CHECK_ON_MAIN_QUEUE();
    // The handlers below may call out to the daemon, which may drop us.
    const auto self = shared_from_this();
    const Logger log = logger();
    if (!uploadContext_) {
        // A daemon bug; dropping the event keeps the other uploads going.
        log.log(LogType::Fault, "[Log Uploader, guid: %s] No upload context to handle event: %s",
                recording_->guid.c_str(), event.description().c_str());
        return;
    }
    machine::logHandling(log, subject(), event.description());

    switch (event.kind) {
    case EventKind::upload: handleUpload(log, event); return;
    case EventKind::uploadedLogs:
        // A report can arrive after a reset has moved the state on. Accepting it in initial, for
        // example, would mark logs as uploaded that are about to be collected anew.
        if (state_.kind != Kind::uploading) {
            logUnhandled(log, event);
            return;
        }
        // The state change and the archive's removal come first, so the completion handler already
        // sees the uploaded state.
        transition(stateOf(Kind::uploaded));
        if (completionHandler_) completionHandler_(self, std::nullopt);
        return;
    // Accepted in every state. It starts nothing by itself: a new collection needs another upload
    // event. A script still running is not stopped; its result is discarded when it arrives.
    case EventKind::reset: transition(stateOf(Kind::initial)); return;
    // Pause changes no state; the current state only decides how the event is logged.
    case EventKind::pause:
        if (state_.kind == Kind::uploaded || state_.kind == Kind::failed)
            logIgnored(log, event);
        else
            logUnhandled(log, event);
        return;
    case EventKind::error: handleError(log, event, self); return;
    }
}

// The same event means "start", "go on" or "resume" depending on the state. A first upload event
// leads from initial to collectingLogs; the one sent by collectionFinished leads on to uploading.
void LogUploader::handleUpload(const Logger& log, const Event& event) {
    switch (state_.kind) {
    case Kind::initial: transition(stateOf(Kind::collectingLogs)); return;
    case Kind::collectingLogs:
        // Only the outcome of this process's own run moves on. A run still
        // going will send its own event; an uploader restored in this state
        // (the daemon stopped while the script ran) has no archive it can
        // trust and collects again.
        if (collectionSucceeded_) {
            // The success is used up here, so it cannot let a later collection skip its own run.
            collectionSucceeded_ = false;
            transition(stateOf(Kind::uploading));
        } else if (collectionRunning_) {
            logIgnored(log, event);
        } else {
            // Entering the same state again is deliberate: transition runs the entry work each
            // time, so this starts a fresh script run.
            transition(stateOf(Kind::collectingLogs));
        }
        return;
    // Entering uploading again calls uploadFiles once more. An uploader decoded in this state
    // needs that, because decode starts nothing.
    case Kind::uploading:
    case Kind::failed: transition(stateOf(Kind::uploading)); return;
    case Kind::uploaded: logUnhandled(log, event); return;
    }
}

// The first error wins: it sets the failed state and its message and is reported once. Errors that
// follow while the state is failed are only logged.
void LogUploader::handleError(const Logger& log, const Event& event, const std::shared_ptr<LogUploader>& self) {
    const UploadError error = event.error.value_or(UploadError{LogUploaderError{"Unknown error"}});
    if (state_.kind == Kind::failed) {
        log.log(LogType::Error, "Error while already in error state '%s'. Ignoring subsequent error: '%s'\n'%s",
                state_.description().c_str(), describe(error).c_str(), localizedDescription(error).c_str());
        return;
    }
    if (state_.kind == Kind::uploaded) {
        // The archive reached the server and the daemon was told: a late
        // error must not report a second, contrary outcome.
        logIgnored(log, event);
        return;
    }
    log.log(LogType::Error, "Error in state '%s', error: '%s'\n'%s", state_.description().c_str(),
            describe(error).c_str(), localizedDescription(error).c_str());
    // The state keeps only the localized text, which encode saves; the completion handler gets the
    // full error.
    transition(stateOf(Kind::failed, localizedDescription(error)));
    if (completionHandler_) completionHandler_(self, error);
}

// Logged as a fault, unlike logIgnored, which is for events that are expected in the current
// state.
void LogUploader::logUnhandled(const Logger& log, const Event& event) const {
    log.log(LogType::Fault, "Unhandled event '%s' when in state '%s'", event.description().c_str(),
            state_.description().c_str());
}

void LogUploader::logIgnored(const Logger& log, const Event& event) const {
    log.log(LogType::Default, "Ignoring event '%s' when in state '%s'", event.description().c_str(),
            state_.description().c_str());
}

// Does not check whether the move is allowed; the event handlers decide that. The entry work also
// runs when the new state equals the old one, which handleUpload relies on to start a collection
// or an upload again.
void LogUploader::transition(State to) {
    // No retry timer of its own: its file retries, on its own timer.
    machine::logTransition(logger(), subject(), state_.description(), to.description());
    // Comes after the log line, which needs the old state, and before stateChanged and the entry
    // work, which have to see the new one.
    state_ = std::move(to);
    if (uploadContext_) uploadContext_->stateChanged();

    switch (state_.kind) {
    case Kind::initial:
        // The limiter is told to forget the file uploader before the reset, so it does not go on
        // tracking an upload from the abandoned attempt.
        forgetFileUploader();
        fileUploader_->reset();
        return;
    case Kind::collectingLogs: collectLogs(); return;
    case Kind::uploading: uploadFiles(); return;
    case Kind::uploaded:
        cleanUpLogs();
        logger().log(LogType::Default, "Uploaded logs: %s", recording_->guid.c_str());
        return;
    case Kind::failed:
        forgetFileUploader();
        fileUploader_->cancel();
        // Nothing lists a log upload that gave up: its archive would stay in
        // the archive directory for good.
        if (struct stat attributes{}; ::lstat(fileUploader_->file()->path.c_str(), &attributes) == 0) cleanUpLogs();
        return;
    }
}

// Does nothing without a context or a limiter, so transition can call it unconditionally.
void LogUploader::forgetFileUploader() {
    if (uploadContext_ && uploadContext_->uploadLimiter)
        uploadContext_->uploadLimiter->forgetUploadables({Uploadable::fileUploader(fileUploader_)});
}

void LogUploader::uploadFiles() {
    const Logger log = logger();
    log.log(LogType::Default, "Uploading logs: %s", recording_->guid.c_str());
    if (fileUploader_->state().kind == FileUploader::State::Kind::uploaded) {
        log.log(LogType::Default, "Uploaded logs: %s", recording_->guid.c_str());
        // The file uploader reported once, before the daemon stopped; it will
        // not report again, so finish here instead of waiting for ever.
        sendEvent(eventOf(EventKind::uploadedLogs));
        return;
    }
    fileUploader_->upload();
}

// When the configuration keeps archives, the file stays on disk, after a failure too. A removal
// that fails is logged and does not change the state.
void LogUploader::cleanUpLogs() {
    if (!Config::removeLogArchiveAfterUpload()) return;
    const std::string& path = fileUploader_->file()->path;
    if (unlink(path.c_str()) == 0) {
        logger().log(LogType::Default, "Removed log archive at: %s", path.c_str());
    } else {
        // errno is read first, before the calls to logger and log below could overwrite it.
        const brv::Error error = brv::fileError(errno, path);
        logger().log(LogType::Default, "Could not remove log archive at: %s, error: %s", path.c_str(),
                     error.message().c_str());
    }
}

// ---------------------------------------------------------------------------
// Collection

void LogUploader::collectLogs() {
    // Clears a success that was never used. If a reset is handled between collectionFinished and
    // its queued upload event, that event starts a new collection with the flag still set, and the
    // next upload event would skip to uploading while the script runs.
    collectionSucceeded_ = false;
    const std::string script = collectLogsScript();
    if (script.empty()) {
        sendEvent(eventOf(EventKind::error, LogUploaderError{"Could not find collect_logs.sh in mach-o segment: "
                                                             "__TEXT, section: collect_logs.sh"}));
        return;
    }

    const std::string archive = Config::archiveDirectory();
    // The script only packs this copy, with the secrets taken out: nothing
    // that signs in or signs a URL may leave the machine.
    brv::Error stateError;
    if (!writeStateForLogArchive(archive, recording_->guid, currentRecordingState(), &stateError)) {
        // The rest of the logs are still worth having; the script reports the missing file.
        logger().log(LogType::Error, "Could not write the daemon state for the log archive: %s",
                     stateError.message().c_str());
    }

    // Built here on the main queue, so the background block works on its own copies and does not
    // touch the members.
    auto arguments = collectLogsArguments(*recording_, uuid_, archive);
    // Suppose run 1 is going when a reset and a new upload start run 2. When run 1 ends, its
    // number 1 no longer equals collectionRun_, now 2, and its result is dropped.
    const std::uint64_t run = ++collectionRun_;
    collectionRunning_ = true;
    // The script may outlive the uploader; the outcome is then dropped instead of keeping the
    // object alive for the whole run.
    std::weak_ptr<LogUploader> weak = weak_from_this();
    // runScript blocks until the process ends, so it must not run on the main queue. The nested
    // block brings the outcome back there before any member is used.
    brv::dispatch::globalAsync([weak, run, arguments = std::move(arguments), archive, script] {
        ScriptOutcome outcome = runScript(arguments, archive, script);
        brv::dispatch::mainQueue().async([weak, run, outcome = std::move(outcome)] {
            if (auto self = weak.lock()) self->collectionFinished(run, outcome);
        });
    });
}

void LogUploader::collectionFinished(std::uint64_t run, const ScriptOutcome& outcome) {
    const Logger log = logger();
    // A process that was never launched has no output to show. This comes before the checks below,
    // so the output of an overtaken or stopped run is logged too.
    if (outcome.kind != ScriptOutcome::Kind::launchFailed) {
        log.log(LogType::Default, "****** Begin collect_logs.sh execution log ******");
        log.logData(outcome.standardError, LogType::Default);
        log.log(LogType::Default, "****** End collect_logs.sh execution log ******");
        log.log(LogType::Default, "****** Begin collect_logs.sh output ******");
        log.logData(outcome.standardOutput, LogType::Default);
        log.log(LogType::Default, "****** End collect_logs.sh output ******");
    }
    // Returns before collectionRunning_ is cleared, because that flag now belongs to the newer
    // run.
    if (run != collectionRun_) return;
    // The daemon is stopping: the state is saved as collecting, and the next
    // start collects again.
    if (outcome.endedByStop) return;
    // Not reached when the daemon is stopping. The flag then stays set, so an upload event that
    // still arrives is ignored and does not begin another collection.
    collectionRunning_ = false;
    // A run overtaken by a reset reports nothing: its event would act on a
    // state it no longer belongs to.
    if (state_.kind != Kind::collectingLogs) return;
    if (auto error = errorForScriptOutcome(outcome)) {
        sendEvent(eventOf(EventKind::error, std::move(*error)));
        return;
    }
    // The script goes on past a zip that failed and still ends well; without
    // its archive the collection has failed all the same, and uploading a
    // file that was never written could only fail, again and again.
    const std::string& archive = fileUploader_->file()->path;
    // lstat does not follow links, so a symbolic link or a directory at this path counts as no
    // archive. The size is not checked.
    struct stat attributes {};
    if (::lstat(archive.c_str(), &attributes) != 0 || !S_ISREG(attributes.st_mode)) {
        sendEvent(eventOf(EventKind::error, LogUploaderError{"The log collection wrote no archive at: " + archive}));
        return;
    }
    // Set before the event is sent, because handleUpload reads it to tell a finished collection
    // from one that has to be started.
    collectionSucceeded_ = true;
    sendEvent(eventOf(EventKind::upload));
}

// ---------------------------------------------------------------------------
// Saved form

QJsonObject LogUploader::encode() const {
    // The collection flags and the run number are not saved. An uploader restored in
    // collectingLogs therefore starts with both flags false, and its next upload event runs the
    // script again.
    QJsonObject state;
    state.insert("name", q(state_.name()));
    if (state_.kind == Kind::failed) state.insert("message", q(state_.message));

    QJsonObject object;
    // The token lives in the keychain; the key stays for readers of the old form.
    object.insert("authToken", QString());
    object.insert("fileUploader", fileUploader_->encode());
    object.insert("hostname", q(hostname_));
    object.insert("recording", recording_->encode());
    object.insert("state", state);
    object.insert("uuid", q(uuid_));
    return object;
}

// Stops at the first field that is missing or invalid and returns null, so no half-restored
// uploader gets out. The token is restored only after the other fields have been read.
std::shared_ptr<LogUploader> LogUploader::decode(const QJsonObject& object, TokenStore* tokens, std::string* error) {
    const auto uuid = readString(object, "uuid", error);
    if (!uuid) return nullptr;
    // The uuid names files in the archive directory.
    if (!isGuid(*uuid)) {
        if (error) *error = "Invalid uuid '" + *uuid + "'";
        return nullptr;
    }
    auto hostname = readString(object, "hostname", error);
    if (!hostname) return nullptr;
    const auto recordingObject = readObject(object, "recording", error);
    if (!recordingObject) return nullptr;
    auto recording = Recording::decode(*recordingObject, error);
    if (!recording) return nullptr;
    auto savedState = readNamedState(object, kNames, Kind::failed, error);
    if (!savedState) return nullptr;
    State state = stateOf(savedState->first, std::move(savedState->second));
    const auto fileObject = readObject(object, "fileUploader", error);
    if (!fileObject) return nullptr;
    auto fileUploader = FileUploader::decode(*fileObject, error);
    if (!fileUploader) return nullptr;

    // A saved "ab12..." becomes "AB12...", the form under which make stored the token.
    const std::string account = QString::fromStdString(*uuid).toUpper().toStdString();
    std::string token = restoreAuthToken(object, tokens, account);

    // The context is not part of the saved form, so setUploadContext must be called before the
    // restored uploader can handle events.
    auto uploader = std::shared_ptr<LogUploader>(
        new LogUploader(std::move(recording), std::move(*hostname), std::move(token), std::nullopt, tokens, account));
    // Assigned directly, not through transition, so restoring runs no entry work: no script or
    // upload starts until an event is sent.
    uploader->state_ = std::move(state);
    uploader->fileUploader_ = std::move(fileUploader);
    // The priority and the result handler are set anew for the decoded file uploader. This needs
    // fileUploader_ in place and the shared_ptr already made.
    uploader->bindFileUploader();
    return uploader;
}

}  // namespace brivarod
