#pragma once

// Groups the levels' segments of the live broadcast by start time into
// numbered sets, and queues a set to send once every level has handed in its
// segment: the lowest-bitrate level first, earliest first. A set whose levels
// never all arrive (their cuts fell apart) is dropped once it is a whole
// window behind the newest segment; so are queued segments of the lowest
// level, while a higher level keeps only its newest time.
//
// Used by its owner's queue only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "recorder/Recording/BRVRBroadcastSegment.h"

template <typename Item>
class BRVRSignalingPriorityQueue;

class BRVRBroadcastSegmentSets {
public:
    BRVRBroadcastSegmentSets(int64_t windowHNS, int32_t levelCount);
    ~BRVRBroadcastSegmentSets();
    BRVRBroadcastSegmentSets(const BRVRBroadcastSegmentSets&) = delete;
    BRVRBroadcastSegmentSets& operator=(const BRVRBroadcastSegmentSets&) = delete;

    // Makes the send queue for these levels' stream ids (ascending); false
    // when it cannot be made.
    bool makeQueue(std::vector<int32_t> streamIds);
    bool hasQueue() const { return queue_ != nullptr; }

    // Numbers the segment with its set; true when this completed the set
    // with `levels` levels and the set was queued.
    bool add(const BRVRBroadcastSegmentPtr& segment, std::size_t levels);
    // The next segment to send, stale ones dropped first; null when none.
    BRVRBroadcastSegmentPtr next();
    // A segment whose sending failed, back in its place.
    void requeue(const BRVRBroadcastSegmentPtr& segment);

    // Sets made so far.
    int32_t sequence() const { return sequence_; }
    // Segments queued to send.
    int32_t queued() const;

private:
    struct SegmentSet {
        int32_t sequence = 0;
        int64_t start = 0;
        int64_t duration = 0;
        std::map<int32_t, BRVRBroadcastSegmentPtr> members;
    };
    using SendQueue = BRVRSignalingPriorityQueue<BRVRBroadcastSegmentPtr>;

    void dropStaleSets(int64_t newestStart);
    void clearStaleSegments();

    int64_t windowHNS_;
    int32_t levelCount_;
    int32_t sequence_ = 0;
    std::map<int64_t, SegmentSet> pending_;
    std::vector<int32_t> streamIds_;  // fixed once the queue exists
    // Its condition lock stays unused: only the owner's queue touches it.
    std::unique_ptr<SendQueue> queue_;
};
