// The actions a FileUploader runs on entering its states: the calls to the
// upload API and to the storage, the part uploaders and their signed URLs, and
// the progress reports. Each call answers only by sending an event.

#include "FileUploader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "Config.h"
#include "Extensions/StringAdditions.h"
#include "Networking/Services/NetworkServices.h"
#include "Networking/UrlSession.h"
#include "UploadLimiter.h"
#include "Uploadable.h"
#include "base/PosixError.h"
#include "dispatch/MainThread.h"

namespace brivarod {

using Kind = FileUploader::State::Kind;
using EventKind = FileUploader::Event::Kind;

namespace {

// Completions arrive on the session's queue, or at once in tests; what they
// do reads the state, which lives on the main queue. Always posted, also from
// the main thread: an answer never acts inside the call that asked for it.
void onMain(const std::weak_ptr<FileUploader>& weak, std::function<void(FileUploader&)> work) {
    brv::dispatch::postToMainWeakly(weak, std::move(work));
}

std::string joinNumbers(const std::vector<std::int64_t>& numbers, const char* separator) {
    std::string text;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i) text += separator;
        text += std::to_string(numbers[i]);
    }
    return text;
}

std::vector<std::int64_t> numbersOf(std::vector<std::shared_ptr<PartUploader>> partUploaders) {
    std::vector<std::int64_t> numbers;
    for (const auto& p : partUploaders) numbers.push_back(p->part().number);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// The answer as logged: indexes and URLs, the URLs without their signatures.
std::string describePartUrls(const PartUrlsResponse& response) {
    std::string text = "[";
    for (std::size_t i = 0; i < response.uploadPartUrls.size(); ++i) {
        const auto& entry = response.uploadPartUrls[i];
        if (i) text += ", ";
        text += std::to_string(entry.index) + ": " + urlWithoutQuery(entry.uploadPartUrl.url);
    }
    return text + "]";
}

// Opens the file the way the direct PUT will read it and takes its size, so
// that a missing or unreadable file fails here, before any request.
std::optional<std::uint64_t> readableFileSize(const std::string& path, brv::Error* error) {
    FileLook look = lookAtFile(path);
    if (!look.size) brv::assignError(error, std::move(look.error));
    return look.size;
}

// The error of a size read (or of cutting the parts) that failed. A file that
// is gone will not come back: the upload fails with that, instead of asking
// again for ever. Any other error may pass.
UploadError sizeReadError(const std::string& path, brv::Error error) {
    if (auto why = whyFileIsGoneOrShorter(path, 0))
        return FileUploaderError{FileUploaderError::Kind::internalError, *why};
    return error;
}

}  // namespace

// The answer is turned into its event where it arrives; what the event does
// reads the state, so whether it may act is decided on main.
template <class T, class MakeEvent>
std::function<void(NetworkResult<T>)> FileUploader::completion(const char* call, MakeEvent makeEvent) {
    return [weak = weak_from_this(), attempt = attempt_, call, makeEvent](NetworkResult<T> result) {
        std::optional<Event> event;  // none: cancelled
        if (auto* success = std::get_if<Success<T>>(&result))
            event = makeEvent(success->value);
        else if (auto* failure = std::get_if<Failure>(&result))
            event = Event::errorWith(std::move(failure->error));
        onMain(weak, [attempt, call, event = std::move(event)](FileUploader& self) {
            self.receiveResult(attempt, call, event);
        });
    };
}

void FileUploader::receiveResult(std::uint64_t attempt, const char* call, const std::optional<Event>& event) {
    // Calls are stopped only by the moves to another attempt, so a cancelled
    // call of an earlier attempt is one we asked for.
    if (!event) {
        handleCancelResult(call, attempt != attempt_);
        return;
    }
    if (!isCurrentAttempt(attempt, call)) return;
    sendEvent(*event);
}

bool FileUploader::isCurrentAttempt(std::uint64_t attempt, const char* call) const {
    if (attempt == attempt_) return true;
    logger().log(LogType::Default, "[File: %s] Ignoring result of %s from an earlier attempt while in state %s",
                 file_->path.c_str(), call, state_.description().c_str());
    return false;
}

// `expected`: the call was one we stopped ourselves, whatever state we are
// in by now.
void FileUploader::handleCancelResult(const char* call, bool expected) {
    logger().log(LogType::Default, "[File: %s] Received cancel result from %s while in state %s", file_->path.c_str(),
                 call, state_.description().c_str());
    if (expected) return;
    if (auto error = errorForCancelResultInState(state_)) sendEvent(Event::errorWith(std::move(*error)));
}

std::optional<UploadError> FileUploader::errorForCancelResultInState(const State& state) const {
    switch (state.kind) {
    case Kind::paused:
    case Kind::failed:
    case Kind::initial:
    case Kind::cancelled: return std::nullopt;
    default:
        return FileUploaderError{FileUploaderError::Kind::interruptedNetworkError,
                                 "Received unexpected cancel result while in state " + state.description()};
    }
}

// ---------------------------------------------------------------------------
// Upload API and storage calls

void FileUploader::initiateUpload() {
    logger().log(LogType::Default, "Initiating upload of file: %s", file_->path.c_str());
    brv::Error error;
    const auto size = file_->fileSize(&error);
    if (!size) {
        sendEvent(Event::errorWith(sizeReadError(file_->path, error)));
        return;
    }
    uploadContext_->services->initiateUpload(
        hostname_, deliveryId_, file_->pathRelativeToRecording, *size, uploadContext_->session, priority_,
        completion<UploadMethod>("UploadService.initiateUpload()",
                                 [](const UploadMethod& method) { return Event::initiatedUploadWith(method); }));
}

void FileUploader::resetUpload(const std::string& fileIdentifier) {
    logger().log(LogType::Default, "Resetting multipart upload of file: '%s'", file_->path.c_str());
    brv::Error error;
    const auto size = file_->fileSize(&error);
    if (!size) {
        sendEvent(Event::errorWith(sizeReadError(file_->path, error)));
        return;
    }
    uploadContext_->services->resetUpload(hostname_, fileIdentifier, *size, uploadContext_->session, priority_,
                                          completion<Nothing>("UploadService.resetUpload()", [](const Nothing&) {
                                              return Event::of(EventKind::completedResettingUpload);
                                          }));
}

void FileUploader::initiateMultipartUpload(const std::string& fileIdentifier, const std::string& url) {
    logger().log(LogType::Default, "Initiating multipart upload of file: '%s' using: %s", file_->path.c_str(),
                 urlWithoutQuery(url).c_str());
    uploadContext_->services->initiateMultipartUpload(
        url, uploadContext_->session, priority_,
        completion<InitiateMultipartUploadResponse>("ContentStore.initiateMultipartUpload()",
                                                    [fileIdentifier](const InitiateMultipartUploadResponse& response) {
                                                        return Event::initiatedMultipartUploadWith(fileIdentifier,
                                                                                                   response.uploadId);
                                                    }));
}

void FileUploader::uploadDirect(const std::string& fileIdentifier, const std::string& url) {
    (void)fileIdentifier;
    logger().log(LogType::Default, "Uploading file: '%s' direct to: %s", file_->path.c_str(),
                 urlWithoutQuery(url).c_str());
    brv::Error error;
    const auto size = readableFileSize(file_->path, &error);
    if (!size) {
        sendEvent(Event::errorWith(sizeReadError(file_->path, error)));
        return;
    }
    const std::uint64_t attempt = attempt_;
    // The body streams from the file on the transfer thread; nothing is read here.
    auto task = uploadContext_->services->uploadDirect(
        url, file_->path, *size, uploadContext_->session, priority_,
        completion<Nothing>("ContentStore.uploadDirect()",
                            [](const Nothing&) { return Event::of(EventKind::uploadedDirect); }));
    // Kept so that a pause, cancel, failure or reset can stop it; not when it
    // has answered already and the file moved on. Every such stop starts a
    // new attempt, so its cancelled result is known as one we asked for.
    if (task && attempt == attempt_) uploadingDataTask_ = std::move(task);
}

void FileUploader::requestUrlToCompleteMultipartUpload(const std::string& fileIdentifier,
                                                       const std::string& contentStoreUploadId) {
    logger().log(LogType::Default, "Requesting url to complete multipart upload of file: %s", file_->path.c_str());
    uploadContext_->services->requestUrlToCompleteMultipartUpload(
        hostname_, fileIdentifier, contentStoreUploadId, uploadContext_->session, priority_,
        completion<CompleteUploadUrlResponse>(
            "UploadService.requestUrlToCompleteMultipartUpload()", [](const CompleteUploadUrlResponse& response) {
                return Event::receivedUrlToCompleteMultipartUploadWith(response.completeUploadUrl.url);
            }));
}

void FileUploader::completeMultipartUpload(const std::string& fileIdentifier, const std::string& contentStoreUploadId,
                                           const std::string& url) {
    (void)fileIdentifier;
    (void)contentStoreUploadId;
    logger().log(LogType::Default, "Completing multipart upload of file: %s", file_->path.c_str());
    std::vector<PartNumberedEtag> numberedEtags;
    for (const auto& partUploader : partUploaders_)
        if (auto etag = partUploader->etag(); partUploader->isUploaded() && etag)
            numberedEtags.push_back(PartNumberedEtag{*etag, partUploader->part().number});
    // No parts at all cannot complete either: the store would refuse an empty list.
    if (numberedEtags.size() < partUploaders_.size() || numberedEtags.empty()) {
        sendEvent(Event::errorWith(FileUploaderError{
            FileUploaderError::Kind::internalError,
            "Tried to complete multipart upload before all parts have finished and received their etag."}));
        return;
    }
    uploadContext_->services->completeMultipartUpload(
        url, numberedEtags, uploadContext_->session, priority_,
        completion<Nothing>("ContentStore.completeMultipartUpload()",
                            [](const Nothing&) { return Event::of(EventKind::completedMultipartUpload); }));
}

void FileUploader::completeUpload(const std::string& fileIdentifier,
                                  const std::optional<std::string>& contentStoreUploadId) {
    logger().log(LogType::Default, "Completing upload of file: %s", file_->path.c_str());
    // The parts were cut for the file as it was; a file that lost bytes
    // since cannot be completed as that file.
    if (const auto recordedSize = file_->recordedSize()) {
        if (auto why = whyFileIsGoneOrShorter(file_->path, *recordedSize)) {
            sendEvent(Event::errorWith(FileUploaderError{FileUploaderError::Kind::internalError, *why}));
            return;
        }
    }
    brv::Error error;
    const auto size = file_->fileSize(&error);
    if (!size) {
        sendEvent(Event::errorWith(sizeReadError(file_->path, error)));
        return;
    }
    uploadContext_->services->completeUpload(
        hostname_, fileIdentifier, *size, contentStoreUploadId, uploadContext_->session, priority_,
        completion<Nothing>("UploadService.completeUpload()",
                            [](const Nothing&) { return Event::of(EventKind::completedUpload); }));
}

// ---------------------------------------------------------------------------
// Parts

bool FileUploader::makePartUploaders() {
    if (!partUploaders_.empty()) return true;
    brv::Error error;
    if (!file_->makeParts(&error)) {
        sendEvent(Event::errorWith(sizeReadError(file_->path, error)));
        return false;
    }
    if (file_->parts.empty()) {
        // The server never asks for parts of an empty file; if it did, no part
        // would ever finish and the upload would wait for ever.
        sendEvent(Event::errorWith(FileUploaderError{FileUploaderError::Kind::internalError,
                                                     "Multipart upload of an empty file has no parts to upload."}));
        return false;
    }
    std::vector<std::shared_ptr<PartUploader>> partUploaders;
    for (const Part& part : file_->parts) {
        auto partUploader = PartUploader::make(part, uploadContext_, {}, {});
        bindPartUploader(partUploader);
        partUploaders.push_back(std::move(partUploader));
    }
    partUploaders_ = std::move(partUploaders);
    return true;
}

void FileUploader::uploadParts(const std::string& fileIdentifier, const std::string& contentStoreUploadId) {
    logger().log(LogType::Default, "Uploading parts of file: '%s'", file_->path.c_str());
    if (!makePartUploaders()) return;

    const State entered = state_;
    const auto partUploaders = partUploaders_;  // a part's answer may change the list
    for (const auto& partUploader : partUploaders) {
        partUploader->upload();
        if (!(state_ == entered)) return;
    }
    // Parts that finished while the file was paused sent their `uploadedParts`
    // into the pause; nobody else will send it again.
    const bool allUploaded =
        std::all_of(partUploaders_.begin(), partUploaders_.end(), [](const auto& p) { return p->isUploaded(); });
    if (allUploaded && state_.kind == Kind::uploadingParts && state_.fileIdentifier == fileIdentifier &&
        state_.contentStoreUploadId == contentStoreUploadId)
        sendEvent(Event::of(EventKind::uploadedParts));
}

void FileUploader::requestUrl(const std::shared_ptr<PartUploader>& partUploader) {
    BRV_CHECK_ON_MAIN_QUEUE();
    const State current = state_;
    if (current.kind == Kind::uploadingParts) {
        std::vector<std::shared_ptr<PartUploader>> batch;
        {
            if (partUploadersWeAreRequestingSignedUrlsFor_.count(partUploader)) {
                logger().log(LogType::Default,
                             "Received request for signed url from part uploader: [Part: %lld, File: %s",
                             static_cast<long long>(partUploader->part().number), file_->path.c_str());
                partUploadersThatHaveRequestedSignedUrls_.insert(partUploader);
                return;
            }
            const long long limit = std::max<long long>(1, Config::batchedPartSignedUrlLimit());
            batch.push_back(partUploader);
            for (const auto& other : partUploaders_) {
                if (static_cast<long long>(batch.size()) >= limit) break;
                if (other->sameIdentity(*partUploader) || !other->needsSignedUrl() ||
                    partUploadersWeAreRequestingSignedUrlsFor_.count(other))
                    continue;
                batch.push_back(other);
            }
            for (const auto& member : batch) partUploadersWeAreRequestingSignedUrlsFor_.insert(member);
            partUploadersThatHaveRequestedSignedUrls_.insert(partUploader);
        }
        requestUrls(batch);
        return;
    }
    if (current.kind == Kind::paused || current.kind == Kind::failed || current.kind == Kind::cancelled) {
        logger().log(LogType::Default,
                     "File uploader for file %s received a request for a signed part url while %s. Ignoring signed "
                     "part url request.",
                     file_->description().c_str(), current.name().c_str());
        partUploader->receiveError(FileUploaderError{
            FileUploaderError::Kind::internalError,
            "File uploader cannot service requests for signed urls while in state " + current.name()});
        return;
    }
    logger().log(LogType::Fault,
                 "File uploader for file %s received a request for a signed part url while in an unexpected state %s",
                 file_->description().c_str(), current.description().c_str());
}

void FileUploader::requestUrls(const std::vector<std::shared_ptr<PartUploader>>& unsortedBatch) {
    auto batch = unsortedBatch;
    std::sort(batch.begin(), batch.end(),
              [](const auto& a, const auto& b) { return a->part().number < b->part().number; });
    const std::vector<std::int64_t> numbers = numbersOf(batch);
    const std::string fileIdentifier = state_.fileIdentifier;
    const std::string contentStoreUploadId = state_.contentStoreUploadId.value_or("");
    const std::uint64_t attempt = attempt_;
    logger().log(LogType::Default, "Requesting urls for parts: %s, of file: %s", joinNumbers(numbers, ",").c_str(),
                 file_->path.c_str());

    std::weak_ptr<FileUploader> weak = weak_from_this();
    uploadContext_->services->requestPartUrls(
        hostname_, fileIdentifier, contentStoreUploadId, numbers, uploadContext_->session, priority_,
        [weak, batch, attempt](NetworkResult<PartUrlsResponse> result) {
            onMain(weak, [batch, attempt, result = std::move(result)](FileUploader& self) {
                self.receivePartUrls(batch, attempt, result);
            });
        });
}

// Runs on its own turn of the main queue. What it hands to the parts (a URL,
// an error) is posted to them, so nothing here can move this uploader on
// while the answer is being handed out.
void FileUploader::receivePartUrls(const std::vector<std::shared_ptr<PartUploader>>& batch, std::uint64_t attempt,
                                   const NetworkResult<PartUrlsResponse>& result) {
    BRV_CHECK_ON_MAIN_QUEUE();
    const char* call = "UploadService.requestPartUrls()";
    const bool current = attempt == attempt_;
    // In this attempt the batch leaves both sets whatever the answer, or its
    // parts could never ask again; a new attempt has already forgotten it.
    std::vector<std::shared_ptr<PartUploader>> asked;
    if (current) {
        for (const auto& member : batch) {
            if (partUploadersThatHaveRequestedSignedUrls_.count(member)) asked.push_back(member);
            partUploadersWeAreRequestingSignedUrlsFor_.erase(member);
            partUploadersThatHaveRequestedSignedUrls_.erase(member);
        }
    }
    if (std::holds_alternative<Cancelled>(result)) {
        handleCancelResult(call, !current);
        return;
    }
    if (!isCurrentAttempt(attempt, call)) return;

    const Logger log = logger();
    const std::string& path = file_->path;
    if (const auto* success = std::get_if<Success<PartUrlsResponse>>(&result)) {
        log.log(LogType::Default, "Received part urls: %s", describePartUrls(success->value).c_str());
        std::set<std::int64_t> answered;
        for (const auto& entry : success->value.uploadPartUrls) {
            for (const auto& member : batch) {
                if (member->part().number != entry.index || answered.count(entry.index)) continue;
                answered.insert(entry.index);
                member->receiveUrl(entry.uploadPartUrl.url);
            }
        }
        // A part that asked and got no URL would wait for ever; the ones that
        // did not ask yet will ask again when they start.
        for (const auto& member : asked) {
            if (answered.count(member->part().number)) continue;
            member->receiveError(
                FileUploaderError{FileUploaderError::Kind::interruptedNetworkError,
                                  "Signed url missing from answer for part " + std::to_string(member->part().number)});
        }
        return;
    }

    const auto& failure = std::get<Failure>(result);
    log.log(LogType::Default, "Failed to fetch part urls: error: %s", describe(failure.error).c_str());
    std::vector<std::shared_ptr<PartUploader>> notAsked;
    for (const auto& member : batch)
        if (std::find(asked.begin(), asked.end(), member) == asked.end()) notAsked.push_back(member);
    if (!asked.empty()) {
        log.log(LogType::Default, "Failed to fetch part urls. Sending error to part uploaders: %s, for file: %s",
                joinNumbers(numbersOf(asked), ", ").c_str(), path.c_str());
        for (const auto& member : asked) member->receiveError(failure.error);
    }
    if (!notAsked.empty())
        log.log(LogType::Default, "Failed to fetch part urls. Not sending error to part uploaders: %s, for file: %s",
                joinNumbers(numbersOf(notAsked), ", ").c_str(), path.c_str());
}

void FileUploader::partUploaderDidFinish(const std::shared_ptr<PartUploader>& partUploader,
                                         const std::optional<UploadError>& error) {
    (void)partUploader;
    if (error) {
        sendEvent(Event::errorWith(*error));
        return;
    }
    const auto uploadedCount = static_cast<long long>(
        std::count_if(partUploaders_.begin(), partUploaders_.end(), [](const auto& p) { return p->isUploaded(); }));
    if (!partUploaders_.empty() && uploadedCount == static_cast<long long>(partUploaders_.size())) {
        sendEvent(Event::of(EventKind::uploadedParts));
        return;
    }
    if (state_.kind != Kind::uploadingParts) return;
    const long long interval = std::max<long long>(1, Config::fileUploadPartsPerProgressReport());
    if (uploadedCount % interval != 0) return;

    std::uint64_t uploadedBytes = 0;
    for (const auto& p : partUploaders_)
        if (p->isUploaded()) uploadedBytes += p->part().size;
    const std::string fileIdentifier = state_.fileIdentifier;
    const std::uint64_t attempt = attempt_;
    std::weak_ptr<FileUploader> weak = weak_from_this();
    uploadContext_->services->updateUpload(
        hostname_, fileIdentifier, uploadedBytes, uploadContext_->session, priority_,
        [weak, fileIdentifier, attempt](NetworkResult<Nothing> result) {
            if (std::holds_alternative<Cancelled>(result)) return;
            std::optional<UploadError> error;
            if (auto* failure = std::get_if<Failure>(&result)) error = std::move(failure->error);
            // A report only informs the server; its failure never stops the upload.
            onMain(weak, [fileIdentifier, attempt, error = std::move(error)](FileUploader& self) {
                if (!self.isCurrentAttempt(attempt, "UploadService.updateUpload()") || !error) return;
                self.logger().log(LogType::Error,
                                  "[File: %s] Error occurred while attempting to update upload progress for file ID: "
                                  "%s error: '%s'\n'%s",
                                  self.file_->path.c_str(), fileIdentifier.c_str(), describe(*error).c_str(),
                                  localizedDescription(*error).c_str());
            });
        });
}

}  // namespace brivarod
