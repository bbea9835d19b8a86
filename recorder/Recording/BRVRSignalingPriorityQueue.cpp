/*
 * Holds the parts of the priority queue that do not depend on the item type. The template's create
 * runs checkPriorities before it builds anything, and its methods that take a priority find their
 * queue through getQueueIndexForPriority.
 */
#include "recorder/Recording/BRVRSignalingPriorityQueue.h"

#include "Groundwork/BRVLog.h"
#include "recorder/Recording/BRVErrors.h"

using namespace groundwork;

BRVRInvalidPriority::BRVRInvalidPriority(int32_t priority)
    : std::logic_error(std::string(kName) + " " + std::to_string(priority)) {}

// The position in the list is also the position in queues_: for priorities {3, 1}, priority 1
// gives 1. An unknown priority throws before the caller has changed anything.
size_t BRVRSignalingPriorityQueueBase::getQueueIndexForPriority(int32_t priority) const {
    for (size_t i = 0; i < priorities_.size(); ++i) {
        if (priorities_[i] == priority) return i;
    }
    throw BRVRInvalidPriority(priority);
}

bool BRVRSignalingPriorityQueueBase::checkPriorities(const std::vector<int32_t>& priorities, brv::Error* error) {
    if (priorities.empty()) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "priorities.count > 0"), error);
    }
    for (int32_t priority : priorities) {
        if (priority <= 0) {
            return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "priority.intValue > 0"),
                                        error);
        }
    }
    return true;
}

void BRVRSignalingPriorityQueueBase::logRemoval(int32_t priority, int64_t key) {
    BRVLog("BRVRSignalingPriorityQueue: remove priority=%d, key=%lld", priority, static_cast<long long>(key));
}
