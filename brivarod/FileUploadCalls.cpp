/*
 * Turns the steps of a file's upload into requests and their results into events. A call checks
 * the file or its parts where it depends on them, then hands the service a callback built by one
 * shared wrapper, which maps success to the step's event, failure to an error event and
 * cancellation to no event. The progress report is apart: it passes on a plain error. An error
 * returned by a call means that its answer will not be invoked, so the caller has to handle both
 * routes. No record is kept here of which step comes next.
 */
#include "brivarod/FileUploadCalls.h"

#include <utility>

#include "brivarod/Extensions/StringAdditions.h"
#include "brivarod/Networking/Services/NetworkServices.h"
#include "brivarod/Networking/UrlSession.h"

namespace brivarod {

using Event = FileUploaderEvent;
using EventKind = FileUploaderEvent::Kind;

namespace {

// The answer is turned into its event where it arrives; whether the event may
// act is the file uploader's to decide, on main.
template <class T, class MakeEvent>
std::function<void(NetworkResult<T>)> answering(FileUploadCalls::Answer answer, MakeEvent makeEvent) {
    // The result is taken by value so that the error can be moved out of it. makeEvent is copied
    // into the callback, which may outlive this call, so it must own what it captures.
    return [answer = std::move(answer), makeEvent](NetworkResult<T> result) {
        std::optional<Event> event;  // none: cancelled
        if (auto* success = std::get_if<Success<T>>(&result))
            event = makeEvent(success->value);
        else if (auto* failure = std::get_if<Failure>(&result))
            event = Event::errorWith(std::move(failure->error));
        // Called on cancellation too, with the empty event, so the caller learns that the request
        // has ended.
        answer(std::move(event));
    };
}

// For requests whose success carries nothing the next step needs: the value is ignored and only
// the kind is reported.
template <class T>
std::function<void(NetworkResult<T>)> answeringWith(FileUploadCalls::Answer answer, EventKind kind) {
    return answering<T>(std::move(answer), [kind](const T&) { return Event::of(kind); });
}

// Opens the file the way the direct PUT will read it and takes its size, so
// that a missing or unreadable file fails here, before any request.
std::optional<std::uint64_t> readableFileSize(const std::string& path, brv::Error* error) {
    // The look closes its descriptor before it returns, so the size is a snapshot and does not
    // hold the file in place.
    FileLook look = lookAtFile(path);
    if (!look.size) brv::assignError(error, std::move(look.error));
    return look.size;
}

}  // namespace

// The file is shared, not copied, so parts cut later through another pointer to it are seen by the
// calls here.
FileUploadCalls::FileUploadCalls(std::shared_ptr<File> file, std::string hostname, std::string deliveryId)
    : file_(std::move(file)), hostname_(std::move(hostname)), deliveryId_(std::move(deliveryId)) {}

UploadError FileUploadCalls::sizeReadError(const std::string& path, brv::Error error) {
    // No size is below 0, so a recorded size of 0 rules out the shrink text and only a lasting
    // reason is left to answer. The file is looked at anew; if it has become readable meanwhile,
    // or the cause may pass, the original error is returned unchanged.
    if (auto why = whyFileIsGoneOrShorter(path, 0))
        return FileUploaderError{FileUploaderError::Kind::internalError, *why};
    return error;
}

std::optional<UploadError> FileUploadCalls::initiateUpload(const UploadContext& context, float priority,
                                                           Answer answer) const {
    context.logger.log(LogType::Default, "Initiating upload of file: %s", file_->path.c_str());
    brv::Error error;
    const auto size = file_->fileSize(&error);
    // The size is part of the request, so a failed read returns before anything is sent and answer
    // is dropped uncalled.
    if (!size) return sizeReadError(file_->path, error);
    context.services->initiateUpload(
        hostname_, deliveryId_, file_->pathRelativeToRecording, *size, context.session, priority,
        answering<UploadMethod>(std::move(answer),
                                [](const UploadMethod& method) { return Event::initiatedUploadWith(method); }));
    return std::nullopt;
}

std::optional<UploadError> FileUploadCalls::resetUpload(const UploadContext& context, float priority,
                                                        const std::string& fileIdentifier, Answer answer) const {
    context.logger.log(LogType::Default, "Resetting multipart upload of file: '%s'", file_->path.c_str());
    brv::Error error;
    const auto size = file_->fileSize(&error);
    if (!size) return sizeReadError(file_->path, error);
    // The request carries the size as read just now, not the one the parts were cut for.
    context.services->resetUpload(hostname_, fileIdentifier, *size, context.session, priority,
                                  answeringWith<Nothing>(std::move(answer), EventKind::completedResettingUpload));
    return std::nullopt;
}

void FileUploadCalls::initiateMultipartUpload(const UploadContext& context, float priority,
                                              const std::string& fileIdentifier, const std::string& url,
                                              Answer answer) const {
    context.logger.log(LogType::Default, "Initiating multipart upload of file: '%s' using: %s", file_->path.c_str(),
                       urlWithoutQuery(url).c_str());
    // fileIdentifier is copied into the lambda because the reference may be gone when the response
    // arrives; the response itself supplies only the upload id, and the event needs both.
    context.services->initiateMultipartUpload(
        url, context.session, priority,
        answering<InitiateMultipartUploadResponse>(
            std::move(answer), [fileIdentifier](const InitiateMultipartUploadResponse& response) {
                return Event::initiatedMultipartUploadWith(fileIdentifier, response.uploadId);
            }));
}

std::variant<std::shared_ptr<DataTask>, UploadError> FileUploadCalls::uploadDirect(const UploadContext& context,
                                                                                   float priority,
                                                                                   const std::string& url,
                                                                                   Answer answer) const {
    context.logger.log(LogType::Default, "Uploading file: '%s' direct to: %s", file_->path.c_str(),
                       urlWithoutQuery(url).c_str());
    brv::Error error;
    const auto size = readableFileSize(file_->path, &error);
    // The variant then holds the error in place of the task, so the caller has no transfer to
    // stop.
    if (!size) return sizeReadError(file_->path, error);
    // The body streams from the file on the transfer thread; nothing is read here.
    return context.services->uploadDirect(url, file_->path, *size, context.session, priority,
                                          answeringWith<Nothing>(std::move(answer), EventKind::uploadedDirect));
}

void FileUploadCalls::requestUrlToCompleteMultipartUpload(const UploadContext& context, float priority,
                                                          const std::string& fileIdentifier,
                                                          const std::string& contentStoreUploadId,
                                                          Answer answer) const {
    context.logger.log(LogType::Default, "Requesting url to complete multipart upload of file: %s",
                       file_->path.c_str());
    // Only the URL string is taken from the response into the event; completing the upload with it
    // is a separate call.
    context.services->requestUrlToCompleteMultipartUpload(
        hostname_, fileIdentifier, contentStoreUploadId, context.session, priority,
        answering<CompleteUploadUrlResponse>(std::move(answer), [](const CompleteUploadUrlResponse& response) {
            return Event::receivedUrlToCompleteMultipartUploadWith(response.completeUploadUrl.url);
        }));
}

std::optional<UploadError> FileUploadCalls::completeMultipartUpload(
    const UploadContext& context, float priority, const std::string& url,
    const std::vector<std::shared_ptr<PartUploader>>& partUploaders, Answer answer) const {
    context.logger.log(LogType::Default, "Completing multipart upload of file: %s", file_->path.c_str());
    std::vector<PartNumberedEtag> numberedEtags;
    // Collects tag and number in the order of partUploaders. A part that is not uploaded or has no
    // tag is left out, which makes the list shorter: 2 tags for 3 uploaders stop the call below
    // before any request.
    for (const auto& partUploader : partUploaders)
        if (auto etag = partUploader->etag(); partUploader->isUploaded() && etag)
            numberedEtags.push_back(PartNumberedEtag{*etag, partUploader->part().number});
    // No parts at all cannot complete either: the store would refuse an empty list.
    if (numberedEtags.size() < partUploaders.size() || numberedEtags.empty())
        return FileUploaderError{
            FileUploaderError::Kind::internalError,
            "Tried to complete multipart upload before all parts have finished and received their etag."};
    context.services->completeMultipartUpload(
        url, numberedEtags, context.session, priority,
        answeringWith<Nothing>(std::move(answer), EventKind::completedMultipartUpload));
    return std::nullopt;
}

std::optional<UploadError> FileUploadCalls::completeUpload(const UploadContext& context, float priority,
                                                           const std::string& fileIdentifier,
                                                           const std::optional<std::string>& contentStoreUploadId,
                                                           Answer answer) const {
    // A file without parts has no recorded size and skips the comparison below. With parts ending
    // at 12 MiB, a file of 11 or 13 MiB fails there and nothing is sent.
    context.logger.log(LogType::Default, "Completing upload of file: %s", file_->path.c_str());
    // The parts were cut for the file as it was; a file that lost or gained
    // bytes since cannot be completed as that file.
    if (const auto recordedSize = file_->recordedSize())
        if (auto why = whyFileIsNotAsRecorded(file_->path, *recordedSize))
            return FileUploaderError{FileUploaderError::Kind::internalError, *why};
    brv::Error error;
    // The comparison gives no text when its look failed for a reason that may pass. Such a failure
    // shows up in this read if it persists, and comes back as its plain error.
    const auto size = file_->fileSize(&error);
    if (!size) return sizeReadError(file_->path, error);
    context.services->completeUpload(hostname_, fileIdentifier, *size, contentStoreUploadId, context.session, priority,
                                     answeringWith<Nothing>(std::move(answer), EventKind::completedUpload));
    return std::nullopt;
}

void FileUploadCalls::updateUpload(const UploadContext& context, float priority, const std::string& fileIdentifier,
                                   std::uint64_t uploadedBytes,
                                   std::function<void(std::optional<UploadError>)> answered) const {
    // uploadedBytes comes from the caller and the file is not read, so there is no early error to
    // return.
    context.services->updateUpload(hostname_, fileIdentifier, uploadedBytes, context.session, priority,
                                   [answered = std::move(answered)](NetworkResult<Nothing> result) {
                                       // Unlike the answers of the other calls, answered is not
                                       // invoked on cancellation, so a caller cannot rely on it to
                                       // learn that the report has ended.
                                       if (std::holds_alternative<Cancelled>(result)) return;
                                       std::optional<UploadError> error;
                                       if (auto* failure = std::get_if<Failure>(&result))
                                           error = std::move(failure->error);
                                       // A report that succeeded arrives here as an empty error.
                                       answered(std::move(error));
                                   });
}

}  // namespace brivarod
