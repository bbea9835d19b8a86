/*
 * Drives the upload of one recording through a small state machine and leaves the transfers to one
 * FileUploader per file. Upload, pause and reset requests and the files' outcomes become events
 * posted to the main queue; handleEvent decides whether the state allows them, and transition
 * stores the new state and passes it on to the files. The recording is uploaded when all its file
 * uploaders are, and failed on the first error. An upload context must be set before events have
 * any effect. encode and decode carry the state, the recording and the file uploaders, while the
 * token goes through the TokenStore.
 */
#include "brivarod/RecordingUploader.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QString>
#include <QVariantList>

#include "brivarod/Extensions/JsonReading.h"
#include "brivarod/Networking/UrlSession.h"
#include "brivarod/PersistenceCoordinator.h"
#include "brivarod/SavedStates.h"
#include "brivarod/SignIn.h"
#include "brivarod/StateFiles.h"
#include "brivarod/TokenStore.h"
#include "brivarod/UploadLimiter.h"
#include "brivarod/Uploadable.h"
#include "dispatch/MainThread.h"

namespace brivarod {

using Kind = RecordingUploader::State::Kind;
using EventKind = RecordingUploader::Event::Kind;

namespace {

// The recording uploader's names, in one place.
constexpr auto kNames = machine::names<Kind, 5, EventKind, 5>("RecordingUploader.State",
                                                              {{Kind::initial, "initial"},
                                                               {Kind::uploading, "uploading"},
                                                               {Kind::uploaded, "uploaded"},
                                                               {Kind::paused, "paused"},
                                                               {Kind::failed, "failed"}},
                                                              {{EventKind::upload, "upload"},
                                                               {EventKind::uploadedFiles, "uploadedFiles"},
                                                               {EventKind::reset, "reset"},
                                                               {EventKind::pause, "pause"},
                                                               {EventKind::error, "error"}});

RecordingUploader::State stateOf(Kind kind, std::string message = {}) {
    return RecordingUploader::State{kind, std::move(message)};
}

RecordingUploader::Event eventOf(EventKind kind, std::optional<UploadError> error = std::nullopt) {
    return RecordingUploader::Event{kind, std::move(error)};
}

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// ---------------------------------------------------------------------------
// State and event

std::string RecordingUploader::State::name() const { return kNames.name(kind); }

std::string RecordingUploader::State::description() const {
    if (kind == Kind::failed) return name() + "(message: " + message + ")";
    return name();
}

std::string RecordingUploader::Event::description() const {
    std::string text = kNames.name(kind);
    if (kind == EventKind::error) text += "(error: " + (error ? describe(*error) : std::string("none")) + ")";
    return text;
}

// ---------------------------------------------------------------------------
// Life

std::shared_ptr<RecordingUploader> RecordingUploader::make(std::shared_ptr<Recording> recording, std::string hostname,
                                                           std::string authToken, std::optional<UploadContext> context,
                                                           TokenStore* tokens) {
    // The store needs the token here, before it is moved into the uploader below; the recording
    // pointer is moved there as well.
    if (tokens) tokens->set(recording->guid, authToken);
    auto uploader = std::shared_ptr<RecordingUploader>(
        new RecordingUploader(std::move(recording), std::move(hostname), std::move(authToken), std::nullopt, tokens));
    for (const auto& file : uploader->recording_->files)
        uploader->fileUploaders_.push_back(
            FileUploader::make(file, uploader->hostname_, uploader->recording_->deliveryId, std::nullopt, {}));
    // Binding has to wait until a shared_ptr owns the uploader: bindFileUploader takes
    // weak_from_this, which would be empty inside the constructor.
    uploader->bindFileUploaders();
    if (context) uploader->setUploadContext(std::move(*context));
    return uploader;
}

RecordingUploader::RecordingUploader(std::shared_ptr<Recording> recording, std::string hostname, std::string authToken,
                                     std::optional<UploadContext> context, TokenStore* tokens)
    : recording_(std::move(recording)),
      hostname_(std::move(hostname)),
      authToken_(std::move(authToken)),
      uploadContext_(std::move(context)),
      tokens_(tokens) {}

RecordingUploader::~RecordingUploader() = default;

void RecordingUploader::bindFileUploaders() {
    for (const auto& fileUploader : fileUploaders_) bindFileUploader(fileUploader);
}

void RecordingUploader::bindFileUploader(const std::shared_ptr<FileUploader>& fileUploader) {
    // The file uploaders may outlive us (a transfer finishing after the
    // recording was deleted); their outcome then goes nowhere.
    std::weak_ptr<RecordingUploader> weak = weak_from_this();
    fileUploader->setDidUploadHandler(
        [weak](const std::shared_ptr<FileUploader>&, const std::optional<UploadError>& error) {
            if (auto self = weak.lock()) self->fileUploaderDidFinish(error);
        });
}

// A file's success counts only when no other file is outstanding: with three files, the first two
// successes return from the loop and the third posts uploadedFiles. An error is posted at once,
// without waiting for the others.
void RecordingUploader::fileUploaderDidFinish(const std::optional<UploadError>& error) {
    if (deleted_) return;
    if (error) {
        sendEvent(eventOf(EventKind::error, *error));
        return;
    }
    for (const auto& fileUploader : fileUploaders_)
        if (fileUploader->state().kind != FileUploader::State::Kind::uploaded) return;
    sendEvent(eventOf(EventKind::uploadedFiles));
}

void RecordingUploader::upload() { sendEvent(eventOf(EventKind::upload)); }
void RecordingUploader::pause() { sendEvent(eventOf(EventKind::pause)); }
void RecordingUploader::reset() { sendEvent(eventOf(EventKind::reset)); }

// The state does not change inside upload, pause or reset; it changes when the main queue runs
// handleEvent. A caller that reads the state right after one of them may still see the old one.
void RecordingUploader::sendEvent(Event event) {
    brv::dispatch::postToMain(*this, &RecordingUploader::handleEvent, std::move(event));
}

// Bypasses the events and leaves state_ as it is. deleted_ is set first so that an outcome
// reported during or after the cancels is dropped in fileUploaderDidFinish.
void RecordingUploader::cancelForDeletion() {
    deleted_ = true;
    // The daemon has let go of us: no outcome of ours may start a log upload.
    completionHandler_ = nullptr;
    forgetFileUploaders();
    const auto fileUploaders = fileUploaders_;
    for (const auto& fileUploader : fileUploaders) fileUploader->cancel();
    if (tokens_) tokens_->remove(recording_->guid);
}

// Narrower than the state machine: handleEvent also accepts an upload event in the failed state.
// Code that asks here first has to reset a failed recording before it can upload again.
bool RecordingUploader::canUpload() const {
    return state_.kind == Kind::initial || state_.kind == Kind::uploading || state_.kind == Kind::paused;
}

// A new token has to reach three places: the member for a context set later, the cookie of the
// session in use, and the store. The last two are skipped when there is no context or no store.
void RecordingUploader::setAuthToken(std::string token) {
    authToken_ = std::move(token);
    if (uploadContext_) putSignInCookie(uploadContext_->session, hostname_, authToken_);
    if (tokens_) tokens_->set(recording_->guid, authToken_);
}

// Same as setAuthToken except that nothing is written to the store, so a token read from there is
// not written back.
void RecordingUploader::adoptStoredToken(std::string token) {
    authToken_ = std::move(token);
    if (uploadContext_) putSignInCookie(uploadContext_->session, hostname_, authToken_);
}

void RecordingUploader::setUploadContext(UploadContext context) {
    // The cookie goes into the session before the file uploaders are handed it, so that none of
    // them gets a session without the sign-in. The context is moved into the member last because
    // the loop still passes it on.
    putSignInCookie(context.session, hostname_, authToken_);
    for (const auto& fileUploader : fileUploaders_) fileUploader->setUploadContext(context);
    uploadContext_ = std::move(context);
}

void RecordingUploader::setCompletionHandler(CompletionHandler handler) { completionHandler_ = std::move(handler); }

Logger RecordingUploader::logger() const { return uploadContext_ ? uploadContext_->logger : daemonLogger(); }

std::string RecordingUploader::subject() const { return "[Recording Uploader, guid: " + recording_->guid + "]"; }

// ---------------------------------------------------------------------------
// The state machine

void RecordingUploader::handleEvent(const Event& event) {
    // Everything below reads and changes state_ without a lock, which holds only because events
    // run one at a time on this queue.
    BRV_CHECK_ON_MAIN_QUEUE();
    // The completion handler may drop the daemon's reference to us.
    const auto self = shared_from_this();
    const Logger log = logger();
    const std::string& guid = recording_->guid;
    if (!uploadContext_) {
        // A daemon bug; dropping the event keeps the other uploads going.
        log.log(LogType::Fault, "[Recording Uploader, guid: %s] No upload context to handle event: %s", guid.c_str(),
                event.description().c_str());
        return;
    }
    machine::logHandling(log, subject(), event.description());

    // A copy, since transition overwrites state_; the messages below must name the state in which
    // the event arrived.
    const State current = state_;
    const auto unhandled = [&] {
        log.log(LogType::Fault, "Unhandled event '%s' when in state '%s'", event.description().c_str(),
                current.description().c_str());
    };
    const auto ignored = [&] {
        log.log(LogType::Default, "Ignoring event '%s' when in state '%s'", event.description().c_str(),
                current.description().c_str());
    };

    switch (event.kind) {
    case EventKind::upload:
        // An upload event is accepted again while uploading, paused or failed. transition then
        // runs uploadFiles again, which starts the files that are not uploaded yet.
        if (current.kind == Kind::uploaded)
            unhandled();
        else
            transition(stateOf(Kind::uploading));
        return;
    case EventKind::uploadedFiles:
        // A pause may be handled before an uploadedFiles event that is posted after it. The event
        // is then refused here, but the outcome can still be reported: the next upload posts it
        // again if all files are still uploaded.
        if (current.kind != Kind::uploading) {
            unhandled();
            return;
        }
        transition(stateOf(Kind::uploaded));
        if (completionHandler_) completionHandler_(self, std::nullopt);
        return;
    case EventKind::reset: transition(stateOf(Kind::initial)); return;
    case EventKind::pause:
        if (current.kind == Kind::initial || current.kind == Kind::uploading)
            transition(stateOf(Kind::paused));
        else
            ignored();
        return;
    case EventKind::error: {
        // An error event without a payload still has to fail the recording, so it gets an internal
        // error as its content.
        const UploadError error = event.error.value_or(
            UploadError{FileUploaderError{FileUploaderError::Kind::internalError, "Error event without an error"}});
        // The first error wins. More can arrive from other files of the same recording, and the
        // completion handler is not called for them.
        if (current.kind == Kind::failed) {
            log.log(LogType::Error, "Error while already in error state '%s'. Ignoring subsequent error: '%s'\n'%s",
                    current.description().c_str(), describe(error).c_str(), localizedDescription(error).c_str());
            return;
        }
        if (current.kind == Kind::uploaded) {
            // Every file is on the server and the daemon was told so; a late
            // error must not report a second, contrary outcome.
            ignored();
            return;
        }
        log.log(LogType::Error, "Error in state '%s', error: '%s'\n'%s", current.description().c_str(),
                describe(error).c_str(), localizedDescription(error).c_str());
        transition(stateOf(Kind::failed, localizedDescription(error)));
        if (completionHandler_) completionHandler_(self, error);
        return;
    }
    }
}

void RecordingUploader::transition(State to) {
    // No retry timer of its own: its files retry, each on its own timer.
    machine::logTransition(logger(), subject(), state_.description(), to.description());
    // The state is stored before stateChanged runs and before the files are told, so whatever
    // either of them reads back is the new state.
    state_ = std::move(to);
    if (uploadContext_) uploadContext_->stateChanged();

    // Copies: a file uploader's answer may come back into us while we loop.
    const auto fileUploaders = fileUploaders_;
    switch (state_.kind) {
    case Kind::initial:
        // The limiter drops our files before they are reset, paused or cancelled. The uploading
        // branch leaves it alone because its files still want their slots.
        forgetFileUploaders();
        for (const auto& fileUploader : fileUploaders) fileUploader->reset();
        return;
    case Kind::uploading: uploadFiles(); return;
    case Kind::uploaded: logger().log(LogType::Default, "Uploaded recording: %s", recording_->path.c_str()); return;
    case Kind::paused:
        forgetFileUploaders();
        for (const auto& fileUploader : fileUploaders) fileUploader->pause();
        return;
    case Kind::failed:
        forgetFileUploaders();
        for (const auto& fileUploader : fileUploaders) fileUploader->cancel();
        return;
    }
}

void RecordingUploader::uploadFiles() {
    const Logger log = logger();
    log.log(LogType::Default, "Uploading recording: %s", recording_->path.c_str());
    std::vector<std::shared_ptr<FileUploader>> pending;
    for (const auto& fileUploader : fileUploaders_)
        if (fileUploader->state().kind != FileUploader::State::Kind::uploaded) pending.push_back(fileUploader);
    // A recording without files also ends here. The event is posted, not handled in place, as this
    // still runs inside the transition to uploading, the one state in which handleEvent accepts
    // it.
    if (pending.empty()) {
        log.log(LogType::Default, "Uploaded recording: %s", recording_->path.c_str());
        sendEvent(eventOf(EventKind::uploadedFiles));
        return;
    }
    // Each upload is posted: no file can move us on while we loop. A file
    // that fails moves us to failed later, whose cancel follows its upload.
    for (const auto& fileUploader : pending) fileUploader->upload();
}

void RecordingUploader::forgetFileUploaders() {
    if (!uploadContext_ || !uploadContext_->uploadLimiter) return;
    // The parts go too: otherwise a slot freed by one of our files could be
    // handed to one of our own waiting parts just before it is stopped.
    std::vector<Uploadable> uploadables;
    for (const auto& fileUploader : fileUploaders_) {
        uploadables.push_back(Uploadable::fileUploader(fileUploader));
        for (const auto& partUploader : fileUploader->partUploaders())
            uploadables.push_back(Uploadable::partUploader(partUploader));
    }
    uploadContext_->uploadLimiter->forgetUploadables(uploadables);
}

// ---------------------------------------------------------------------------
// Status

QVariantMap RecordingUploader::status() const {
    // The state is written by its bare name and the error key exists only in failed, so a reader
    // should test for that key.
    QVariantMap entry;
    entry.insert("guid", q(recording_->guid));
    entry.insert("sessionId", q(recording_->sessionId));
    entry.insert("deliveryId", q(recording_->deliveryId));
    entry.insert("state", q(state_.name()));
    if (state_.kind == Kind::failed) entry.insert("error", q(state_.message));
    QVariantList files;
    for (const auto& fileUploader : fileUploaders_) files.append(fileUploader->status());
    entry.insert("files", files);
    return entry;
}

// ---------------------------------------------------------------------------
// Saved form

QJsonObject RecordingUploader::encode(JsonStandIns* standIns) const {
    // decode reads this pair back through readNamedState with the same name table, so renaming a
    // state in kNames breaks files saved before.
    QJsonObject state;
    state.insert("name", q(state_.name()));
    if (state_.kind == Kind::failed) state.insert("message", q(state_.message));

    QJsonArray fileUploaders;
    for (const auto& fileUploader : fileUploaders_) fileUploaders.append(fileUploader->encode(standIns));

    QJsonObject object;
    // The token lives in the keychain; the key stays for readers of the old form.
    object.insert("authToken", QString());
    object.insert("fileUploaders", fileUploaders);
    object.insert("hostname", q(hostname_));
    // The recording's JSON text is cached and keyed by the number of files plus their parts. With
    // 3 files and no parts the key is 3; once one file has 4 parts it is 7 and the text is made
    // anew. A change to the recording that leaves this sum as it was keeps the cached text.
    if (standIns) {
        std::size_t pieces = recording_->files.size();
        for (const auto& file : recording_->files) pieces += file->parts.size();
        if (!encodedRecordingText_ || encodedRecordingText_->first != pieces)
            encodedRecordingText_ = std::make_pair(pieces, JsonStandIns::indentedText(recording_->encode()));
        object.insert("recording", standIns->forText(encodedRecordingText_->second));
    } else {
        object.insert("recording", recording_->encode());
    }
    object.insert("state", state);
    return object;
}

std::shared_ptr<RecordingUploader> RecordingUploader::decode(const QJsonObject& object, TokenStore* tokens,
                                                             std::string* error) {
    const auto recordingObject = readObject(object, "recording", error);
    if (!recordingObject) return nullptr;
    auto recording = Recording::decode(*recordingObject, error);
    if (!recording) return nullptr;

    auto savedState = readNamedState(object, kNames, Kind::failed, error);
    if (!savedState) return nullptr;
    State state = stateOf(savedState->first, std::move(savedState->second));

    auto hostname = readString(object, "hostname", error);
    if (!hostname) return nullptr;

    const auto encodedFileUploaders = readArray(object, "fileUploaders", error);
    if (!encodedFileUploaders) return nullptr;
    std::vector<std::shared_ptr<FileUploader>> decoded;
    for (const QJsonValue& value : *encodedFileUploaders) {
        if (!value.isObject()) {
            setWrongTypeError(error, "fileUploaders");
            return nullptr;
        }
        auto fileUploader = FileUploader::decode(value.toObject(), error);
        if (!fileUploader) return nullptr;
        decoded.push_back(std::move(fileUploader));
    }

    // Comes after the last check that can reject the entry, so the store is not consulted for a
    // rejected one, and before the recording is moved away, since it needs the guid.
    std::string token = restoreAuthToken(object, tokens, recording->guid);

    auto uploader = std::shared_ptr<RecordingUploader>(
        new RecordingUploader(std::move(recording), std::move(*hostname), std::move(token), std::nullopt, tokens));
    // Set directly and not through transition: restoring posts no event and calls no stateChanged.
    // For a recording saved as uploading, uploadFiles runs only once an upload event is handled.
    uploader->state_ = std::move(state);

    // One file uploader per file, in the recording's order. A file that has
    // none in the entry gets a new one: without it the recording would count
    // as uploaded with that file never sent.
    for (const auto& file : uploader->recording_->files) {
        std::shared_ptr<FileUploader> match;
        for (auto& candidate : decoded) {
            if (candidate && candidate->file()->path == file->path) {
                // Moving the match out empties its place in decoded, so a saved uploader is used
                // at most once and the loop after this one sees what is left.
                match = std::move(candidate);
                break;
            }
        }
        if (!match) {
            daemonLogger().log(LogType::Error,
                               "[Recording Uploader, guid: %s] No saved upload of file: %s, starting anew",
                               uploader->recording_->guid.c_str(), file->path.c_str());
            match = FileUploader::make(file, uploader->hostname_, uploader->recording_->deliveryId, std::nullopt, {});
        }
        uploader->fileUploaders_.push_back(std::move(match));
    }
    // Saved uploaders that matched no file are kept behind the others; they count like the rest
    // when fileUploaderDidFinish looks for unfinished files.
    for (auto& rest : decoded)
        if (rest) uploader->fileUploaders_.push_back(std::move(rest));
    uploader->bindFileUploaders();
    return uploader;
}

}  // namespace brivarod
