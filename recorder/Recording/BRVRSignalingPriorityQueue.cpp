#include "recorder/Recording/BRVRSignalingPriorityQueue.h"

#include "Groundwork/BRVLog.h"
#include "recorder/Recording/BRVErrors.h"

using namespace groundwork;

void BRVRConditionLock::lock() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [this] { return !locked_; });
    locked_ = true;
}

bool BRVRConditionLock::lockWhenCondition(int condition, brv::Clock& clock, brv::Clock::Seconds timeout) {
    std::unique_lock guard(mutex_);
    clock.waitFor(guard, changed_, timeout,
                  [this, condition] { return interrupted_ || (!locked_ && condition_ == condition); });
    if (interrupted_ || locked_ || condition_ != condition) return false;
    locked_ = true;
    return true;
}

void BRVRConditionLock::unlock() {
    {
        std::lock_guard guard(mutex_);
        locked_ = false;
    }
    changed_.notify_all();
}

void BRVRConditionLock::unlockWithCondition(int condition) {
    {
        std::lock_guard guard(mutex_);
        locked_ = false;
        condition_ = condition;
    }
    changed_.notify_all();
}

void BRVRConditionLock::interruptWaiters() {
    {
        std::lock_guard guard(mutex_);
        interrupted_ = true;
    }
    changed_.notify_all();
}

int BRVRConditionLock::condition() const {
    std::lock_guard guard(mutex_);
    return condition_;
}

BRVRInvalidPriority::BRVRInvalidPriority(int32_t priority)
    : std::logic_error(std::string(kName) + " " + std::to_string(priority)) {}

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
