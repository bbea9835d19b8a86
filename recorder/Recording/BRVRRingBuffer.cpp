/*
 * Stores bytes in one heap block addressed by four pointers; the data is a single run or wraps
 * past the end into two. Equal data pointers could mean empty or full, so the code keeps a normal
 * form: both at bufferStart is empty, both at the same place elsewhere is full, and a ring full
 * from bufferStart has dataEnd at bufferEnd. Reset, consume and append restore that form before
 * they return. Reading through BRVRRingBufferGetDataPointer leaves the data in place until it is
 * consumed or pushed out by an append.
 */
#include "recorder/Recording/BRVRRingBuffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "Groundwork/BRVAssert.h"
#include "Groundwork/BRVLog.h"

using groundwork::BRVLog;

namespace {

// A macro, so that __LINE__ names the check that failed.
#define RING_ASSERT(condition, message)                                                         \
    do {                                                                                        \
        if (!(condition)) ::groundwork::BRVAssertFailed("BRVRRingBuffer", __LINE__, (message)); \
    } while (0)

// Pointers within the storage are not enough: a dataStart at bufferEnd has to be written as
// bufferStart, and dataEnd may rest at bufferEnd only while dataStart is at bufferStart.
// dataLength() relies on this to tell full from empty.
void verify(const BRVRRingBuffer* r) {
    RING_ASSERT(r->dataStart >= r->bufferStart && r->dataStart <= r->bufferEnd,
                "ringBuffer->dataStart must be between ringBuffer->bufferStart and ringBuffer->bufferEnd");
    RING_ASSERT(r->dataEnd >= r->bufferStart && r->dataEnd <= r->bufferEnd,
                "ringBuffer->dataEnd must be between ringBuffer->bufferStart and ringBuffer->bufferEnd");
    RING_ASSERT(r->dataStart != r->bufferEnd && (r->dataEnd != r->bufferEnd || r->dataStart == r->bufferStart),
                "Ring buffer is not normalized");
}

size_t capacity(const BRVRRingBuffer* r) { return static_cast<size_t>(r->bufferEnd - r->bufferStart); }

// In a 10-byte ring with dataStart at 7 and dataEnd at 3 the data wraps, and its length is 10 - (7
// - 3) = 6.
size_t dataLength(const BRVRRingBuffer* r) {
    if (r->dataStart < r->dataEnd) return static_cast<size_t>(r->dataEnd - r->dataStart);
    if (r->dataStart > r->dataEnd) return capacity(r) - static_cast<size_t>(r->dataStart - r->dataEnd);
    return r->dataStart == r->bufferStart ? 0 : capacity(r);
}

// Every operation checks the ring as it finds it and as it leaves it.
struct Verified {
    explicit Verified(const BRVRRingBuffer* r) : ring(r) { verify(ring); }
    // Runs on each return path, after the return value has been computed.
    ~Verified() { verify(ring); }
    const BRVRRingBuffer* ring;
};

void reset(BRVRRingBuffer* r) { r->dataStart = r->dataEnd = r->bufferStart; }

void consume(BRVRRingBuffer* r, size_t n) {
    if (n == 0) return;
    const size_t before = dataLength(r);
    RING_ASSERT(n <= before, "Don't consume more than we have!");
    // Emptying has to go through reset(): moving dataStart up to a dataEnd that is not at
    // bufferStart would read as a full ring.
    if (n == before) {
        reset(r);
        return;
    }
    const size_t toEnd = static_cast<size_t>(r->bufferEnd - r->dataStart);
    if (n < toEnd) {
        r->dataStart += n;
    } else if (n == toEnd) {
        r->dataStart = r->bufferStart;
    } else {
        // With 10 bytes of storage and dataStart at 7, consuming 5 uses the 3 bytes up to the end
        // and lands at 2.
        r->dataStart = r->bufferStart + (n - toEnd);
    }
    // A ring full from bufferStart has dataEnd at bufferEnd, which is no longer normal once
    // dataStart moves. After consuming 4 of 10 bytes, dataStart is 4 and dataEnd becomes 0, so the
    // length is 10 - 4 = 6.
    if (r->dataEnd == r->bufferEnd && r->dataStart != r->bufferStart) r->dataEnd = r->bufferStart;
    RING_ASSERT(dataLength(r) <= before, "Ring buffer contains more data than it started with after an trim!");
}

}  // namespace

BRVRRingBuffer* BRVRRingBufferCreateWithCapacity(size_t capacity) {
    auto* ring = static_cast<BRVRRingBuffer*>(std::malloc(sizeof(BRVRRingBuffer)));
    if (!ring) return nullptr;
    auto* storage = static_cast<uint8_t*>(std::malloc(capacity > 0 ? capacity : 1));
    if (!storage) {
        std::free(ring);
        return nullptr;
    }
    ring->bufferStart = storage;
    ring->bufferEnd = storage + capacity;
    reset(ring);
    return ring;
}

void BRVRRingBufferDestroy(BRVRRingBuffer* ringBuffer) {
    if (!ringBuffer) return;
    std::free(ringBuffer->bufferStart);
    std::free(ringBuffer);
}

void BRVRRingBufferReset(BRVRRingBuffer* ringBuffer) {
    Verified v(ringBuffer);
    reset(ringBuffer);
}

size_t BRVRRingBufferGetDataLength(const BRVRRingBuffer* ringBuffer) {
    Verified v(ringBuffer);
    return dataLength(ringBuffer);
}

size_t BRVRRingBufferGetTotalCapacity(const BRVRRingBuffer* ringBuffer) {
    Verified v(ringBuffer);
    return capacity(ringBuffer);
}

bool BRVRRingBufferIsEmpty(const BRVRRingBuffer* ringBuffer) { return BRVRRingBufferGetDataLength(ringBuffer) == 0; }

size_t BRVRRingBufferGetRemainingCapacity(const BRVRRingBuffer* ringBuffer) {
    Verified v(ringBuffer);
    return capacity(ringBuffer) - dataLength(ringBuffer);
}

void BRVRRingBufferConsume(BRVRRingBuffer* ringBuffer, size_t length) {
    Verified v(ringBuffer);
    consume(ringBuffer, length);
}

void BRVRRingBufferAppend(BRVRRingBuffer* ringBuffer, const void* source, size_t length) {
    Verified v(ringBuffer);
    BRVRRingBuffer* r = ringBuffer;
    const auto* s = static_cast<const uint8_t*>(source);
    const size_t before = dataLength(r);
    const size_t cap = capacity(r);
    if (length == 0) return;
    // The new bytes alone fill the ring, so only their last `cap` bytes are kept. With a capacity
    // of 10, 4 bytes held and 12 new, the log reports 6 dropped: the 4 held and the first 2 new
    // ones.
    if (length >= cap) {
        BRVLog("Dropping %lu system audio bytes (%zu buffered, %zu new)",
               static_cast<unsigned long>(length - cap + before), before, length - cap);
        std::memcpy(r->bufferStart, s + (length - cap), cap);
        r->dataStart = r->bufferStart;
        r->dataEnd = r->bufferEnd;
    } else {
        const size_t remaining = cap - before;
        if (remaining < length) {
            BRVLog("Dropping %lu system audio bytes", static_cast<unsigned long>(length - remaining));
            // With a capacity of 10, 8 bytes held and 5 new, 2 are free and the 3 oldest go. As
            // length is below the capacity here, at least one old byte stays.
            consume(r, length - remaining);
        }
        // The ring is empty and length is below the capacity, so dataEnd stops short of bufferEnd.
        if (r->dataStart == r->dataEnd && r->dataStart == r->bufferStart) {
            std::memcpy(r->bufferStart, s, length);
            r->dataEnd = r->bufferStart + length;
        } else if (r->dataStart < r->dataEnd) {
            const size_t tail = static_cast<size_t>(r->bufferEnd - r->dataEnd);
            if (tail >= length) {
                std::memcpy(r->dataEnd, s, length);
                r->dataEnd += length;
                // An exact fit ends at bufferEnd, which is kept only for a ring that is full from
                // bufferStart.
                if (r->dataEnd == r->bufferEnd && r->dataStart != r->bufferStart) r->dataEnd = r->bufferStart;
            } else {
                // Splits the copy around the end. With data from 4 to 8 in a 10-byte ring, 5 new
                // bytes put 2 at the tail and 3 at the front, and dataEnd becomes 3. Reaching
                // dataStart exactly is allowed and means full.
                std::memcpy(r->dataEnd, s, tail);
                std::memcpy(r->bufferStart, s + tail, length - tail);
                r->dataEnd = r->bufferStart + (length - tail);
                RING_ASSERT(r->dataEnd <= r->dataStart, "Ring buffer overwrote itself.");
            }
        } else {
            // The data already wraps, so the free space is the one gap between dataEnd and
            // dataStart and a single copy is enough.
            const size_t gap = static_cast<size_t>(r->dataStart - r->dataEnd);
            RING_ASSERT(gap >= length,
                        "This should be unreachable. We don't enough room to copy the remaining data even though we "
                        "freed up enough space at the beginning.");
            std::memcpy(r->dataEnd, s, length);
            r->dataEnd += length;
            RING_ASSERT(r->dataEnd <= r->dataStart, "Ring buffer overwrote itself.");
        }
    }
    RING_ASSERT(dataLength(r) >= before, "Ring buffer contains less data than it started with after an append!");
}

// The address points into the ring's own storage, so use it before the next append, which may
// overwrite those bytes. To reach a second run, call again with the offset advanced by the length
// returned. On an empty ring the offset is not checked and the result is null and 0.
void BRVRRingBufferGetDataPointer(BRVRRingBuffer* ringBuffer, size_t offset, uint8_t** address, size_t* length) {
    Verified v(ringBuffer);
    BRVRRingBuffer* r = ringBuffer;
    const size_t total = dataLength(r);
    if (total == 0) {
        if (address) *address = nullptr;
        if (length) *length = 0;
        return;
    }
    RING_ASSERT(offset < total, "The offset is outside of the bounds of the ring buffer");
    uint8_t* a = nullptr;
    size_t n = 0;
    if (r->dataStart < r->dataEnd) {
        a = r->dataStart + offset;
        n = static_cast<size_t>(r->dataEnd - a);
    } else {
        // With dataStart at 7 and dataEnd at 3 in a 10-byte ring, the first run has 3 bytes.
        // Offset 1 gives 2 bytes from position 8; offset 4 falls in the second run and gives 2
        // bytes from position 1.
        const size_t first = static_cast<size_t>(r->bufferEnd - r->dataStart);
        if (offset < first) {
            a = r->dataStart + offset;
            n = static_cast<size_t>(r->bufferEnd - a);
        } else {
            a = r->bufferStart + (offset - first);
            n = static_cast<size_t>(r->dataEnd - a);
        }
    }
    if (address) *address = a;
    if (length) *length = n;
}
