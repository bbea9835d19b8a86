#pragma once

// A fixed-capacity byte ring that keeps the newest data: appending more than
// fits drops the oldest bytes. The mixer keeps system audio in one while it
// waits to be mixed. No function locks; the owner serializes every call.

#include <cstddef>
#include <cstdint>

struct BRVRRingBuffer {
    uint8_t* bufferStart;
    uint8_t* bufferEnd;  // one past the storage; capacity = bufferEnd - bufferStart
    uint8_t* dataStart;  // the oldest byte
    uint8_t* dataEnd;    // one past the newest byte
};

// An empty ring; null when memory cannot be had.
BRVRRingBuffer* BRVRRingBufferCreateWithCapacity(size_t capacity);
void BRVRRingBufferDestroy(BRVRRingBuffer* ringBuffer);
void BRVRRingBufferReset(BRVRRingBuffer* ringBuffer);
size_t BRVRRingBufferGetDataLength(const BRVRRingBuffer* ringBuffer);
size_t BRVRRingBufferGetTotalCapacity(const BRVRRingBuffer* ringBuffer);
bool BRVRRingBufferIsEmpty(const BRVRRingBuffer* ringBuffer);
size_t BRVRRingBufferGetRemainingCapacity(const BRVRRingBuffer* ringBuffer);
// Discards the `length` oldest bytes; more than the data length is a
// programming error.
void BRVRRingBufferConsume(BRVRRingBuffer* ringBuffer, size_t length);
// Copies the bytes in after the newest data, dropping the oldest as needed.
void BRVRRingBufferAppend(BRVRRingBuffer* ringBuffer, const void* source, size_t length);
// The contiguous run of data that starts `offset` bytes after the oldest byte
// (at most two runs make up the data). Either output may be null.
void BRVRRingBufferGetDataPointer(BRVRRingBuffer* ringBuffer, size_t offset, uint8_t** address, size_t* length);
