#include "UploadLimiter.h"

#include <algorithm>

#include "UploadContext.h"

namespace brivarod {

namespace {

void logFor(const Uploadable& uploadable, const char* text) {
    uploadable.uploadContext().logger.log(LogType::Default, "%s%s", text, uploadable.description().c_str());
}

}  // namespace

UploadLimiter::UploadLimiter(long long concurrentUploadLimit) : concurrentUploadLimit_(concurrentUploadLimit) {}

bool UploadLimiter::takeUploadSlot(const Uploadable& uploadable) {
    std::lock_guard lock(uploadingLock_);
    if (uploadingUploadables_.count(uploadable)) return true;

    const auto waiting = std::find(waitingUploadables_.begin(), waitingUploadables_.end(), uploadable);
    if (static_cast<long long>(uploadingUploadables_.size()) < concurrentUploadLimit_) {
        if (waiting != waitingUploadables_.end()) {
            std::erase(waitingUploadables_, uploadable);
            logFor(uploadable, "Moving uploadable from waiting queue to upload queue: ");
        } else {
            logFor(uploadable, "Adding uploadable to upload queue: ");
        }
        uploadingUploadables_.insert(uploadable);
        return true;
    }

    logFor(uploadable, "Adding uploadable to waiting queue: ");
    if (waiting != waitingUploadables_.end()) {
        logFor(uploadable, "Detected duplicate addition of uploadable to waiting queue: ");
        return false;
    }
    waitingUploadables_.push_back(uploadable);
    return false;
}

void UploadLimiter::releaseUploadSlot(const Uploadable& uploadable) { forgetUploadables({uploadable}); }

void UploadLimiter::forgetUploadables(const std::vector<Uploadable>& uploadables) {
    std::lock_guard lock(uploadingLock_);
    for (const auto& uploadable : uploadables) {
        if (uploadingUploadables_.erase(uploadable)) logFor(uploadable, "Removing uploadable from upload queue: ");
        std::erase(waitingUploadables_, uploadable);
    }

    // The grantee's upload may take or give back slots at once (the lock is
    // recursive), so the counts are read afresh on every pass.
    while (static_cast<long long>(uploadingUploadables_.size()) < concurrentUploadLimit_ &&
           !waitingUploadables_.empty()) {
        const Uploadable next = waitingUploadables_.front();
        waitingUploadables_.pop_front();
        logFor(next, "Moving uploadable from waiting queue to upload queue: ");
        uploadingUploadables_.insert(next);
        next.upload();
    }
}

std::size_t UploadLimiter::uploadingCount() const {
    std::lock_guard lock(uploadingLock_);
    return uploadingUploadables_.size();
}

std::size_t UploadLimiter::waitingCount() const {
    std::lock_guard lock(uploadingLock_);
    return waitingUploadables_.size();
}

}  // namespace brivarod
