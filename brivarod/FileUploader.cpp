#include "brivarod/FileUploader.h"

#include <cstdio>

#include <QJsonArray>
#include <QJsonValue>
#include <QString>
#include <QVariantList>

#include "brivarod/ErrorResponseLog.h"
#include "brivarod/Extensions/JsonReading.h"
#include "brivarod/Extensions/StringAdditions.h"
#include "brivarod/Networking/UrlSession.h"
#include "brivarod/PersistenceCoordinator.h"
#include "brivarod/SavedStates.h"
#include "brivarod/StateFiles.h"
#include "brivarod/UploadLimiter.h"
#include "brivarod/Uploadable.h"
#include "dispatch/MainThread.h"

namespace brivarod {

using Kind = FileUploader::State::Kind;
using EventKind = FileUploader::Event::Kind;

namespace {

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
      calls_(file_, hostname_, deliveryId_),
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
    partUploaders_.setPriority(priority);
}

void FileUploader::setUploadContext(UploadContext context) {
    partUploaders_.setUploadContext(context);
    uploadContext_ = std::move(context);
}

void FileUploader::setDidUploadHandler(DidUploadHandler handler) { didUploadHandler_ = std::move(handler); }

bool FileUploader::sameIdentity(const FileUploader& other) const { return file_->path == other.file_->path; }

std::size_t FileUploader::identityHash() const { return std::hash<std::string>{}(file_->path); }

// ---------------------------------------------------------------------------
// The state machine

// The owner's commands and the guards on errors come first: they act alike
// in (nearly) every state. What is left goes to the handler of the state the
// event finds; an event no state takes is a paused file's to ignore, an error
// to handle, or a fault.
void FileUploader::handleEvent(const Event& event) {
    BRV_CHECK_ON_MAIN_QUEUE();
    machine::logHandling(logger(), subject(), event.description());
    const State current = state_;
    if (handleCommand(event, current) || handleInState(event, current)) return;
    if (current.kind == Kind::paused) {
        ignore(event, current);
        return;
    }
    if (event.kind == EventKind::error && event.error) {
        handleError(*event.error);
        return;
    }
    logger().log(LogType::Fault, "Unhandled event '%s' when in state '%s'", event.description().c_str(),
                 current.description().c_str());
}

void FileUploader::ignore(const Event& event, const State& current) const {
    logger().log(LogType::Default, "Ignoring event '%s' when in state '%s'", event.description().c_str(),
                 current.description().c_str());
}

void FileUploader::ignoreWithFile(const Event& event, const State& current) const {
    logger().log(LogType::Default, "[File Uploader, file: %s] Ignoring event '%s' when in state '%s'",
                 file_->path.c_str(), event.description().c_str(), current.description().c_str());
}

bool FileUploader::handleCommand(const Event& event, const State& current) {
    switch (event.kind) {
    case EventKind::cancel:
        if (current.kind == Kind::uploaded)
            ignore(event, current);
        else
            transition(State::cancelled());
        return true;
    case EventKind::pause:
        if (current.kind == Kind::paused || current.kind == Kind::uploaded)
            ignore(event, current);
        else
            transition(State::paused(current));
        return true;
    case EventKind::reset: transition(State::initial()); return true;
    case EventKind::error:
        // Uploaded is final: a late answer of a call made earlier must not
        // fail the file again nor tell the owner a second time. Likewise once
        // the owner has been told the file failed for good: a late answer of
        // another call must not start it again behind the owner's back, nor
        // report it a second time.
        if (current.kind == Kind::uploaded || (current.kind == Kind::failed && faultReported_)) {
            ignoreWithFile(event, current);
            return true;
        }
        return false;
    default: return false;
    }
}

bool FileUploader::handleInState(const Event& event, const State& current) {
    switch (current.kind) {
    case Kind::initial:
    case Kind::cancelled:
    case Kind::waiting: return handleWhenIdle(event);
    case Kind::paused:
    case Kind::failed: return handleWhenStopped(event, current);
    case Kind::initiatingUpload: return handleInitiatingUpload(event, current);
    case Kind::uploadingDirect: return handleUploadingDirect(event, current);
    case Kind::uploaded:
        if (event.kind != EventKind::upload) return false;
        ignoreWithFile(event, current);
        return true;
    default: return handleAtServer(event, current);
    }
}

bool FileUploader::handleWhenIdle(const Event& event) {
    if (event.kind != EventKind::upload) return false;
    takeSlotOrWait();
    return true;
}

bool FileUploader::handleWhenStopped(const Event& event, const State& current) {
    if (event.kind != EventKind::upload) return false;
    resume(*current.inner);
    return true;
}

bool FileUploader::handleInitiatingUpload(const Event& event, const State& current) {
    if (event.kind == EventKind::upload) {
        transition(current);
        return true;
    }
    if (event.kind != EventKind::initiatedUpload || !event.uploadMethod) return false;
    if (const auto* d = std::get_if<DirectUpload>(&*event.uploadMethod))
        transition(State::uploadingDirect(d->fileIdentifier, d->signedUrl));
    else if (const auto* m = std::get_if<MultipartUpload>(&*event.uploadMethod))
        transition(State::initiatingMultipartUpload(m->fileIdentifier, m->signedUrl));
    else if (const auto* r = std::get_if<ResumeMultipartUpload>(&*event.uploadMethod))
        transition(State::uploadingParts(r->fileIdentifier, r->contentStoreUploadId));
    return true;
}

bool FileUploader::handleUploadingDirect(const Event& event, const State& current) {
    if (event.kind == EventKind::uploadedDirect) {
        transition(State::completingUpload(current.fileIdentifier, std::nullopt));
        return true;
    }
    if (event.kind != EventKind::upload) return false;
    if (uploadingDataTask_) {
        ignoreWithFile(event, current);
        return true;
    }
    // Restored from the state file: no PUT is running, so start one, but only
    // inside a slot like every other transfer.
    switch (takeSlot()) {
    case Slot::granted: transition(current); break;
    case Slot::waiting: transition(State::waiting()); break;
    case Slot::noContext: break;
    }
    return true;
}

// The states that wait for an answer of the server or the storage. Asked to
// upload again, each sends its call again.
bool FileUploader::handleAtServer(const Event& event, const State& current) {
    if (event.kind == EventKind::upload) {
        // A restored uploader has no context until its owner binds one: its
        // call cannot go out, and takeSlot() tells the owner so.
        if (!uploadContext_) {
            takeSlot();
            return true;
        }
        transition(current);
        return true;
    }
    const std::string& f = current.fileIdentifier;
    const std::string c = current.contentStoreUploadId.value_or("");
    switch (current.kind) {
    case Kind::resettingUpload:
        if (event.kind != EventKind::completedResettingUpload) return false;
        takeSlotOrWait();
        return true;
    case Kind::initiatingMultipartUpload:
        if (event.kind != EventKind::initiatedMultipartUpload) return false;
        transition(State::uploadingParts(event.fileIdentifier, event.text));
        return true;
    case Kind::uploadingParts:
        if (event.kind != EventKind::uploadedParts) return false;
        transition(State::requestingUrlToCompleteMultipartUpload(f, c));
        return true;
    case Kind::requestingUrlToCompleteMultipartUpload:
        if (event.kind == EventKind::uploadedParts) {
            ignore(event, current);
            return true;
        }
        if (event.kind != EventKind::receivedUrlToCompleteMultipartUpload) return false;
        transition(State::completingMultipartUpload(f, c, event.text));
        return true;
    case Kind::completingMultipartUpload:
        if (event.kind != EventKind::completedMultipartUpload) return false;
        transition(State::completingUpload(f, current.contentStoreUploadId));
        return true;
    case Kind::completingUpload:
        if (event.kind != EventKind::completedUpload) return false;
        transition(State::uploaded());
        return true;
    default: return false;
    }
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
        forgetPartUploaders();
        partUploaders_.cancelAll();
        clearPartUploaders();
        releaseSlot();
        break;
    case Kind::initiatingUpload: initiateUpload(); break;
    case Kind::uploadingDirect: uploadDirect(state.signedUrl.value_or("")); break;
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
    case Kind::completingMultipartUpload: completeMultipartUpload(state.signedUrl.value_or("")); break;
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
        partUploaders_.pauseAll();
        releaseSlot();
        break;
    }
    case Kind::failed:
    case Kind::cancelled: {
        cancelDataTask();
        forgetPartUploaders();
        partUploaders_.cancelAll();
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

void FileUploader::forgetPartUploaders() { partUploaders_.forgetIn(uploadContext_); }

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
    partUrls_.forget();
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
    case Kind::uploadingParts: return partUploaders_.bytesWritten();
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
    entry.insert("parts", partUploaders_.status());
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
    object.insert("partUploaders", partUploaders_.encode(standIns));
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
    for (const auto& partUploader : partUploaders) uploader->bindPartUploader(partUploader);
    uploader->partUploaders_.assign(std::move(partUploaders));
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
        [weak](const std::shared_ptr<PartUploader>&, const std::optional<UploadError>& error) {
            if (auto self = weak.lock()) self->partUploaderDidFinish(error);
        });
}

}  // namespace brivarod
