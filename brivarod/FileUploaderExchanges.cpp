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

namespace brivarod {

using Kind = FileUploader::State::Kind;
using EventKind = FileUploader::Event::Kind;

namespace {

// Completions arrive on the session's queue, or at once in tests; what they
// do reads the state, which lives on the main queue.
void onMain(const std::weak_ptr<FileUploader>& weak, std::function<void(FileUploader&)> work)
{
    auto run = [weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    };
    auto& main = brv::dispatch::mainQueue();
    if (main.isCurrent()) run();
    else main.async(std::move(run));
}

std::string joinNumbers(const std::vector<std::int64_t>& numbers, const char* separator)
{
    std::string text;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i) text += separator;
        text += std::to_string(numbers[i]);
    }
    return text;
}

std::vector<std::int64_t> numbersOf(std::vector<std::shared_ptr<PartUploader>> partUploaders)
{
    std::vector<std::int64_t> numbers;
    for (const auto& p : partUploaders) numbers.push_back(p->part().number);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// The answer as logged: indexes and URLs, the URLs without their signatures.
std::string describePartUrls(const PartUrlsResponse& response)
{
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
std::optional<std::uint64_t> readableFileSize(const std::string& path, brv::Error* error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        brv::assignError(error, brv::fileError(errno, path));
        return std::nullopt;
    }
    struct stat info {};
    const int rc = ::fstat(fd, &info);
    const int savedErrno = errno;
    ::close(fd);
    if (rc != 0) {
        brv::assignError(error, brv::fileError(savedErrno, path));
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        brv::assignError(error, brv::fileError(EINVAL, path));
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace

// Sends the action's success event, or its failure as `error`, or handles the
// cancelled result: the common shape of every call's completion.
template <class T, class MakeEvent>
static NetworkServices::Completion<T> completion(const std::weak_ptr<FileUploader>& weak, const char* call,
                                                 MakeEvent makeEvent,
                                                 void (FileUploader::*cancelled)(const char*, bool))
{
    return [weak, call, makeEvent, cancelled](NetworkResult<T> result) {
        if (auto* success = std::get_if<Success<T>>(&result)) {
            if (auto self = weak.lock()) self->sendEvent(makeEvent(success->value));
        } else if (auto* failure = std::get_if<Failure>(&result)) {
            if (auto self = weak.lock()) self->sendEvent(FileUploader::Event::errorWith(std::move(failure->error)));
        } else {
            onMain(weak, [call, cancelled](FileUploader& self) { (self.*cancelled)(call, false); });
        }
    };
}

// `expected`: the call was one we stopped ourselves, whatever state we are
// in by now.
void FileUploader::handleCancelResult(const char* call, bool expected)
{
    logger().log(LogType::Default, "[File: %s] Received cancel result from %s while in state %s", file_->path.c_str(),
                 call, state_.description().c_str());
    if (expected) return;
    if (auto error = errorForCancelResultInState(state_)) sendEvent(Event::errorWith(std::move(*error)));
}

std::optional<UploadError> FileUploader::errorForCancelResultInState(const State& state) const
{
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

void FileUploader::initiateUpload()
{
    logger().log(LogType::Default, "Initiating upload of file: %s", file_->path.c_str());
    brv::Error error;
    const auto size = file_->fileSize(&error);
    if (!size) {
        sendEvent(Event::errorWith(error));
        return;
    }
    uploadContext_->services->initiateUpload(
        hostname_, deliveryId_, file_->pathRelativeToRecording, *size, uploadContext_->session, priority_,
        completion<UploadMethod>(
            weak_from_this(), "UploadService.initiateUpload()",
            [](const UploadMethod& method) { return Event::initiatedUploadWith(method); },
            &FileUploader::handleCancelResult));
}

void FileUploader::resetUpload(const std::string& fileIdentifier)
{
    logger().log(LogType::Default, "Resetting multipart upload of file: '%s'", file_->path.c_str());
    brv::Error error;
    const auto size = file_->fileSize(&error);
    if (!size) {
        sendEvent(Event::errorWith(error));
        return;
    }
    uploadContext_->services->resetUpload(
        hostname_, fileIdentifier, *size, uploadContext_->session, priority_,
        completion<Nothing>(
            weak_from_this(), "UploadService.resetUpload()",
            [](const Nothing&) { return Event::of(EventKind::completedResettingUpload); },
            &FileUploader::handleCancelResult));
}

void FileUploader::initiateMultipartUpload(const std::string& fileIdentifier, const std::string& url)
{
    logger().log(LogType::Default, "Initiating multipart upload of file: '%s' using: %s", file_->path.c_str(),
                 urlWithoutQuery(url).c_str());
    uploadContext_->services->initiateMultipartUpload(
        url, uploadContext_->session, priority_,
        completion<InitiateMultipartUploadResponse>(
            weak_from_this(), "ContentStore.initiateMultipartUpload()",
            [fileIdentifier](const InitiateMultipartUploadResponse& response) {
                return Event::initiatedMultipartUploadWith(fileIdentifier, response.uploadId);
            },
            &FileUploader::handleCancelResult));
}

void FileUploader::uploadDirect(const std::string& fileIdentifier, const std::string& url)
{
    (void)fileIdentifier;
    logger().log(LogType::Default, "Uploading file: '%s' direct to: %s", file_->path.c_str(),
                 urlWithoutQuery(url).c_str());
    brv::Error error;
    const auto size = readableFileSize(file_->path, &error);
    if (!size) {
        sendEvent(Event::errorWith(error));
        return;
    }
    // A pause or cancel stops the PUT, and the owner may start the file again
    // before the stopped PUT's cancelled result comes back: that result is
    // expected once we no longer hold its task.
    struct Started {
        bool returned = false;  // a result may come before the task does
        bool hadTask = false;
        std::weak_ptr<DataTask> task;
    };
    auto started = std::make_shared<Started>();
    const char* call = "ContentStore.uploadDirect()";
    auto done = completion<Nothing>(
        weak_from_this(), call, [](const Nothing&) { return Event::of(EventKind::uploadedDirect); },
        &FileUploader::handleCancelResult);
    std::weak_ptr<FileUploader> weak = weak_from_this();
    // The body streams from the file on the transfer thread; nothing is read here.
    auto task = uploadContext_->services->uploadDirect(
        url, file_->path, *size, uploadContext_->session, priority_,
        [weak, started, call, done](NetworkResult<Nothing> result) {
            if (!std::holds_alternative<Cancelled>(result)) {
                done(std::move(result));
                return;
            }
            onMain(weak, [started, call](FileUploader& self) {
                const auto task = started->task.lock();
                const bool stillOurs =
                    !started->returned || !started->hadTask || (task && task == self.uploadingDataTask_);
                self.handleCancelResult(call, !stillOurs);
            });
        });
    started->returned = true;
    started->hadTask = task != nullptr;
    started->task = task;
    // A task of an earlier entry is replaced, not cancelled; the state machine
    // handles its late answer.
    if (task && state_.kind == Kind::uploadingDirect) uploadingDataTask_ = std::move(task);
}

void FileUploader::requestUrlToCompleteMultipartUpload(const std::string& fileIdentifier,
                                                       const std::string& contentStoreUploadId)
{
    logger().log(LogType::Default, "Requesting url to complete multipart upload of file: %s", file_->path.c_str());
    uploadContext_->services->requestUrlToCompleteMultipartUpload(
        hostname_, fileIdentifier, contentStoreUploadId, uploadContext_->session, priority_,
        completion<CompleteUploadUrlResponse>(
            weak_from_this(), "UploadService.requestUrlToCompleteMultipartUpload()",
            [](const CompleteUploadUrlResponse& response) {
                return Event::receivedUrlToCompleteMultipartUploadWith(response.completeUploadUrl.url);
            },
            &FileUploader::handleCancelResult));
}

void FileUploader::completeMultipartUpload(const std::string& fileIdentifier,
                                           const std::string& contentStoreUploadId, const std::string& url)
{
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
        completion<Nothing>(
            weak_from_this(), "ContentStore.completeMultipartUpload()",
            [](const Nothing&) { return Event::of(EventKind::completedMultipartUpload); },
            &FileUploader::handleCancelResult));
}

void FileUploader::completeUpload(const std::string& fileIdentifier,
                                  const std::optional<std::string>& contentStoreUploadId)
{
    logger().log(LogType::Default, "Completing upload of file: %s", file_->path.c_str());
    brv::Error error;
    const auto size = file_->fileSize(&error);
    if (!size) {
        sendEvent(Event::errorWith(error));
        return;
    }
    uploadContext_->services->completeUpload(
        hostname_, fileIdentifier, *size, contentStoreUploadId, uploadContext_->session, priority_,
        completion<Nothing>(
            weak_from_this(), "UploadService.completeUpload()",
            [](const Nothing&) { return Event::of(EventKind::completedUpload); }, &FileUploader::handleCancelResult));
}

// ---------------------------------------------------------------------------
// Parts

bool FileUploader::makePartUploaders()
{
    if (!partUploaders_.empty()) return true;
    brv::Error error;
    if (!file_->makeParts(&error)) {
        sendEvent(Event::errorWith(error));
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

void FileUploader::uploadParts(const std::string& fileIdentifier, const std::string& contentStoreUploadId)
{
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
    const bool allUploaded = std::all_of(partUploaders_.begin(), partUploaders_.end(),
                                         [](const auto& p) { return p->isUploaded(); });
    if (allUploaded && state_.kind == Kind::uploadingParts && state_.fileIdentifier == fileIdentifier &&
        state_.contentStoreUploadId == contentStoreUploadId)
        sendEvent(Event::of(EventKind::uploadedParts));
}

void FileUploader::requestUrl(const std::shared_ptr<PartUploader>& partUploader)
{
    const State current = state_;
    if (current.kind == Kind::uploadingParts) {
        std::vector<std::shared_ptr<PartUploader>> batch;
        {
            std::lock_guard lock(signedUrlsLock_);
            if (partUploadersWeAreRequestingSignedUrlsFor_.count(partUploader)) {
                logger().log(LogType::Default, "Received request for signed url from part uploader: [Part: %lld, File: %s",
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
        partUploader->receiveError(
            FileUploaderError{FileUploaderError::Kind::internalError,
                              "File uploader cannot service requests for signed urls while in state " + current.name()});
        return;
    }
    logger().log(LogType::Fault,
                 "File uploader for file %s received a request for a signed part url while in an unexpected state %s",
                 file_->description().c_str(), current.description().c_str());
}

void FileUploader::requestUrls(const std::vector<std::shared_ptr<PartUploader>>& unsortedBatch)
{
    auto batch = unsortedBatch;
    std::sort(batch.begin(), batch.end(),
              [](const auto& a, const auto& b) { return a->part().number < b->part().number; });
    const std::vector<std::int64_t> numbers = numbersOf(batch);
    const std::string fileIdentifier = state_.fileIdentifier;
    const std::string contentStoreUploadId = state_.contentStoreUploadId.value_or("");
    const std::uint64_t generation = partUploadersGeneration_;
    logger().log(LogType::Default, "Requesting urls for parts: %s, of file: %s", joinNumbers(numbers, ",").c_str(),
                 file_->path.c_str());

    std::weak_ptr<FileUploader> weak = weak_from_this();
    uploadContext_->services->requestPartUrls(
        hostname_, fileIdentifier, contentStoreUploadId, numbers, uploadContext_->session, priority_,
        [weak, batch, generation](NetworkResult<PartUrlsResponse> result) {
            onMain(weak, [batch, generation, result = std::move(result)](FileUploader& self) {
                const Logger log = self.logger();
                const std::string& path = self.file_->path;
                // An answer for part uploaders that a reset has since thrown away.
                const bool current = generation == self.partUploadersGeneration_;
                const auto removeBatch = [&] {
                    if (!current) return;
                    for (const auto& member : batch) {
                        self.partUploadersWeAreRequestingSignedUrlsFor_.erase(member);
                        self.partUploadersThatHaveRequestedSignedUrls_.erase(member);
                    }
                };

                if (const auto* success = std::get_if<Success<PartUrlsResponse>>(&result)) {
                    log.log(LogType::Default, "Received part urls: %s", describePartUrls(success->value).c_str());
                    std::lock_guard lock(self.signedUrlsLock_);
                    if (!current) return;
                    std::set<std::int64_t> answered;
                    for (const auto& entry : success->value.uploadPartUrls) {
                        for (const auto& member : batch) {
                            if (member->part().number != entry.index || answered.count(entry.index)) continue;
                            answered.insert(entry.index);
                            member->receiveUrl(entry.uploadPartUrl.url);
                        }
                    }
                    // Read only now: handing out a URL can free a slot whose
                    // next part asks before this answer is done with.
                    std::vector<std::shared_ptr<PartUploader>> askedWithoutAnswer;
                    for (const auto& member : batch)
                        if (self.partUploadersThatHaveRequestedSignedUrls_.count(member) &&
                            !answered.count(member->part().number))
                            askedWithoutAnswer.push_back(member);
                    removeBatch();
                    // A part that asked and got no URL would wait for ever; the
                    // ones that did not ask yet will ask again when they start.
                    for (const auto& member : askedWithoutAnswer) {
                        member->receiveError(FileUploaderError{
                            FileUploaderError::Kind::interruptedNetworkError,
                            "Signed url missing from answer for part " + std::to_string(member->part().number)});
                    }
                    return;
                }

                if (const auto* failure = std::get_if<Failure>(&result)) {
                    log.log(LogType::Default, "Failed to fetch part urls: error: %s", describe(failure->error).c_str());
                    std::lock_guard lock(self.signedUrlsLock_);
                    if (!current) return;
                    std::set<std::int64_t> sent;
                    // A part handling its error may ask again; the loop picks
                    // those up too, and nobody gets the error twice.
                    for (;;) {
                        std::vector<std::shared_ptr<PartUploader>> pending;
                        for (const auto& member : batch)
                            if (self.partUploadersThatHaveRequestedSignedUrls_.count(member) &&
                                !sent.count(member->part().number))
                                pending.push_back(member);
                        if (pending.empty()) break;
                        log.log(LogType::Default,
                                "Failed to fetch part urls. Sending error to part uploaders: %s, for file: %s",
                                joinNumbers(numbersOf(pending), ", ").c_str(), path.c_str());
                        for (const auto& member : pending) {
                            sent.insert(member->part().number);
                            member->receiveError(failure->error);
                        }
                    }
                    std::vector<std::shared_ptr<PartUploader>> notSent;
                    for (const auto& member : batch)
                        if (!sent.count(member->part().number)) notSent.push_back(member);
                    if (!notSent.empty())
                        log.log(LogType::Default,
                                "Failed to fetch part urls. Not sending error to part uploaders: %s, for file: %s",
                                joinNumbers(numbersOf(notSent), ", ").c_str(), path.c_str());
                    removeBatch();
                    return;
                }

                // Cancelled. The batch leaves both sets in every case, or its
                // part uploaders could never ask again.
                {
                    std::lock_guard lock(self.signedUrlsLock_);
                    removeBatch();
                }
                self.handleCancelResult("UploadService.requestPartUrls()", false);
            });
        });
}

void FileUploader::partUploaderDidFinish(const std::shared_ptr<PartUploader>& partUploader,
                                         const std::optional<UploadError>& error)
{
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
    std::weak_ptr<FileUploader> weak = weak_from_this();
    uploadContext_->services->updateUpload(
        hostname_, fileIdentifier, uploadedBytes, uploadContext_->session, priority_,
        [weak, fileIdentifier](NetworkResult<Nothing> result) {
            auto* failure = std::get_if<Failure>(&result);
            if (!failure) return;
            // A report only informs the server; its failure never stops the upload.
            onMain(weak, [fileIdentifier, error = failure->error](FileUploader& self) {
                self.logger().log(LogType::Error,
                                  "[File: %s] Error occurred while attempting to update upload progress for file ID: "
                                  "%s error: '%s'\n'%s",
                                  self.file_->path.c_str(), fileIdentifier.c_str(), describe(error).c_str(),
                                  localizedDescription(error).c_str());
            });
        });
}

}  // namespace brivarod
