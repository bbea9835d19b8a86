#pragma once

#include <climits>
#include <cstdint>
#include <memory>

#include "http/RequestBody.h"

// One level's segment of the live broadcast, numbered with the set of
// segments that start at the same time.
struct BRVRBroadcastSegment {
    int32_t hlsStreamId = 0;
    int32_t sequence = INT32_MIN;
    brv::http::RequestBody data;  // the block, shared and never copied
    int64_t start = 0;
    int64_t duration = 0;
};

using BRVRBroadcastSegmentPtr = std::shared_ptr<BRVRBroadcastSegment>;
