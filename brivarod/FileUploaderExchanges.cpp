// The actions a FileUploader runs on entering its states: the calls to the
// upload API and to the storage, the part uploaders and their signed URLs, and
// the progress reports. Each call answers only by sending an event.

#include "brivarod/FileUploader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/PosixError.h"
#include "brivarod/Config.h"
#include "brivarod/Extensions/StringAdditions.h"
#include "brivarod/Networking/Services/NetworkServices.h"
#include "brivarod/Networking/UrlSession.h"
#include "brivarod/UploadLimiter.h"
#include "brivarod/Uploadable.h"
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

}  // namespace

FileUploadCalls::Answer FileUploader::answerFor(const char* call) {
    return [weak = weak_from_this(), attempt = attempt_, call](std::optional<Event> event) {
        onMain(weak, [attempt, call, event = std::move(event)](FileUploader& self) {
            self.receiveResult(attempt, call, event);
        });
    };
}

void FileUploader::failIf(std::optional<UploadError> error) {
    if (error) sendEvent(Event::errorWith(std::move(*error)));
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
    failIf(calls_.initiateUpload(*uploadContext_, priority_, answerFor("UploadService.initiateUpload()")));
}

void FileUploader::resetUpload(const std::string& fileIdentifier) {
    failIf(calls_.resetUpload(*uploadContext_, priority_, fileIdentifier, answerFor("UploadService.resetUpload()")));
}

void FileUploader::initiateMultipartUpload(const std::string& fileIdentifier, const std::string& url) {
    calls_.initiateMultipartUpload(*uploadContext_, priority_, fileIdentifier, url,
                                   answerFor("ContentStore.initiateMultipartUpload()"));
}

void FileUploader::uploadDirect(const std::string& url) {
    const std::uint64_t attempt = attempt_;
    auto started = calls_.uploadDirect(*uploadContext_, priority_, url, answerFor("ContentStore.uploadDirect()"));
    if (auto* error = std::get_if<UploadError>(&started)) {
        failIf(std::move(*error));
        return;
    }
    // Kept so that a pause, cancel, failure or reset can stop it; not when it
    // has answered already and the file moved on. Every such stop starts a
    // new attempt, so its cancelled result is known as one we asked for.
    auto& task = std::get<std::shared_ptr<DataTask>>(started);
    if (task && attempt == attempt_) uploadingDataTask_ = std::move(task);
}

void FileUploader::requestUrlToCompleteMultipartUpload(const std::string& fileIdentifier,
                                                       const std::string& contentStoreUploadId) {
    calls_.requestUrlToCompleteMultipartUpload(*uploadContext_, priority_, fileIdentifier, contentStoreUploadId,
                                               answerFor("UploadService.requestUrlToCompleteMultipartUpload()"));
}

void FileUploader::completeMultipartUpload(const std::string& url) {
    failIf(calls_.completeMultipartUpload(*uploadContext_, priority_, url, partUploaders_.all(),
                                          answerFor("ContentStore.completeMultipartUpload()")));
}

void FileUploader::completeUpload(const std::string& fileIdentifier,
                                  const std::optional<std::string>& contentStoreUploadId) {
    failIf(calls_.completeUpload(*uploadContext_, priority_, fileIdentifier, contentStoreUploadId,
                                 answerFor("UploadService.completeUpload()")));
}

// ---------------------------------------------------------------------------
// Parts

bool FileUploader::makePartUploaders() {
    if (!partUploaders_.empty()) return true;
    auto error = partUploaders_.make(*file_, uploadContext_, [this](const auto& p) { bindPartUploader(p); });
    const bool made = !error;
    failIf(std::move(error));
    return made;
}

void FileUploader::uploadParts(const std::string& fileIdentifier, const std::string& contentStoreUploadId) {
    logger().log(LogType::Default, "Uploading parts of file: '%s'", file_->path.c_str());
    if (!makePartUploaders()) return;

    const State entered = state_;
    const auto partUploaders = partUploaders_.all();  // a part's answer may change the list
    for (const auto& partUploader : partUploaders) {
        partUploader->upload();
        if (!(state_ == entered)) return;
    }
    // Parts that finished while the file was paused sent their `uploadedParts`
    // into the pause; nobody else will send it again.
    const bool allUploaded = partUploaders_.uploadedCount() == partUploaders_.all().size();
    if (allUploaded && state_.kind == Kind::uploadingParts && state_.fileIdentifier == fileIdentifier &&
        state_.contentStoreUploadId == contentStoreUploadId)
        sendEvent(Event::of(EventKind::uploadedParts));
}

void FileUploader::requestUrl(const std::shared_ptr<PartUploader>& partUploader) {
    BRV_CHECK_ON_MAIN_QUEUE();
    const State current = state_;
    if (current.kind == Kind::uploadingParts) {
        if (partUrls_.joinRequestOnItsWay(partUploader)) {
            logger().log(LogType::Default, "Received request for signed url from part uploader: [Part: %lld, File: %s",
                         static_cast<long long>(partUploader->part().number), file_->path.c_str());
            return;
        }
        const long long limit = std::max<long long>(1, Config::batchedPartSignedUrlLimit());
        requestUrls(partUrls_.batchFor(partUploader, partUploaders_.all(), limit));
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
    std::vector<std::int64_t> numbers;
    for (const auto& member : batch) numbers.push_back(member->part().number);
    const std::string fileIdentifier = state_.fileIdentifier;
    const std::string contentStoreUploadId = state_.contentStoreUploadId.value_or("");
    const std::uint64_t attempt = attempt_;
    logger().log(LogType::Default, "Requesting urls for parts: %s, of file: %s",
                 PartUrlBroker::numbersText(batch, ",").c_str(), file_->path.c_str());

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
    // A new attempt has already forgotten the batch.
    const auto asked = current ? partUrls_.settle(batch) : PartUrlBroker::Parts{};
    if (std::holds_alternative<Cancelled>(result)) {
        handleCancelResult(call, !current);
        return;
    }
    if (!isCurrentAttempt(attempt, call)) return;
    PartUrlBroker::handOut(batch, asked, result, logger(), file_->path);
}

void FileUploader::partUploaderDidFinish(const std::optional<UploadError>& error) {
    if (error) {
        sendEvent(Event::errorWith(*error));
        return;
    }
    const std::size_t uploadedCount = partUploaders_.uploadedCount();
    if (!partUploaders_.empty() && uploadedCount == partUploaders_.all().size()) {
        sendEvent(Event::of(EventKind::uploadedParts));
        return;
    }
    if (state_.kind != Kind::uploadingParts) return;
    const long long interval = std::max<long long>(1, Config::fileUploadPartsPerProgressReport());
    if (static_cast<long long>(uploadedCount) % interval != 0) return;

    const std::string fileIdentifier = state_.fileIdentifier;
    const std::uint64_t attempt = attempt_;
    // A report only informs the server; its failure never stops the upload.
    calls_.updateUpload(*uploadContext_, priority_, fileIdentifier, partUploaders_.uploadedBytes(),
                        [weak = weak_from_this(), fileIdentifier, attempt](std::optional<UploadError> error) {
                            onMain(weak, [fileIdentifier, attempt, error = std::move(error)](FileUploader& self) {
                                if (!self.isCurrentAttempt(attempt, "UploadService.updateUpload()") || !error) return;
                                self.logger().log(LogType::Error,
                                                  "[File: %s] Error occurred while attempting to update upload "
                                                  "progress for file ID: %s error: '%s'\n'%s",
                                                  self.file_->path.c_str(), fileIdentifier.c_str(),
                                                  describe(*error).c_str(), localizedDescription(*error).c_str());
                            });
                        });
}

}  // namespace brivarod
