#include "brivarod/PartUploader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/PosixError.h"
#include "brivarod/ErrorResponseLog.h"
#include "brivarod/Extensions/JsonReading.h"
#include "brivarod/Extensions/StringAdditions.h"
#include "brivarod/File.h"
#include "brivarod/Networking/Services/NetworkServices.h"
#include "brivarod/Networking/UrlSession.h"
#include "brivarod/PersistenceCoordinator.h"
#include "brivarod/SavedStates.h"
#include "brivarod/StateFiles.h"
#include "brivarod/UploadLimiter.h"
#include "brivarod/Uploadable.h"
#include "dispatch/MainThread.h"

namespace brivarod {

namespace {

using Kind = PartUploader::State::Kind;

}  // namespace

// MARK: - Life cycle

std::shared_ptr<PartUploader> PartUploader::make(Part part, std::optional<UploadContext> context,
                                                 RequestSignedUrlBlock requestSignedUrlBlock,
                                                 DidUploadHandler didUploadHandler) {
    return std::shared_ptr<PartUploader>(new PartUploader(
        std::move(part), std::move(context), std::move(requestSignedUrlBlock), std::move(didUploadHandler)));
}

PartUploader::PartUploader(Part part, std::optional<UploadContext> context, RequestSignedUrlBlock requestSignedUrlBlock,
                           DidUploadHandler didUploadHandler)
    : part_(std::move(part)),
      uploadContext_(std::move(context)),
      requestSignedUrlBlock_(std::move(requestSignedUrlBlock)),
      didUploadHandler_(std::move(didUploadHandler)) {}

PartUploader::~PartUploader() {
    // No slot to release here: the limiter holds its uploadables strongly, so
    // a part uploader that still held one could not be going away.
    if (uploadingDataTask_) uploadingDataTask_->cancel();
}

// MARK: - Event senders

void PartUploader::upload() { sendEvent({Event::Kind::upload, {}, std::nullopt}); }
void PartUploader::pause() { sendEvent({Event::Kind::pause, {}, std::nullopt}); }
void PartUploader::cancel() { sendEvent({Event::Kind::cancel, {}, std::nullopt}); }
void PartUploader::receiveUrl(const std::string& url) { sendEvent({Event::Kind::receivedUrl, url, std::nullopt}); }
void PartUploader::receiveError(const UploadError& error) { sendEvent({Event::Kind::error, {}, error}); }

void PartUploader::sendEvent(Event event, std::function<bool()> stillWanted) {
    brv::dispatch::postToMain(*this, &PartUploader::handleEvent, std::move(event), std::move(stillWanted));
}

// MARK: - Queries

bool PartUploader::isUploaded() const { return state_.kind == Kind::uploaded; }

std::optional<std::string> PartUploader::etag() const {
    if (state_.kind == Kind::uploaded) return state_.etag;
    return std::nullopt;
}

bool PartUploader::needsSignedUrl() const {
    return state_.kind == Kind::initial || state_.kind == Kind::cancelled ||
           (state_.kind == Kind::waiting && !state_.signedUrl);
}

std::uint64_t PartUploader::bytesWritten() const {
    switch (state_.kind) {
    case Kind::uploaded: return part_.size;
    case Kind::uploading:
        // A transfer may count a retried request's bytes twice; never claim more than the part.
        return uploadingDataTask_ ? std::min<std::uint64_t>(uploadingDataTask_->countOfBytesSent(), part_.size) : 0;
    default: return 0;
    }
}

double PartUploader::percentComplete() const {
    if (part_.size == 0) return isUploaded() ? 100.0 : 0.0;
    return static_cast<double>(bytesWritten()) / static_cast<double>(part_.size) * 100.0;
}

QVariantMap PartUploader::status() const {
    // QString::number always writes a decimal point; printf would follow the
    // user's locale, which the Qt application object turns on.
    const QString percent = QString::number(percentComplete(), 'f', 2);
    QVariantMap status;
    status.insert(QStringLiteral("number"), QString::number(part_.number));
    status.insert(QStringLiteral("path"), QString::fromStdString(part_.path));
    status.insert(QStringLiteral("state"), QString::fromStdString(state_.name()));
    status.insert(QStringLiteral("bytesWritten"), QString::number(bytesWritten()));
    status.insert(QStringLiteral("percentComplete"), percent);
    status.insert(QStringLiteral("hasDataTask"), uploadingDataTask_ ? QStringLiteral("true") : QStringLiteral("false"));
    if (uploadingDataTask_)
        status.insert(QStringLiteral("dataTaskState"),
                      QString::fromLatin1(dataTaskStateName(uploadingDataTask_->state())));
    return status;
}

void PartUploader::setPriority(float priority) {
    priority_ = priority;
    if (uploadingDataTask_) uploadingDataTask_->setPriority(priority);
}

void PartUploader::setUploadContext(UploadContext context) { uploadContext_ = std::move(context); }
void PartUploader::setRequestSignedUrlBlock(RequestSignedUrlBlock block) { requestSignedUrlBlock_ = std::move(block); }
void PartUploader::setDidUploadHandler(DidUploadHandler handler) { didUploadHandler_ = std::move(handler); }

// MARK: - Saved form

QJsonObject PartUploader::encode() const {
    if (encoded_) return encoded_->object;
    QJsonObject object;
    object.insert(QStringLiteral("part"), part_.encode());
    object.insert(QStringLiteral("state"), state_.encode());
    encoded_ = Encoded{object, std::nullopt};
    return object;
}

const QByteArray& PartUploader::encodedText() const {
    encode();
    if (!encoded_->text) encoded_->text = JsonStandIns::indentedText(encoded_->object);
    return *encoded_->text;
}

std::shared_ptr<PartUploader> PartUploader::decode(const QJsonObject& object, std::string* error) {
    auto partObject = readObject(object, "part", error);
    if (!partObject) return nullptr;
    auto part = Part::decode(*partObject, error);
    if (!part) return nullptr;
    auto stateObject = readObject(object, "state", error);
    if (!stateObject) return nullptr;
    auto state = State::decode(*stateObject, error);
    if (!state) return nullptr;
    auto uploader = make(std::move(*part), std::nullopt, nullptr, nullptr);
    uploader->state_ = std::move(*state);  // restoring is not a change to save
    uploader->encoded_.reset();
    return uploader;
}

bool PartUploader::sameIdentity(const PartUploader& other) const {
    return part_.number == other.part_.number && part_.path == other.part_.path;
}

std::size_t PartUploader::identityHash() const {
    std::size_t hash = std::hash<std::int64_t>{}(part_.number);
    hash ^= std::hash<std::string>{}(part_.path) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    return hash;
}

// MARK: - The machine

const Logger& PartUploader::logger() const {
    static const Logger fallback = daemonLogger();
    return uploadContext_ ? uploadContext_->logger : fallback;
}

std::string PartUploader::subject() const {
    return "[Part Uploader, part: " + std::to_string(part_.number) + ", file: " + part_.path + "]";
}

std::string PartUploader::logPrefix() const { return subject() + " "; }

void PartUploader::ignore(const Event& event) {
    logger().logText(LogType::Default,
                     logPrefix() + "Ignoring event " + event.description() + " when in state " + state_.description());
}

bool PartUploader::takeSlot() {
    // Without a limiter there is no bound to honour.
    if (!uploadContext_ || !uploadContext_->uploadLimiter) return true;
    return uploadContext_->uploadLimiter->takeUploadSlot(Uploadable::partUploader(shared_from_this()));
}

void PartUploader::releaseSlot() {
    if (uploadContext_ && uploadContext_->uploadLimiter)
        uploadContext_->uploadLimiter->releaseUploadSlot(Uploadable::partUploader(shared_from_this()));
}

void PartUploader::handleEvent(const Event& event) {
    BRV_CHECK_ON_MAIN_QUEUE();
    // A callback run from here may drop the owner's last reference.
    auto keepAlive = shared_from_this();
    machine::logHandling(logger(), subject(), event.description());

    const State current = state_;
    switch (event.kind) {
    case Event::Kind::receivedUrl:
    case Event::Kind::completedUpload:
    case Event::Kind::error: handleAnswer(event, current); return;
    case Event::Kind::upload: handleUpload(event, current); return;
    case Event::Kind::cancel:
        if (current.kind == Kind::uploaded) {
            ignore(event);
            return;
        }
        transition(State::cancelled());
        return;
    case Event::Kind::pause:
        if (current.kind == Kind::uploaded || current.kind == Kind::paused) {
            ignore(event);
            return;
        }
        transition(State::paused(current));
        return;
    }
}

// The URL, the PUT's tag or an error: what a request of this part answered.
void PartUploader::handleAnswer(const Event& event, const State& current) {
    switch (event.kind) {
    case Event::Kind::receivedUrl:
        switch (current.kind) {
        case Kind::initial:
        case Kind::cancelled: transition(State::receivedUrl(event.text)); return;
        case Kind::requestingUrl: transition(State::uploading(event.text)); return;
        case Kind::waiting: transition(State::waiting(event.text)); return;
        case Kind::paused: ignore(event); return;
        default: unhandled(event); return;
        }
    case Event::Kind::completedUpload:
        switch (current.kind) {
        case Kind::uploading: transition(State::uploaded(event.text)); return;
        case Kind::waiting:
        case Kind::paused: ignore(event); return;
        default: unhandled(event); return;
        }
    default:
        switch (current.kind) {
        // A finished part stays finished: a late error of a superseded request
        // must not send it back to the store or report it a second time.
        case Kind::uploaded:
        case Kind::waiting:
        case Kind::paused:
        case Kind::cancelled: ignore(event); return;
        default:
            if (event.error) handleError(*event.error);
            return;
        }
    }
}

void PartUploader::handleUpload(const Event& event, const State& current) {
    switch (current.kind) {
    case Kind::initial:
    case Kind::requestingUrl:
    case Kind::cancelled: transition(takeSlot() ? State::requestingUrl() : State::waiting(std::nullopt)); return;
    case Kind::receivedUrl:
        // The URL came with a batch before this part was told to upload (its
        // file stopped and started again meanwhile); its transfer must queue
        // for a slot like any other, or it runs beyond the bound.
        transition(takeSlot() ? State::uploading(*current.signedUrl) : State::waiting(current.signedUrl));
        return;
    case Kind::waiting:
        if (!takeSlot()) {
            logger().logText(LogType::Default, logPrefix() +
                                                   "Upload event received while we are waiting and could not "
                                                   "obtain an upload slot. Continuing to wait");
            return;
        }
        transition(current.signedUrl ? State::uploading(*current.signedUrl) : State::requestingUrl());
        return;
    case Kind::uploading:
        // A part restored in uploading holds no transfer; it must start one
        // again or it would wait for ever. One that holds a transfer keeps it.
        if (uploadingDataTask_) {
            ignore(event);
            return;
        }
        transition(takeSlot() ? State::uploading(*current.signedUrl) : State::waiting(current.signedUrl));
        return;
    case Kind::uploaded: ignore(event); return;
    case Kind::failed:
    case Kind::paused: resume(*current.inner); return;
    }
}

void PartUploader::unhandled(const Event& event) {
    logger().logText(LogType::Fault,
                     "Unhandled event '" + event.description() + "' when in state '" + state_.description() + "'");
}

void PartUploader::resume(const State& resumeState) {
    switch (resumeState.kind) {
    case Kind::receivedUrl:
    case Kind::uploading:
        transition(takeSlot() ? State::uploading(*resumeState.signedUrl) : State::waiting(resumeState.signedUrl));
        return;
    case Kind::uploaded:
        logger().logText(LogType::Default, logPrefix() + "Unexpected resume state " + resumeState.description() +
                                               " while in state " + state_.description() +
                                               " in response to upload event.");
        return;
    case Kind::failed:
    case Kind::paused: resume(*resumeState.inner); return;
    case Kind::waiting:
        if (!takeSlot()) {
            transition(State::waiting(resumeState.signedUrl));
            return;
        }
        transition(resumeState.signedUrl ? State::uploading(*resumeState.signedUrl) : State::requestingUrl());
        return;
    case Kind::initial:
    case Kind::requestingUrl:
    case Kind::cancelled: transition(takeSlot() ? State::requestingUrl() : State::waiting(std::nullopt)); return;
    }
}

void PartUploader::handleError(const UploadError& error) {
    const Logger& log = logger();
    log.logText(LogType::Error, "Error in state '" + state_.description() + "', error: '" + describe(error) + "'\n'" +
                                    localizedDescription(error) + "'");
    logErrorResponse(log, error);

    ++failureCount_;
    const ErrorStrategy strategy = uploadContext_
                                       ? uploadContext_->strategyForError(error, failureCount_, ErrorContext::part)
                                       : ErrorStrategy::fault();
    const State current = state_;
    switch (strategy.kind) {
    case ErrorStrategy::Kind::resetAndRetry:
        transition(State::failed(State::initial()));
        startRetryTimer(strategy.afterSeconds);
        return;
    case ErrorStrategy::Kind::retry:
        transition(State::failed(current));
        startRetryTimer(strategy.afterSeconds);
        return;
    case ErrorStrategy::Kind::fault:
        retryTimer_.stop();
        transition(State::failed(current));
        if (didUploadHandler_) {
            auto handler = didUploadHandler_;
            handler(shared_from_this(), error);
        }
        return;
    }
}

void PartUploader::startRetryTimer(double seconds) {
    std::weak_ptr<PartUploader> weak = weak_from_this();
    retryTimer_.start(retryClock(uploadContext_), brv::dispatch::mainQueue(), seconds, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Still failed when its turn comes: a pause, cancel or resume queued
        // before it wins.
        self->sendEvent({Event::Kind::upload, {}, std::nullopt}, [weak] {
            auto alive = weak.lock();
            return alive && alive->state_.kind == Kind::failed;
        });
    });
}

void PartUploader::transition(State to) {
    // A pending retry belongs to the failure it was started for; whatever
    // happens next (a resume, a pause, a final failure) supersedes it.
    machine::changingState(retryTimer_, logger(), subject(), state_.description(), to.description());
    setState(to);

    switch (to.kind) {
    case Kind::uploading: uploadPart(*to.signedUrl); return;
    case Kind::uploaded: {
        logger().log(LogType::Default, "Uploaded part: %lld, of file: %s (offset: %llu, size: %llu), etag: %s",
                     static_cast<long long>(part_.number), part_.path.c_str(),
                     static_cast<unsigned long long>(part_.offset), static_cast<unsigned long long>(part_.size),
                     to.etag.c_str());
        uploadingDataTask_.reset();
        if (didUploadHandler_) {
            auto handler = didUploadHandler_;
            handler(shared_from_this(), std::nullopt);
        }
        releaseSlot();
        return;
    }
    case Kind::requestingUrl: requestUrl(); return;
    case Kind::failed:
    case Kind::paused:
    case Kind::cancelled:
    case Kind::initial:
        if (auto task = std::move(uploadingDataTask_)) task->cancel();
        uploadingDataTask_.reset();
        releaseSlot();
        return;
    case Kind::receivedUrl:
    case Kind::waiting: return;
    }
}

void PartUploader::setState(State state) {
    state_ = std::move(state);
    encoded_.reset();
    if (uploadContext_) uploadContext_->partStateChanged();
}

void PartUploader::requestUrl() {
    logger().log(LogType::Default, "Requesting url for part: %lld, of file: %s", static_cast<long long>(part_.number),
                 part_.path.c_str());
    if (requestSignedUrlBlock_) {
        auto block = requestSignedUrlBlock_;
        block(shared_from_this());
    }
}

void PartUploader::uploadPart(const std::string& signedUrl) {
    logger().log(LogType::Default, "Uploading part: %lld, of file: %s (offset: %llu, size: %llu)",
                 static_cast<long long>(part_.number), part_.path.c_str(),
                 static_cast<unsigned long long>(part_.offset), static_cast<unsigned long long>(part_.size));

    // The store reads the range itself, in pieces, on the transfer thread;
    // looking at the file here gives a missing, short or unreadable file its
    // own error. A file that lost the part's bytes will not get them back.
    if (auto why = fileLostTheBytes()) {
        receiveError(PartUploaderError{PartUploaderError::Kind::internalError, *why});
        return;
    }

    if (!uploadContext_) {
        logger().logText(LogType::Fault, logPrefix() + "No upload context to upload with");
        return;
    }
    auto services = uploadContext_->services ? uploadContext_->services : NetworkServices::live();
    const std::uint64_t attempt = ++uploadAttempt_;
    std::weak_ptr<PartUploader> weak = weak_from_this();
    // The answer is posted, also when it comes at once on this thread: it
    // never acts inside the call that asked for it.
    auto task = services->uploadPart(signedUrl, part_, uploadContext_->session, priority_,
                                     [weak, attempt](NetworkResult<std::string> result) {
                                         brv::dispatch::postToMainWeakly<PartUploader>(
                                             weak, [attempt, result = std::move(result)](PartUploader& self) {
                                                 self.receiveUploadResult(attempt, result);
                                             });
                                     });
    // A reply delivered before uploadPart returned has already moved us on.
    if (state_.kind == Kind::uploading && attempt == uploadAttempt_) uploadingDataTask_ = std::move(task);
}

void PartUploader::receiveUploadResult(std::uint64_t attempt, NetworkResult<std::string> result) {
    BRV_CHECK_ON_MAIN_QUEUE();
    if (auto* success = std::get_if<Success<std::string>>(&result)) {
        sendEvent({Event::Kind::completedUpload, success->value, std::nullopt});
        return;
    }
    const std::string tag = "[Part: " + std::to_string(part_.number) + ", File: " + part_.path + "] ";
    if (auto* failure = std::get_if<Failure>(&result)) {
        // A transfer we replaced (pause and resume in one turn) may have failed
        // before it was cancelled; its error says nothing about the new one,
        // which it would otherwise cancel, and must not count as a failure.
        if (attempt != uploadAttempt_) {
            logger().logText(LogType::Default,
                             tag + "Ignoring error of a replaced transfer: " + describe(failure->error) +
                                 " while in state " + state_.description());
            return;
        }
        // A transfer also fails when the file shrinks or goes while it is
        // read; asking again would fail the same way for ever.
        if (auto why = fileLostTheBytes()) {
            logger().logText(LogType::Default,
                             tag + "The transfer failed with " + describe(failure->error) + " after the file changed");
            sendEvent(
                {Event::Kind::error, {}, UploadError(PartUploaderError{PartUploaderError::Kind::internalError, *why})});
            return;
        }
        sendEvent({Event::Kind::error, {}, failure->error});
        return;
    }

    logger().logText(LogType::Default, tag + "Received cancel result from ContentStore.uploadPart() while in state " +
                                           state_.description());
    // The cancel result of a transfer we replaced (pause and resume in one
    // turn) arrives while the new one runs: it was expected, not an interruption.
    std::optional<UploadError> error;
    if (attempt == uploadAttempt_) error = errorForCancelResultInState(state_);
    if (error) {
        sendEvent({Event::Kind::error, {}, std::move(error)});
        return;
    }
    logger().logText(LogType::Default, tag + "Ignoring cancel result from ContentStore.uploadPart() while in state " +
                                           state_.description());
}

std::optional<std::string> PartUploader::fileLostTheBytes() const {
    return whyFileIsGoneOrShorter(part_.path, part_.offset + part_.size);
}

std::optional<UploadError> PartUploader::errorForCancelResultInState(const State& state) {
    switch (state.kind) {
    case Kind::failed:
    case Kind::paused:
    case Kind::initial:
    case Kind::cancelled: return std::nullopt;
    default:
        return UploadError(
            PartUploaderError{PartUploaderError::Kind::interruptedNetworkError,
                              "Received unexpected cancel result while in state " + state.description()});
    }
}

}  // namespace brivarod
