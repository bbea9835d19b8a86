#pragma once

#include <cstdint>

namespace groundwork {

class BRVProcessTerminationTracker;

// Receives the exit of the tracked process, on the main queue.
class BRVProcessTerminationTrackerDelegate {
public:
    virtual ~BRVProcessTerminationTrackerDelegate() = default;
    virtual void processTerminationTracker(BRVProcessTerminationTracker* tracker, int32_t terminatedPid) = 0;
};

}  // namespace groundwork
