#pragma once

#include <cstdint>
#include <string>

// What a segmenter tells the broadcast uploader: the level it cuts, and each
// finished segment as one raw sample block.
class BRVRSegmenterDelegate {
public:
    virtual ~BRVRSegmenterDelegate() = default;

    // Sent once, when the segmenter starts.
    virtual void startWithHlsStreamId(int32_t hlsStreamId, int32_t videoBitrate, int32_t videoWidth,
                                      int32_t videoHeight, int32_t audioBitrate) = 0;
    // One finished segment: start and duration in HNS, the block whole. True
    // when the delegate took it; a refused block is simply dropped.
    virtual bool deliverSegmentWithHlstStreamId(int32_t hlsStreamId, int64_t start, int64_t duration,
                                                std::string rawSampleBlock) = 0;
    // Declared for the end of a level; the segmenter never sends it.
    virtual void stopWithHlsStreamId(int32_t hlsStreamId) = 0;
};
