#pragma once

// A bounded first-in first-out store of bytes, sized once. A segmenter keeps
// one per medium: each sample goes in as its 20-byte header and its payload,
// and a finished segment's bytes come out at once. One byte of the storage
// always stays free, so a FIFO of capacity C holds at most C - 1 bytes.
//
// One mutex guards the indices, the bytes and the removal count, and waiting
// producers wait on it too: a removal can never slip between a producer's
// failed attempt and its wait, and a sample's header and payload are reserved
// together, so a header is never queued without its payload.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/Clock.h"
#include "base/Error.h"

class BRVRSegmenterSampleBuffer {
public:
    // How long a waiting producer waits without any removal.
    static constexpr double kWaitSeconds = 60.0;

    // Null with the (logged) error when the storage cannot be had. `clock`
    // times the producers' waits and outlives the FIFO.
    static std::unique_ptr<BRVRSegmenterSampleBuffer> create(int32_t capacity, brv::Clock& clock, brv::Error* error);
    ~BRVRSegmenterSampleBuffer();
    BRVRSegmenterSampleBuffer(const BRVRSegmenterSampleBuffer&) = delete;
    BRVRSegmenterSampleBuffer& operator=(const BRVRSegmenterSampleBuffer&) = delete;

    // Appends all `size` bytes or nothing; never waits. -21852 (not logged)
    // when they do not fit.
    bool enqueueData(const void* data, int32_t size, brv::Error* error);
    // Appends both ranges, in order, or neither; never waits. -21852 (not
    // logged) when they do not fit together.
    bool enqueueData(const void* data1, int32_t size1, const void* data2, int32_t size2, brv::Error* error);
    // Appends both ranges together, waiting for room; each removal restarts
    // the wait of kWaitSeconds. -21851 (not logged) when a wait passes without
    // any removal. Nothing is appended unless both ranges are.
    bool enqueueWaitData(const void* data1, int32_t size1, const void* data2, int32_t size2, brv::Error* error);
    // Moves `size` bytes out, oldest first; -3 (logged) when fewer are held.
    // Wakes every waiting producer.
    bool dequeueData(void* destination, int32_t size, brv::Error* error);

    // Used bytes, all or only those readable before the end of the storage.
    int32_t getDataSizeForContiguous(bool contiguous) const;
    // Free bytes, all or only those writable before the end of the storage.
    int32_t getRemainingSizeForContiguous(bool contiguous) const;
    int32_t capacity() const { return m_iCapacity; }

private:
    BRVRSegmenterSampleBuffer(int32_t capacity, uint8_t* buffer, brv::Clock& clock);
    int32_t dataSizeLocked(bool contiguous) const;
    int32_t remainingSizeLocked(bool contiguous) const;
    void writeLocked(const void* data, int32_t size);

    uint64_t m_pop = 0;  // removals so far: a waiting producer watches it change
    const int32_t m_iCapacity;
    int32_t m_iHead = 0;
    int32_t m_iTail = 0;
    uint8_t* m_buffer;
    brv::Clock& clock_;
    std::condition_variable condition;
    mutable std::mutex lock;
};
