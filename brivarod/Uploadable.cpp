/*
 * Lets the limiter treat file uploaders and part uploaders as one type: a variant holds a shared
 * pointer to one of the two, and the methods forward to whichever it is. Equality and hash go by
 * what is uploaded, which is what makes an Uploadable usable as a map key. The pointer must not be
 * null, since the methods use it without a check.
 */
#include "brivarod/Uploadable.h"

#include <functional>

#include "brivarod/FileUploader.h"
#include "brivarod/PartUploader.h"
#include "brivarod/UploadContext.h"

namespace brivarod {

namespace {

std::size_t combine(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// An uploader read back from the state files holds no context until its
// owner binds one; its lines then go to the daemon log rather than nowhere.
const UploadContext& unboundContext() {
    static const UploadContext context;
    return context;
}

}  // namespace

Uploadable Uploadable::fileUploader(std::shared_ptr<FileUploader> uploader) {
    Uploadable uploadable;
    uploadable.uploader_ = std::move(uploader);
    return uploadable;
}

Uploadable Uploadable::partUploader(std::shared_ptr<PartUploader> uploader) {
    Uploadable uploadable;
    uploadable.uploader_ = std::move(uploader);
    return uploadable;
}

// A file and a part differ even at the same path; once the kinds are equal, std::get on the other
// side can't throw.
bool Uploadable::operator==(const Uploadable& other) const {
    if (uploader_.index() != other.uploader_.index()) return false;
    if (const auto* file = std::get_if<std::shared_ptr<FileUploader>>(&uploader_))
        return (*file)->sameIdentity(*std::get<std::shared_ptr<FileUploader>>(other.uploader_));
    const auto& part = std::get<std::shared_ptr<PartUploader>>(uploader_);
    return part->sameIdentity(*std::get<std::shared_ptr<PartUploader>>(other.uploader_));
}

// Must agree with operator==, as equal uploadables need equal hashes. The seeds 0 and 1 give a
// file and a part with the same path different starting points. Path and part number mustn't
// change while the uploadable is a key in the limiter's map, or it would no longer be found.
std::size_t Uploadable::hash() const {
    if (const auto* file = std::get_if<std::shared_ptr<FileUploader>>(&uploader_))
        return combine(0, std::hash<std::string>{}((*file)->file()->path));
    const Part& part = std::get<std::shared_ptr<PartUploader>>(uploader_)->part();
    return combine(combine(1, std::hash<std::int64_t>{}(part.number)), std::hash<std::string>{}(part.path));
}

std::string Uploadable::description() const {
    if (const auto* file = std::get_if<std::shared_ptr<FileUploader>>(&uploader_))
        return (*file)->file()->description();
    return std::get<std::shared_ptr<PartUploader>>(uploader_)->part().description();
}

const UploadContext& Uploadable::uploadContext() const {
    const std::optional<UploadContext>* context = nullptr;
    if (const auto* file = std::get_if<std::shared_ptr<FileUploader>>(&uploader_))
        context = &(*file)->uploadContext();
    else
        context = &std::get<std::shared_ptr<PartUploader>>(uploader_)->uploadContext();
    // The result is a reference, not a copy, so it shouldn't be kept past the binding of another
    // context.
    return *context ? **context : unboundContext();
}

void Uploadable::postUpload(std::function<bool()> stillGranted) const {
    if (const auto* file = std::get_if<std::shared_ptr<FileUploader>>(&uploader_))
        (*file)->sendEvent(FileUploader::Event::of(FileUploader::Event::Kind::upload), std::move(stillGranted));
    else
        std::get<std::shared_ptr<PartUploader>>(uploader_)->sendEvent(
            PartUploader::Event{PartUploader::Event::Kind::upload, {}, std::nullopt}, std::move(stillGranted));
}

}  // namespace brivarod
