/*
 * Collects segments by start time until a set is complete, then moves the set into a priority
 * queue that next() empties. A set takes its number when its first segment arrives, so a set
 * dropped incomplete leaves a gap in the numbering. Staleness is judged by segment start times,
 * not by a clock: incomplete sets against the segment being added, queued segments against the
 * lowest level's newest one. makeQueue has to succeed before completed sets can be queued.
 */
#include "recorder/Recording/BRVRBroadcastSegmentSets.h"

#include "Groundwork/BRVLog.h"
#include "recorder/Recording/BRVErrors.h"
#include "recorder/Recording/BRVRSignalingPriorityQueue.h"

using namespace groundwork;

BRVRBroadcastSegmentSets::BRVRBroadcastSegmentSets(int64_t windowHNS, int32_t levelCount)
    : windowHNS_(windowHNS), levelCount_(levelCount) {}

BRVRBroadcastSegmentSets::~BRVRBroadcastSegmentSets() = default;

bool BRVRBroadcastSegmentSets::makeQueue(std::vector<int32_t> streamIds) {
    brv::Error queueError;
    auto queue = SendQueue::create(streamIds, &queueError);
    if (!queue) {
        BRVR_LOG_ERROR_OBJECT(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "self.sendQueue"));
        return false;
    }
    // The members change only after the queue exists, so a failed call leaves the earlier state as
    // it was.
    streamIds_ = std::move(streamIds);
    queue_ = std::move(queue);
    return true;
}

bool BRVRBroadcastSegmentSets::add(const BRVRBroadcastSegmentPtr& segment, std::size_t levels) {
    dropStaleSets(segment->start);
    auto found = pending_.find(segment->start);
    if (found == pending_.end()) {
        SegmentSet set;
        set.sequence = sequence_++;
        set.start = segment->start;
        set.duration = segment->duration;
        found = pending_.emplace(segment->start, std::move(set)).first;
    }
    segment->sequence = found->second.sequence;
    // Keyed by level, so a second segment of the same level and start replaces the first and does
    // not count towards completion.
    found->second.members[segment->hlsStreamId] = segment;
    if (found->second.members.size() < levels) return false;
    std::vector<BRVRBroadcastSegmentPtr> complete;
    // The pointers are copied out because the erase below destroys the set that `found` refers to.
    for (auto& entry : found->second.members) complete.push_back(entry.second);
    pending_.erase(found);
    // Before the levels are all registered there is no queue: a set that
    // completes then has nowhere to go.
    if (!queue_) return false;
    for (const auto& member : complete) queue_->enqueueItem(member, member->hlsStreamId, member->start);
    // Dropping stale segments here too keeps the queue bounded while the
    // start has not succeeded.
    clearStaleSegments();
    return true;
}

BRVRBroadcastSegmentPtr BRVRBroadcastSegmentSets::next() {
    if (!queue_) return nullptr;
    clearStaleSegments();
    return queue_->dequeue();
}

void BRVRBroadcastSegmentSets::requeue(const BRVRBroadcastSegmentPtr& segment) {
    // Needs an existing queue. The segment keeps its start as key, so next() can still drop it as
    // stale.
    queue_->enqueueItem(segment, segment->hlsStreamId, segment->start);
}

int32_t BRVRBroadcastSegmentSets::queued() const { return queue_ ? queue_->totalCount() : 0; }

void BRVRBroadcastSegmentSets::dropStaleSets(int64_t newestStart) {
    // Once a whole window behind, the set could only be dropped as stale anyway.
    for (auto it = pending_.begin(); it != pending_.end();) {
        // The map is ordered by start, so the first set within the window ends the search. With a
        // window of 100 and a newest start of 500, 399 is dropped and 400 stays.
        if (it->first >= newestStart - windowHNS_) break;
        BRVLog("BRVRBroadcastUploader: drop incomplete segment set %d (start=%lld, %zu of %d levels)",
               it->second.sequence, static_cast<long long>(it->first), it->second.members.size(), levelCount_);
        it = pending_.erase(it);
    }
}

void BRVRBroadcastSegmentSets::clearStaleSegments() {
    if (streamIds_.empty()) return;
    const int32_t lowest = streamIds_.front();
    int64_t newest = 0;
    // With nothing queued at the lowest level there is no reference time, and the higher levels
    // are left alone.
    if (!queue_->peekLastKeyAtPriority(lowest, &newest)) return;
    // With a window of 100 and a newest start of 500, the bound is 400 here and 500 for the higher
    // levels.
    queue_->removeItemsAtPriority(lowest, newest - windowHNS_);
    for (size_t i = 1; i < streamIds_.size(); ++i) queue_->removeItemsAtPriority(streamIds_[i], newest);
}
