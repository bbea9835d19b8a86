/*
 * Hands out a fixed number of upload slots on the main queue and keeps the rest waiting in the
 * order they asked. An uploadable asks with takeUploadSlot; when slots come back,
 * forgetUploadables grants them to the head of the queue and posts the starts. Each grant gets a
 * number of its own, which a posted start checks before it acts. A queue that isn't empty means
 * that the slots are full, and the methods keep it so.
 */
#include "brivarod/UploadLimiter.h"

#include <algorithm>
#include <utility>

#include "brivarod/UploadContext.h"
#include "dispatch/MainThread.h"

namespace brivarod {

namespace {

void logFor(const Uploadable& uploadable, const char* text) {
    uploadable.uploadContext().logger.log(LogType::Default, "%s%s", text, uploadable.description().c_str());
}

}  // namespace

UploadLimiter::UploadLimiter(long long concurrentUploadLimit) : concurrentUploadLimit_(concurrentUploadLimit) {}

bool UploadLimiter::takeUploadSlot(const Uploadable& uploadable) {
    BRV_CHECK_ON_MAIN_QUEUE();
    // Uploadables match by what they upload, not by object, so asking again is answered with the
    // slot already held, including one granted from the queue.
    if (uploadingUploadables_.count(uploadable)) return true;

    const auto waiting = std::find(waitingUploadables_.begin(), waitingUploadables_.end(), uploadable);
    // Compared as signed numbers, so a limit of zero or less grants nothing; as unsigned, -1 would
    // become a huge limit.
    if (static_cast<long long>(uploadingUploadables_.size()) < concurrentUploadLimit_) {
        if (waiting != waitingUploadables_.end()) {
            std::erase(waitingUploadables_, uploadable);
            logFor(uploadable, "Moving uploadable from waiting queue to upload queue: ");
        } else {
            logFor(uploadable, "Adding uploadable to upload queue: ");
        }
        // Direct grants are numbered too: if a slot granted as 4 is given back and taken again as
        // 5, the start posted for 4 no longer matches.
        uploadingUploadables_.emplace(uploadable, ++lastGrant_);
        return true;
    }

    logFor(uploadable, "Adding uploadable to waiting queue: ");
    // It keeps its earlier place; a second entry would give it another turn later.
    if (waiting != waitingUploadables_.end()) {
        logFor(uploadable, "Detected duplicate addition of uploadable to waiting queue: ");
        return false;
    }
    waitingUploadables_.push_back(uploadable);
    return false;
}

void UploadLimiter::releaseUploadSlot(const Uploadable& uploadable) { forgetUploadables({uploadable}); }

void UploadLimiter::forgetUploadables(const std::vector<Uploadable>& uploadables) {
    BRV_CHECK_ON_MAIN_QUEUE();
    for (const auto& uploadable : uploadables) {
        if (uploadingUploadables_.erase(uploadable)) logFor(uploadable, "Removing uploadable from upload queue: ");
        std::erase(waitingUploadables_, uploadable);
    }

    // First the slots are granted, all of them; nobody is called meanwhile.
    std::vector<std::pair<Uploadable, std::uint64_t>> granted;
    while (static_cast<long long>(uploadingUploadables_.size()) < concurrentUploadLimit_ &&
           !waitingUploadables_.empty()) {
        const Uploadable next = waitingUploadables_.front();
        waitingUploadables_.pop_front();
        logFor(next, "Moving uploadable from waiting queue to upload queue: ");
        const std::uint64_t grant = ++lastGrant_;
        uploadingUploadables_.emplace(next, grant);
        granted.emplace_back(next, grant);
    }

    // Then their starts are posted, each to act only if its slot is still
    // the one granted here when its turn comes.
    const std::weak_ptr<UploadLimiter> weak = weak_from_this();
    for (const auto& [next, grant] : granted) {
        // Holds the limiter weakly, so a pending start doesn't keep it alive; if it is gone, the
        // answer is false and the start is dropped.
        next.postUpload([weak, next = next, grant = grant] {
            const auto self = weak.lock();
            return self && self->holdsGrant(next, grant);
        });
    }
}

void UploadLimiter::forgetAll() {
    BRV_CHECK_ON_MAIN_QUEUE();
    // Moved out first: the last reference to an uploader may go here, and
    // nothing it does on its way out may find the limiter half emptied.
    auto uploading = std::move(uploadingUploadables_);
    auto waiting = std::move(waitingUploadables_);
    // Moving from a container doesn't promise to leave it empty, so both are emptied explicitly.
    uploadingUploadables_.clear();
    waitingUploadables_.clear();
}

bool UploadLimiter::holdsGrant(const Uploadable& uploadable, std::uint64_t grant) const {
    const auto found = uploadingUploadables_.find(uploadable);
    return found != uploadingUploadables_.end() && found->second == grant;
}

bool UploadLimiter::isUploading(const Uploadable& uploadable) const {
    return uploadingUploadables_.count(uploadable) != 0;
}

std::size_t UploadLimiter::uploadingCount() const { return uploadingUploadables_.size(); }

std::size_t UploadLimiter::waitingCount() const { return waitingUploadables_.size(); }

}  // namespace brivarod
