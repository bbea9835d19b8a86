#pragma once

// Bounds how many uploadables transfer at once; the others wait in order and
// are started as slots free up.

#include <cstddef>
#include <deque>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "Uploadable.h"

namespace brivarod {

class UploadLimiter {
public:
    explicit UploadLimiter(long long concurrentUploadLimit);

    // True when the uploadable holds a slot (now or already); otherwise it waits.
    bool takeUploadSlot(const Uploadable& uploadable);
    // Frees its slot and starts waiting uploadables into the free slots.
    void releaseUploadSlot(const Uploadable& uploadable);
    // Drops the uploadables from both the slots and the queue.
    void forgetUploadables(const std::vector<Uploadable>& uploadables);

    std::size_t uploadingCount() const;
    std::size_t waitingCount() const;

private:
    mutable std::recursive_mutex uploadingLock_;
    std::unordered_set<Uploadable> uploadingUploadables_;
    std::deque<Uploadable> waitingUploadables_;
    long long concurrentUploadLimit_;
};

}  // namespace brivarod
