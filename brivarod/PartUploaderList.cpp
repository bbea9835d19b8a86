/*
 * Builds a file's part uploaders and treats them as one. make() fills the list and bind connects
 * each uploader to its owner; after that, commands and settings are passed on to each element in
 * list order. Totals, status and the saved form are worked out from the elements on each call, so
 * no running sum has to be kept in step with them.
 */
#include "brivarod/PartUploaderList.h"

#include <algorithm>

#include <QJsonArray>

#include "brivarod/FileUploadCalls.h"
#include "brivarod/StateFiles.h"
#include "brivarod/UploadLimiter.h"
#include "brivarod/Uploadable.h"

namespace brivarod {

std::optional<UploadError> PartUploaderList::make(
    File& file, const std::optional<UploadContext>& context,
    const std::function<void(const std::shared_ptr<PartUploader>&)>& bind) {
    brv::Error error;
    if (!file.makeParts(&error)) return FileUploadCalls::sizeReadError(file.path, error);
    // The server never asks for parts of an empty file; if it did, no part
    // would ever finish and the upload would wait for ever.
    if (file.parts.empty())
        return FileUploaderError{FileUploaderError::Kind::internalError,
                                 "Multipart upload of an empty file has no parts to upload."};
    // Built aside and moved in last: while bind runs, parts_ still holds the old list, and the
    // error returns above leave it untouched.
    Parts parts;
    for (const Part& part : file.parts) {
        // Made with empty callbacks, so bind has to set them before the part is used.
        auto partUploader = PartUploader::make(part, context, {}, {});
        bind(partUploader);
        parts.push_back(std::move(partUploader));
    }
    parts_ = std::move(parts);
    return std::nullopt;
}

void PartUploaderList::pauseAll() const {
    // The copy shares ownership too, so an uploader outlives its own call even if parts_ is
    // cleared meanwhile.
    const auto parts = parts_;
    for (const auto& partUploader : parts) partUploader->pause();
}

void PartUploaderList::cancelAll() const {
    const auto parts = parts_;
    for (const auto& partUploader : parts) partUploader->cancel();
}

void PartUploaderList::forgetIn(const std::optional<UploadContext>& context) const {
    if (parts_.empty() || !context || !context->uploadLimiter) return;
    std::vector<Uploadable> uploadables;
    uploadables.reserve(parts_.size());
    for (const auto& partUploader : parts_) uploadables.push_back(Uploadable::partUploader(partUploader));
    context->uploadLimiter->forgetUploadables(uploadables);
}

std::size_t PartUploaderList::uploadedCount() const {
    return static_cast<std::size_t>(
        std::count_if(parts_.begin(), parts_.end(), [](const auto& p) { return p->isUploaded(); }));
}

std::uint64_t PartUploaderList::uploadedBytes() const {
    std::uint64_t bytes = 0;
    // Counts whole parts: of sizes 5, 5 and 2 with the first and last uploaded, this gives 7,
    // whatever the middle one has sent.
    for (const auto& p : parts_)
        if (p->isUploaded()) bytes += p->part().size;
    return bytes;
}

std::uint64_t PartUploaderList::bytesWritten() const {
    std::uint64_t sum = 0;
    for (const auto& partUploader : parts_) sum += partUploader->bytesWritten();
    return sum;
}

QVariantList PartUploaderList::status() const {
    QVariantList list;
    for (const auto& partUploader : parts_) list.append(partUploader->status());
    return list;
}

QJsonValue PartUploaderList::encode(JsonStandIns* standIns) const {
    if (standIns) {
        std::vector<QByteArray> texts;
        texts.reserve(parts_.size());
        // Uses each part's kept text, so a part unchanged since the last save isn't written out
        // again.
        for (const auto& partUploader : parts_) texts.push_back(partUploader->encodedText());
        return standIns->forArray(texts);
    }
    QJsonArray array;
    for (const auto& partUploader : parts_) array.append(partUploader->encode());
    return array;
}

void PartUploaderList::setPriority(float priority) const {
    for (const auto& partUploader : parts_) partUploader->setPriority(priority);
}

void PartUploaderList::setUploadContext(const UploadContext& context) const {
    for (const auto& partUploader : parts_) partUploader->setUploadContext(context);
}

}  // namespace brivarod
