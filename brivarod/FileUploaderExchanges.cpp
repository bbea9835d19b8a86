// The actions a FileUploader runs on entering its states: the calls to the
// upload API and to the storage (the parts have PartUploads). Each call
// answers only by sending an event.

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

}  // namespace brivarod
