#include "FileUploader.h"

#include <cstdio>

#include <QJsonArray>
#include <QJsonValue>
#include <QString>
#include <QVariantList>

#include "ErrorResponseLog.h"
#include "Extensions/JsonReading.h"
#include "Extensions/StringAdditions.h"
#include "Networking/UrlSession.h"
#include "PersistenceCoordinator.h"
#include "SavedStates.h"
#include "StateFiles.h"
#include "UploadLimiter.h"
#include "Uploadable.h"
#include "dispatch/MainThread.h"

namespace brivarod {

using Kind = FileUploader::State::Kind;
using EventKind = FileUploader::Event::Kind;

namespace {

// The file uploader's names, in one place.
constexpr auto kNames = machine::names<Kind, 14, EventKind, 13>(
    "FileUploader.State",
    {{Kind::uploadingDirect, "uploadingDirect"},
     {Kind::resettingUpload, "resettingUpload"},
     {Kind::initiatingMultipartUpload, "initiatingMultipartUpload"},
     {Kind::uploadingParts, "uploadingParts"},
     {Kind::requestingUrlToCompleteMultipartUpload, "requestingUrlToCompleteMultipartUpload"},
     {Kind::completingMultipartUpload, "completingMultipartUpload"},
     {Kind::completingUpload, "completingUpload"},
     {Kind::paused, "paused"},
     {Kind::failed, "failed"},
     {Kind::initial, "initial"},
     {Kind::initiatingUpload, "initiatingUpload"},
     {Kind::uploaded, "uploaded"},
     {Kind::cancelled, "cancelled"},
     {Kind::waiting, "waiting"}},
    {{EventKind::initiatedUpload, "initiatedUpload"},
     {EventKind::initiatedMultipartUpload, "initiatedMultipartUpload"},
     {EventKind::receivedUrlToCompleteMultipartUpload, "receivedUrlToCompleteMultipartUpload"},
     {EventKind::error, "error"},
     {EventKind::upload, "upload"},
     {EventKind::completedResettingUpload, "completedResettingUpload"},
     {EventKind::uploadedDirect, "uploadedDirect"},
     {EventKind::uploadedParts, "uploadedParts"},
     {EventKind::completedMultipartUpload, "completedMultipartUpload"},
     {EventKind::completedUpload, "completedUpload"},
     {EventKind::cancel, "cancel"},
     {EventKind::pause, "pause"},
     {EventKind::reset, "reset"}});

// Which payload keys each case carries, in the saved form and in the text form.
struct Shape {
    bool fileIdentifier = false;
    bool contentStoreUploadId = false;
    bool optionalContentStoreUploadId = false;
    bool signedUrl = false;
};

Shape shapeOf(Kind kind) {
    switch (kind) {
    case Kind::uploadingDirect:
    case Kind::initiatingMultipartUpload: return {true, false, false, true};
    case Kind::resettingUpload: return {true, false, false, false};
    case Kind::uploadingParts:
    case Kind::requestingUrlToCompleteMultipartUpload: return {true, true, false, false};
    case Kind::completingMultipartUpload: return {true, true, false, true};
    case Kind::completingUpload: return {true, false, true, false};
    default: return {};
    }
}

FileUploader::State payloadState(Kind kind, std::string f, std::optional<std::string> c = std::nullopt,
                                 std::optional<std::string> u = std::nullopt) {
    FileUploader::State state;
    state.kind = kind;
    state.fileIdentifier = std::move(f);
    state.contentStoreUploadId = std::move(c);
    state.signedUrl = std::move(u);
    return state;
}

FileUploader::State plainState(Kind kind) {
    FileUploader::State state;
    state.kind = kind;
    return state;
}

// The state whose work a paused state stands for.
const FileUploader::State& unwrapPaused(const FileUploader::State& state) {
    const FileUploader::State* s = &state;
    while (s->kind == Kind::paused && s->inner) s = s->inner.get();
    return *s;
}

bool bytesAreFileSize(Kind kind) {
    return kind == Kind::requestingUrlToCompleteMultipartUpload || kind == Kind::completingMultipartUpload ||
           kind == Kind::completingUpload || kind == Kind::uploaded;
}

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// ---------------------------------------------------------------------------
// State

FileUploader::State FileUploader::State::uploadingDirect(std::string f, std::string u) {
    return payloadState(Kind::uploadingDirect, std::move(f), std::nullopt, std::move(u));
}
FileUploader::State FileUploader::State::resettingUpload(std::string f) {
    return payloadState(Kind::resettingUpload, std::move(f));
}
FileUploader::State FileUploader::State::initiatingMultipartUpload(std::string f, std::string u) {
    return payloadState(Kind::initiatingMultipartUpload, std::move(f), std::nullopt, std::move(u));
}
FileUploader::State FileUploader::State::uploadingParts(std::string f, std::string c) {
    return payloadState(Kind::uploadingParts, std::move(f), std::move(c));
}
FileUploader::State FileUploader::State::requestingUrlToCompleteMultipartUpload(std::string f, std::string c) {
    return payloadState(Kind::requestingUrlToCompleteMultipartUpload, std::move(f), std::move(c));
}
FileUploader::State FileUploader::State::completingMultipartUpload(std::string f, std::string c, std::string u) {
    return payloadState(Kind::completingMultipartUpload, std::move(f), std::move(c), std::move(u));
}
FileUploader::State FileUploader::State::completingUpload(std::string f, std::optional<std::string> c) {
    return payloadState(Kind::completingUpload, std::move(f), std::move(c));
}
FileUploader::State FileUploader::State::paused(State resumeState) {
    State state = plainState(Kind::paused);
    state.inner = std::make_shared<const State>(std::move(resumeState));
    return state;
}
FileUploader::State FileUploader::State::failed(State recoveryState) {
    State state = plainState(Kind::failed);
    state.inner = std::make_shared<const State>(std::move(recoveryState));
    return state;
}
FileUploader::State FileUploader::State::initial() { return plainState(Kind::initial); }
FileUploader::State FileUploader::State::initiatingUpload() { return plainState(Kind::initiatingUpload); }
FileUploader::State FileUploader::State::uploaded() { return plainState(Kind::uploaded); }
FileUploader::State FileUploader::State::cancelled() { return plainState(Kind::cancelled); }
FileUploader::State FileUploader::State::waiting() { return plainState(Kind::waiting); }

bool FileUploader::State::hasFileIdentifier() const { return shapeOf(kind).fileIdentifier; }

std::string FileUploader::State::name() const { return kNames.name(kind); }

std::string FileUploader::State::description() const {
    std::string text = name();
    if (kind == Kind::paused || kind == Kind::failed) {
        text += kind == Kind::paused ? "(resumeState: " : "(recoveryState: ";
        text += inner ? inner->description() : std::string("none");
        return text + ")";
    }
    const Shape shape = shapeOf(kind);
    if (!shape.fileIdentifier) return text;
    text += "(fileIdentifier: " + fileIdentifier;
    if (shape.contentStoreUploadId || shape.optionalContentStoreUploadId)
        text += ", contentStoreUploadId: " + contentStoreUploadId.value_or("none");
    if (shape.signedUrl) text += ", signedUrl: " + urlWithoutQuery(signedUrl.value_or(""));
    return text + ")";
}

bool FileUploader::State::operator==(const State& other) const {
    if (kind != other.kind || fileIdentifier != other.fileIdentifier || signedUrl != other.signedUrl ||
        contentStoreUploadId != other.contentStoreUploadId)
        return false;
    if (!inner || !other.inner) return !inner && !other.inner;
    return *inner == *other.inner;
}

QJsonObject FileUploader::State::encode() const {
    QJsonObject object;
    object.insert("name", q(name()));
    if (kind == Kind::paused && inner) object.insert("resumeState", inner->encode());
    if (kind == Kind::failed && inner) object.insert("recoveryState", inner->encode());
    const Shape shape = shapeOf(kind);
    if (shape.fileIdentifier) object.insert("fileIdentifier", q(fileIdentifier));
    if (shape.contentStoreUploadId) object.insert("contentStoreUploadId", q(contentStoreUploadId.value_or("")));
    if (shape.optionalContentStoreUploadId)
        object.insert("contentStoreUploadId",
                      contentStoreUploadId ? QJsonValue(q(*contentStoreUploadId)) : QJsonValue(QJsonValue::Null));
    if (shape.signedUrl) object.insert("signedUrl", q(signedUrl.value_or("")));
    return object;
}

namespace {

// A leaf case: every case but paused and failed.
std::optional<FileUploader::State> readLeafState(const std::string& name, const QJsonObject& object,
                                                 std::string* error) {
    const auto kind = kNames.stateNamed(name);
    if (!kind) {
        if (error) *error = machine::invalidCaseText(name, kNames.stateType);
        return std::nullopt;
    }
    FileUploader::State state = plainState(*kind);
    const Shape shape = shapeOf(*kind);
    if (shape.fileIdentifier) {
        auto f = readString(object, "fileIdentifier", error);
        if (!f) return std::nullopt;
        state.fileIdentifier = std::move(*f);
    }
    if (shape.contentStoreUploadId) {
        auto c = readString(object, "contentStoreUploadId", error);
        if (!c) return std::nullopt;
        state.contentStoreUploadId = std::move(*c);
    }
    if (shape.optionalContentStoreUploadId) {
        // Written as null when there is none; a missing key reads the same.
        const QJsonValue value = object.value("contentStoreUploadId");
        if (value.isString()) {
            state.contentStoreUploadId = value.toString().toStdString();
        } else if (!value.isNull() && !value.isUndefined()) {
            setWrongTypeError(error, "contentStoreUploadId");
            return std::nullopt;
        }
    }
    if (shape.signedUrl) {
        auto u = readString(object, "signedUrl", error);
        if (!u) return std::nullopt;
        state.signedUrl = std::move(*u);
    }
    return state;
}

// A saved state nests only through paused (its resume state) and failed (its
// recovery state).
const SavedStateReader<FileUploader::State>& stateReader() {
    using State = FileUploader::State;
    static const SavedStateReader<State> reader = savedStateReader<State>(
        kNames.stateType,
        [](const std::string& name) -> const char* {
            if (name == kNames.name(Kind::paused)) return "resumeState";
            if (name == kNames.name(Kind::failed)) return "recoveryState";
            return nullptr;
        },
        readLeafState,
        [](const std::string& name, State inner) {
            return name == kNames.name(Kind::paused) ? State::paused(std::move(inner))
                                                     : State::failed(std::move(inner));
        });
    return reader;
}

}  // namespace

std::optional<FileUploader::State> FileUploader::State::decode(const QJsonObject& object, std::string* error) {
    return machine::readNestedState(object, stateReader(), error);
}

// ---------------------------------------------------------------------------
// Event

FileUploader::Event FileUploader::Event::of(Kind kind) { return Event{kind, std::nullopt, {}, {}, std::nullopt}; }

FileUploader::Event FileUploader::Event::initiatedUploadWith(UploadMethod method) {
    Event event = of(Kind::initiatedUpload);
    event.uploadMethod = std::move(method);
    return event;
}

FileUploader::Event FileUploader::Event::initiatedMultipartUploadWith(std::string fileIdentifier,
                                                                      std::string contentStoreUploadId) {
    Event event = of(Kind::initiatedMultipartUpload);
    event.fileIdentifier = std::move(fileIdentifier);
    event.text = std::move(contentStoreUploadId);
    return event;
}

FileUploader::Event FileUploader::Event::receivedUrlToCompleteMultipartUploadWith(std::string url) {
    Event event = of(Kind::receivedUrlToCompleteMultipartUpload);
    event.text = std::move(url);
    return event;
}

FileUploader::Event FileUploader::Event::errorWith(UploadError error) {
    Event event = of(Kind::error);
    event.error = std::move(error);
    return event;
}

std::string FileUploader::Event::description() const {
    std::string text = kNames.name(kind);
    switch (kind) {
    case Kind::initiatedUpload: {
        if (!uploadMethod) return text;
        std::string method;
        if (const auto* d = std::get_if<DirectUpload>(&*uploadMethod))
            method = "directUpload(fileIdentifier: " + d->fileIdentifier +
                     ", signedUrl: " + urlWithoutQuery(d->signedUrl) + ")";
        else if (const auto* m = std::get_if<MultipartUpload>(&*uploadMethod))
            method = "multipartUpload(fileIdentifier: " + m->fileIdentifier +
                     ", signedUrl: " + urlWithoutQuery(m->signedUrl) + ")";
        else if (const auto* r = std::get_if<ResumeMultipartUpload>(&*uploadMethod))
            method = "resumeMultipartUpload(fileIdentifier: " + r->fileIdentifier +
                     ", contentStoreUploadId: " + r->contentStoreUploadId + ")";
        return text + "(uploadMethod: " + method + ")";
    }
    case Kind::initiatedMultipartUpload:
        return text + "(fileIdentifier: " + fileIdentifier + ", contentStoreUploadId: " + this->text + ")";
    case Kind::receivedUrlToCompleteMultipartUpload: return text + "(url: " + urlWithoutQuery(this->text) + ")";
    case Kind::error: return text + "(error: " + (error ? describe(*error) : std::string("none")) + ")";
    default: return text;
    }
}

// ---------------------------------------------------------------------------
// Life

std::shared_ptr<FileUploader> FileUploader::make(std::shared_ptr<File> file, std::string hostname,
                                                 std::string deliveryId, std::optional<UploadContext> context,
                                                 DidUploadHandler didUploadHandler) {
    return std::shared_ptr<FileUploader>(new FileUploader(std::move(file), std::move(hostname), std::move(deliveryId),
                                                          std::move(context), std::move(didUploadHandler)));
}

FileUploader::FileUploader(std::shared_ptr<File> file, std::string hostname, std::string deliveryId,
                           std::optional<UploadContext> context, DidUploadHandler didUploadHandler)
    : file_(std::move(file)),
      hostname_(std::move(hostname)),
      deliveryId_(std::move(deliveryId)),
      didUploadHandler_(std::move(didUploadHandler)),
      uploadContext_(std::move(context)) {}

FileUploader::~FileUploader() {
    // The limiter holds a strong reference while we hold a slot, so only the
    // transfer can still be running here.
    cancelDataTask();
}

void FileUploader::upload() { sendEvent(Event::of(EventKind::upload)); }
void FileUploader::pause() { sendEvent(Event::of(EventKind::pause)); }
void FileUploader::cancel() { sendEvent(Event::of(EventKind::cancel)); }
void FileUploader::reset() { sendEvent(Event::of(EventKind::reset)); }

void FileUploader::sendEvent(Event event, std::function<bool()> stillWanted) {
    brv::dispatch::postToMain(*this, &FileUploader::handleEvent, std::move(event), std::move(stillWanted));
}

Logger FileUploader::logger() const { return uploadContext_ ? uploadContext_->logger : daemonLogger(); }

std::string FileUploader::subject() const { return "[File Uploader, file: " + file_->path + "]"; }

void FileUploader::setPriority(float priority) {
    priority_ = priority;
    if (uploadingDataTask_) uploadingDataTask_->setPriority(priority);
    for (const auto& partUploader : partUploaders_) partUploader->setPriority(priority);
}

void FileUploader::setUploadContext(UploadContext context) {
    for (const auto& partUploader : partUploaders_) partUploader->setUploadContext(context);
    uploadContext_ = std::move(context);
}

void FileUploader::setDidUploadHandler(DidUploadHandler handler) { didUploadHandler_ = std::move(handler); }

bool FileUploader::sameIdentity(const FileUploader& other) const { return file_->path == other.file_->path; }

std::size_t FileUploader::identityHash() const { return std::hash<std::string>{}(file_->path); }

// ---------------------------------------------------------------------------
// The state machine

void FileUploader::handleEvent(const Event& event) {
    BRV_CHECK_ON_MAIN_QUEUE();
    const std::string& path = file_->path;
    machine::logHandling(logger(), subject(), event.description());

    const State current = state_;
    const auto ignore = [&] {
        logger().log(LogType::Default, "Ignoring event '%s' when in state '%s'", event.description().c_str(),
                     current.description().c_str());
    };
    const auto ignoreWithFile = [&] {
        logger().log(LogType::Default, "[File Uploader, file: %s] Ignoring event '%s' when in state '%s'", path.c_str(),
                     event.description().c_str(), current.description().c_str());
    };

    switch (event.kind) {
    case EventKind::initiatedUpload:
        if (current.kind == Kind::initiatingUpload && event.uploadMethod) {
            if (const auto* d = std::get_if<DirectUpload>(&*event.uploadMethod))
                transition(State::uploadingDirect(d->fileIdentifier, d->signedUrl));
            else if (const auto* m = std::get_if<MultipartUpload>(&*event.uploadMethod))
                transition(State::initiatingMultipartUpload(m->fileIdentifier, m->signedUrl));
            else if (const auto* r = std::get_if<ResumeMultipartUpload>(&*event.uploadMethod))
                transition(State::uploadingParts(r->fileIdentifier, r->contentStoreUploadId));
            return;
        }
        break;
    case EventKind::initiatedMultipartUpload:
        if (current.kind == Kind::initiatingMultipartUpload) {
            transition(State::uploadingParts(event.fileIdentifier, event.text));
            return;
        }
        break;
    case EventKind::receivedUrlToCompleteMultipartUpload:
        if (current.kind == Kind::requestingUrlToCompleteMultipartUpload) {
            transition(State::completingMultipartUpload(current.fileIdentifier,
                                                        current.contentStoreUploadId.value_or(""), event.text));
            return;
        }
        break;
    case EventKind::upload:
        switch (current.kind) {
        case Kind::paused:
        case Kind::failed: resume(*current.inner); return;
        case Kind::initial:
        case Kind::cancelled:
        case Kind::waiting: takeSlotOrWait(); return;
        case Kind::initiatingUpload:
        case Kind::resettingUpload:
        case Kind::initiatingMultipartUpload:
        case Kind::uploadingParts:
        case Kind::requestingUrlToCompleteMultipartUpload:
        case Kind::completingMultipartUpload:
        case Kind::completingUpload: transition(current); return;
        case Kind::uploadingDirect:
            if (uploadingDataTask_) {
                ignoreWithFile();
                return;
            }
            // Restored from the state file: no PUT is running, so start one,
            // but only inside a slot like every other transfer.
            switch (takeSlot()) {
            case Slot::granted: transition(current); return;
            case Slot::waiting: transition(State::waiting()); return;
            case Slot::noContext: return;
            }
            return;
        case Kind::uploaded: ignoreWithFile(); return;
        }
        break;
    case EventKind::completedResettingUpload:
        if (current.kind == Kind::resettingUpload) {
            takeSlotOrWait();
            return;
        }
        break;
    case EventKind::uploadedDirect:
        if (current.kind == Kind::uploadingDirect) {
            transition(State::completingUpload(current.fileIdentifier, std::nullopt));
            return;
        }
        break;
    case EventKind::uploadedParts:
        if (current.kind == Kind::uploadingParts) {
            transition(State::requestingUrlToCompleteMultipartUpload(current.fileIdentifier,
                                                                     current.contentStoreUploadId.value_or("")));
            return;
        }
        if (current.kind == Kind::requestingUrlToCompleteMultipartUpload) {
            ignore();
            return;
        }
        break;
    case EventKind::completedMultipartUpload:
        if (current.kind == Kind::completingMultipartUpload) {
            transition(State::completingUpload(current.fileIdentifier, current.contentStoreUploadId));
            return;
        }
        break;
    case EventKind::completedUpload:
        if (current.kind == Kind::completingUpload) {
            transition(State::uploaded());
            return;
        }
        break;
    case EventKind::cancel:
        if (current.kind == Kind::uploaded)
            ignore();
        else
            transition(State::cancelled());
        return;
    case EventKind::pause:
        if (current.kind == Kind::paused || current.kind == Kind::uploaded)
            ignore();
        else
            transition(State::paused(current));
        return;
    case EventKind::reset: transition(State::initial()); return;
    case EventKind::error:
        // Uploaded is final: a late answer of a call made earlier must not
        // fail the file again nor tell the owner a second time.
        if (current.kind == Kind::uploaded) {
            ignoreWithFile();
            return;
        }
        // Likewise once the owner has been told the file failed for good: a
        // late answer of another call must not start it again behind the
        // owner's back, nor report it a second time.
        if (current.kind == Kind::failed && faultReported_) {
            ignoreWithFile();
            return;
        }
        break;
    }

    if (current.kind == Kind::paused) {
        ignore();
        return;
    }
    if (event.kind == EventKind::error && event.error) {
        handleError(*event.error);
        return;
    }
    logger().log(LogType::Fault, "Unhandled event '%s' when in state '%s'", event.description().c_str(),
                 current.description().c_str());
}

void FileUploader::transition(State to) {
    // A pending retry belongs to the failure it was started for; whatever
    // happens next supersedes it.
    machine::changingState(retryTimer_, logger(), subject(), state_.description(), to.description());
    if (to.kind != Kind::failed) faultReported_ = false;
    // Entering the same state again (the owner asked to upload while its call
    // is out) sends the call again within the same attempt: whichever answer
    // comes first acts, and the other finds the file moved on.
    if (!(to == state_)) startNewAttempt();
    setState(to);
    enter(to);
}

void FileUploader::setState(State state) {
    state_ = std::move(state);
    if (uploadContext_) uploadContext_->stateChanged();
}

void FileUploader::enter(const State& state) {
    switch (state.kind) {
    case Kind::initial:
        cancelDataTask();
        {
            forgetPartUploaders();
            const auto partUploaders = partUploaders_;
            for (const auto& partUploader : partUploaders) partUploader->cancel();
            clearPartUploaders();
        }
        releaseSlot();
        break;
    case Kind::initiatingUpload: initiateUpload(); break;
    case Kind::uploadingDirect: uploadDirect(state.fileIdentifier, state.signedUrl.value_or("")); break;
    case Kind::resettingUpload: resetUpload(state.fileIdentifier); break;
    case Kind::initiatingMultipartUpload:
        initiateMultipartUpload(state.fileIdentifier, state.signedUrl.value_or(""));
        break;
    case Kind::uploadingParts:
        // The part uploaders take slots of their own.
        releaseSlot();
        uploadParts(state.fileIdentifier, state.contentStoreUploadId.value_or(""));
        break;
    case Kind::requestingUrlToCompleteMultipartUpload:
        requestUrlToCompleteMultipartUpload(state.fileIdentifier, state.contentStoreUploadId.value_or(""));
        break;
    case Kind::completingMultipartUpload:
        completeMultipartUpload(state.fileIdentifier, state.contentStoreUploadId.value_or(""),
                                state.signedUrl.value_or(""));
        break;
    case Kind::completingUpload:
        // The PUT has answered; its task is finished, not to be cancelled.
        uploadingDataTask_.reset();
        completeUpload(state.fileIdentifier, state.contentStoreUploadId);
        break;
    case Kind::uploaded: {
        logger().log(LogType::Default, "Uploaded file: %s", file_->path.c_str());
        releaseSlot();
        if (didUploadHandler_) didUploadHandler_(shared_from_this(), std::nullopt);
        break;
    }
    case Kind::paused: {
        cancelDataTask();
        forgetPartUploaders();
        const auto partUploaders = partUploaders_;
        for (const auto& partUploader : partUploaders) partUploader->pause();
        releaseSlot();
        break;
    }
    case Kind::failed:
    case Kind::cancelled: {
        cancelDataTask();
        forgetPartUploaders();
        const auto partUploaders = partUploaders_;
        for (const auto& partUploader : partUploaders) partUploader->cancel();
        releaseSlot();
        break;
    }
    case Kind::waiting: break;
    }
}

void FileUploader::resume(const State& state) {
    State target = state;
    while ((target.kind == Kind::paused || target.kind == Kind::failed) && target.inner) {
        State inner = *target.inner;
        target = std::move(inner);
    }
    switch (target.kind) {
    case Kind::initial:
    case Kind::cancelled:
    case Kind::waiting: takeSlotOrWait(); return;
    default: transition(target); return;
    }
}

FileUploader::Slot FileUploader::takeSlot() {
    // Without a context there is nothing to upload with: no slot, and the
    // owner is told, rather than going on as if one had been granted.
    if (!uploadContext_) {
        logger().log(LogType::Fault, "[File Uploader, file: %s] No upload context to take an upload slot with",
                     file_->path.c_str());
        sendEvent(Event::errorWith(FileUploaderError{FileUploaderError::Kind::internalError,
                                                     "No upload context to upload file " + file_->path}));
        return Slot::noContext;
    }
    // Without a limiter there is no bound to honour.
    if (!uploadContext_->uploadLimiter) return Slot::granted;
    return uploadContext_->uploadLimiter->takeUploadSlot(Uploadable::fileUploader(shared_from_this())) ? Slot::granted
                                                                                                       : Slot::waiting;
}

void FileUploader::takeSlotOrWait() {
    switch (takeSlot()) {
    case Slot::granted: transition(State::initiatingUpload()); return;
    case Slot::waiting: transition(State::waiting()); return;
    case Slot::noContext: return;
    }
}

void FileUploader::cancelDataTask() {
    // Dropped before it is cancelled, so that its cancelled result, however
    // soon it comes, is known as one we asked for.
    if (auto task = std::move(uploadingDataTask_)) task->cancel();
}

void FileUploader::releaseSlot() {
    if (uploadContext_ && uploadContext_->uploadLimiter)
        uploadContext_->uploadLimiter->releaseUploadSlot(Uploadable::fileUploader(shared_from_this()));
}

void FileUploader::forgetPartUploaders() {
    if (partUploaders_.empty() || !uploadContext_ || !uploadContext_->uploadLimiter) return;
    std::vector<Uploadable> uploadables;
    uploadables.reserve(partUploaders_.size());
    for (const auto& partUploader : partUploaders_) uploadables.push_back(Uploadable::partUploader(partUploader));
    uploadContext_->uploadLimiter->forgetUploadables(uploadables);
}

void FileUploader::clearPartUploaders() {
    partUploaders_.clear();
    // New part uploaders have the identities of the old ones; a request still
    // in flight for the old ones must not count as asking for the new ones.
    startNewAttempt();
}

void FileUploader::startNewAttempt() {
    ++attempt_;
    // The answers to the signed URL requests in flight will be dropped, so no
    // part may go on waiting for them: a part that asks again makes a new one.
    partUploadersThatHaveRequestedSignedUrls_.clear();
    partUploadersWeAreRequestingSignedUrlsFor_.clear();
}

void FileUploader::handleError(const UploadError& error) {
    const Logger log = logger();
    log.log(LogType::Error, "Error in state '%s', error: '%s'\n'%s", state_.description().c_str(),
            describe(error).c_str(), localizedDescription(error).c_str());
    logErrorResponse(log, error);

    ++failureCount_;
    const ErrorStrategy strategy = uploadContext_
                                       ? uploadContext_->strategyForError(error, failureCount_, ErrorContext::file)
                                       : ErrorStrategy::fault();
    const State current = state_;
    switch (strategy.kind) {
    case ErrorStrategy::Kind::fault:
        // A retry still pending from an earlier error would resume an upload
        // whose failure the owner has just been told.
        retryTimer_.stop();
        faultReported_ = true;  // before entering, which may bring more errors at once
        transition(State::failed(current));
        if (didUploadHandler_) didUploadHandler_(shared_from_this(), error);
        return;
    case ErrorStrategy::Kind::retry: transition(State::failed(current)); break;
    case ErrorStrategy::Kind::resetAndRetry:
        transition(State::failed(current.hasFileIdentifier() ? State::resettingUpload(current.fileIdentifier)
                                                             : State::initial()));
        // The entry action of failed has cancelled them; the reset makes new ones.
        clearPartUploaders();
        break;
    }

    std::weak_ptr<FileUploader> weak = weak_from_this();
    retryTimer_.start(retryClock(uploadContext_), brv::dispatch::mainQueue(), strategy.afterSeconds, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Still failed when its turn comes: a pause, cancel or reset queued
        // before it wins.
        self->sendEvent(Event::of(EventKind::upload), [weak] {
            auto alive = weak.lock();
            return alive && alive->state_.kind == Kind::failed;
        });
    });
}

// ---------------------------------------------------------------------------
// Queries

std::uint64_t FileUploader::bytesWritten() const {
    const State& state = unwrapPaused(state_);
    switch (state.kind) {
    case Kind::uploadingDirect: return uploadingDataTask_ ? uploadingDataTask_->countOfBytesSent() : 0;
    case Kind::uploadingParts: {
        std::uint64_t sum = 0;
        for (const auto& partUploader : partUploaders_) sum += partUploader->bytesWritten();
        return sum;
    }
    case Kind::requestingUrlToCompleteMultipartUpload:
    case Kind::completingMultipartUpload:
    case Kind::completingUpload:
    case Kind::uploaded: return file_->fileSize(nullptr).value_or(0);
    default: return 0;
    }
}

double FileUploader::percentComplete() const {
    const auto size = file_->fileSize(nullptr);
    if (!size) return 0;
    // An empty file has nothing to divide; it is complete once its bytes
    // would count as the whole file, and not started before.
    if (*size == 0) return bytesAreFileSize(unwrapPaused(state_).kind) ? 100.0 : 0.0;
    return static_cast<double>(bytesWritten()) / static_cast<double>(*size) * 100.0;
}

QVariantMap FileUploader::status() const {
    QVariantMap entry;
    entry.insert("path", q(file_->path));
    entry.insert("state", q(state_.name()));
    entry.insert("bytesWritten", QString::number(bytesWritten()));
    // QString::number always writes a decimal point; printf would follow the
    // user's locale, which the Qt application object turns on.
    entry.insert("percentComplete", QString::number(percentComplete(), 'f', 2));
    entry.insert("hasDataTask", uploadingDataTask_ ? QStringLiteral("true") : QStringLiteral("false"));
    if (uploadingDataTask_) {
        entry.insert("dataTaskState", QString::fromLatin1(dataTaskStateName(uploadingDataTask_->state())));
    }
    QVariantList parts;
    for (const auto& partUploader : partUploaders_) parts.append(partUploader->status());
    entry.insert("parts", parts);
    return entry;
}

// ---------------------------------------------------------------------------
// Saved form

QJsonObject FileUploader::encode(JsonStandIns* standIns) const {
    QJsonObject object;
    object.insert("deliveryId", q(deliveryId_));
    if (!encodedFile_ || encodedFile_->parts != file_->parts.size())
        encodedFile_ = EncodedFile{file_->parts.size(), file_->encode(), std::nullopt};
    if (standIns) {
        if (!encodedFile_->text) encodedFile_->text = JsonStandIns::indentedText(encodedFile_->object);
        object.insert("file", standIns->forText(*encodedFile_->text));
    } else {
        object.insert("file", encodedFile_->object);
    }
    object.insert("hostname", q(hostname_));
    if (standIns) {
        std::vector<QByteArray> texts;
        texts.reserve(partUploaders_.size());
        for (const auto& partUploader : partUploaders_) texts.push_back(partUploader->encodedText());
        object.insert("partUploaders", standIns->forArray(texts));
    } else {
        QJsonArray parts;
        for (const auto& partUploader : partUploaders_) parts.append(partUploader->encode());
        object.insert("partUploaders", parts);
    }
    object.insert("state", state_.encode());
    return object;
}

std::shared_ptr<FileUploader> FileUploader::decode(const QJsonObject& object, std::string* error) {
    const auto fileObject = readObject(object, "file", error);
    if (!fileObject) return nullptr;
    auto file = File::decode(*fileObject, error);
    if (!file) return nullptr;
    const auto stateObject = readObject(object, "state", error);
    if (!stateObject) return nullptr;
    auto state = State::decode(*stateObject, error);
    if (!state) return nullptr;
    auto hostname = readString(object, "hostname", error);
    if (!hostname) return nullptr;
    auto deliveryId = readString(object, "deliveryId", error);
    if (!deliveryId) return nullptr;
    const auto parts = readArray(object, "partUploaders", error);
    if (!parts) return nullptr;

    std::vector<std::shared_ptr<PartUploader>> partUploaders;
    for (const QJsonValue& value : *parts) {
        if (!value.isObject()) {
            setWrongTypeError(error, "partUploaders");
            return nullptr;
        }
        auto partUploader = PartUploader::decode(value.toObject(), error);
        if (!partUploader) return nullptr;
        partUploaders.push_back(std::move(partUploader));
    }

    auto uploader = make(std::move(file), std::move(*hostname), std::move(*deliveryId), std::nullopt, {});
    uploader->state_ = std::move(*state);
    uploader->partUploaders_ = std::move(partUploaders);
    for (const auto& partUploader : uploader->partUploaders_) uploader->bindPartUploader(partUploader);
    return uploader;
}

void FileUploader::bindPartUploader(const std::shared_ptr<PartUploader>& partUploader) {
    std::weak_ptr<FileUploader> weak = weak_from_this();
    partUploader->setPriority(priority_);
    if (uploadContext_) partUploader->setUploadContext(*uploadContext_);
    partUploader->setRequestSignedUrlBlock([weak](const std::shared_ptr<PartUploader>& asker) {
        if (auto self = weak.lock()) self->requestUrl(asker);
    });
    partUploader->setDidUploadHandler(
        [weak](const std::shared_ptr<PartUploader>& finished, const std::optional<UploadError>& error) {
            if (auto self = weak.lock()) self->partUploaderDidFinish(finished, error);
        });
}

}  // namespace brivarod
