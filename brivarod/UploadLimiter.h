#pragma once

// Bounds how many uploadables transfer at once; the others wait in order and
// are started as slots free up. Main queue only, like the uploaders.
//
// The limiter never calls into an uploader while it is being called: a slot
// freed by a release goes to the first waiting uploadable at once, and that
// uploadable's start is posted to the main queue, to run after the caller
// has returned. A start whose slot was given back before its turn came (its
// owner paused or cancelled it meanwhile) is dropped.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "brivarod/Uploadable.h"

namespace brivarod {

class UploadLimiter : public std::enable_shared_from_this<UploadLimiter> {
public:
    explicit UploadLimiter(long long concurrentUploadLimit);

    // True when the uploadable holds a slot (now or already); otherwise it waits.
    bool takeUploadSlot(const Uploadable& uploadable);
    // Frees its slot, grants the free slots to waiting uploadables and posts their start.
    void releaseUploadSlot(const Uploadable& uploadable);
    // Drops the uploadables from both the slots and the queue; then as above.
    void forgetUploadables(const std::vector<Uploadable>& uploadables);
    // Lets go of every uploadable and starts none: for the limiter's owner as
    // it goes. The uploaders hold the limiter through their contexts, so one
    // still holding a slot or waiting would otherwise keep itself and the
    // limiter alive for ever.
    void forgetAll();

    std::size_t uploadingCount() const;
    std::size_t waitingCount() const;
    bool isUploading(const Uploadable& uploadable) const;

private:
    // Whether `uploadable` still holds the slot of grant number `grant`.
    bool holdsGrant(const Uploadable& uploadable, std::uint64_t grant) const;

    // The uploadables holding a slot, each with the number of its grant.
    std::unordered_map<Uploadable, std::uint64_t> uploadingUploadables_;
    std::deque<Uploadable> waitingUploadables_;
    long long concurrentUploadLimit_;
    std::uint64_t lastGrant_ = 0;
};

}  // namespace brivarod
