/*
 * Builds uploader events and turns them into log text. The factories that take a payload start
 * from of(), which leaves the payload members empty, and then fill just what their kind carries;
 * description() switches on the kind and reads the same members back. The member text holds an
 * upload id for one kind and a URL for another, so the kind has to be checked before it is read.
 * Addresses are printed through urlWithoutQuery(), which keeps the query of a signed one out of
 * the logs.
 */
#include "brivarod/FileUploaderEvent.h"

#include "brivarod/Extensions/StringAdditions.h"
#include "brivarod/FileUploaderState.h"

namespace brivarod {

using Event = FileUploaderEvent;

namespace {
constexpr const auto& kNames = kFileUploaderNames;
}  // namespace

// ---------------------------------------------------------------------------
// Event

FileUploaderEvent FileUploaderEvent::of(Kind kind) { return Event{kind, std::nullopt, {}, {}, std::nullopt}; }

FileUploaderEvent FileUploaderEvent::initiatedUploadWith(UploadMethod method) {
    Event event = of(Kind::initiatedUpload);
    event.uploadMethod = std::move(method);
    return event;
}

FileUploaderEvent FileUploaderEvent::initiatedMultipartUploadWith(std::string fileIdentifier,
                                                                  std::string contentStoreUploadId) {
    Event event = of(Kind::initiatedMultipartUpload);
    event.fileIdentifier = std::move(fileIdentifier);
    event.text = std::move(contentStoreUploadId);
    return event;
}

FileUploaderEvent FileUploaderEvent::receivedUrlToCompleteMultipartUploadWith(std::string url) {
    Event event = of(Kind::receivedUrlToCompleteMultipartUpload);
    event.text = std::move(url);
    return event;
}

FileUploaderEvent FileUploaderEvent::errorWith(UploadError error) {
    Event event = of(Kind::error);
    event.error = std::move(error);
    return event;
}

std::string FileUploaderEvent::description() const {
    std::string text = kNames.name(kind);
    switch (kind) {
    case Kind::initiatedUpload: {
        // of(Kind::initiatedUpload) gives this kind without a method; the bare name is returned
        // then, since an empty optional must not be dereferenced.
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
        // The local text already holds the event's name and hides the member, hence this->text for
        // the upload id.
        return text + "(fileIdentifier: " + fileIdentifier + ", contentStoreUploadId: " + this->text + ")";
    case Kind::receivedUrlToCompleteMultipartUpload: return text + "(url: " + urlWithoutQuery(this->text) + ")";
    // An error event built by of() has no error to describe and prints as "error(error: none)".
    case Kind::error: return text + "(error: " + (error ? describe(*error) : std::string("none")) + ")";
    default: return text;
    }
}

}  // namespace brivarod
