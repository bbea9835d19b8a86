/*
 * Keeps bytes in a ring over one malloc'd block: writes advance m_iTail, reads advance m_iHead,
 * and equal indices mean empty. The two size helpers are the only place where indices become byte
 * counts, and the enqueue and dequeue paths consult them under the lock before they copy anything.
 * Either index may rest at m_iCapacity after a copy that ends exactly there; the next copy moves
 * it to 0.
 */
#include "recorder/Recording/BRVRSegmenterSampleBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "recorder/Recording/BRVErrors.h"

using brv::Error;

// The storage is obtained before the object exists, so a constructed FIFO has a non-null m_buffer.
// A capacity of 1 is accepted but has room for no bytes.
std::unique_ptr<BRVRSegmenterSampleBuffer> BRVRSegmenterSampleBuffer::create(int32_t capacity, brv::Clock& clock,
                                                                             Error* error) {
    if (capacity < 1) {
        BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "capacity > 0"), error);
        return nullptr;
    }
    auto* storage = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity)));
    if (!storage) {
        BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNull, "_m_buffer = malloc(capacity)"), error);
        return nullptr;
    }
    return std::unique_ptr<BRVRSegmenterSampleBuffer>(new BRVRSegmenterSampleBuffer(capacity, storage, clock));
}

BRVRSegmenterSampleBuffer::BRVRSegmenterSampleBuffer(int32_t capacity, uint8_t* buffer, brv::Clock& clock)
    : m_iCapacity(capacity), m_buffer(buffer), clock_(clock) {}

// Pairs with the malloc in create; the FIFO is the sole owner of the block.
BRVRSegmenterSampleBuffer::~BRVRSegmenterSampleBuffer() { std::free(m_buffer); }

// With capacity 10, head 8 and tail 3, the data wraps: 2 + 3 = 5 bytes are used, 2 of them before
// the end of the storage.
int32_t BRVRSegmenterSampleBuffer::dataSizeLocked(bool contiguous) const {
    if (m_iHead <= m_iTail) return m_iTail - m_iHead;
    return contiguous ? m_iCapacity - m_iHead : m_iCapacity - m_iHead + m_iTail;
}

// In that same state 8 - 3 - 1 = 4 bytes are free. The byte held back keeps a full ring from
// ending with equal indices, which would read as empty.
int32_t BRVRSegmenterSampleBuffer::remainingSizeLocked(bool contiguous) const {
    if (m_iHead > m_iTail) return m_iHead - m_iTail - 1;
    if (!contiguous) return m_iCapacity - m_iTail - 1 + m_iHead;
    // With the head at 0 the reserved byte is the last one of the storage; otherwise it lies
    // before the head and the tail may run to the end.
    return m_iCapacity - m_iTail - (m_iHead == 0 ? 1 : 0);
}

int32_t BRVRSegmenterSampleBuffer::getDataSizeForContiguous(bool contiguous) const {
    std::lock_guard guard(lock);
    return dataSizeLocked(contiguous);
}

int32_t BRVRSegmenterSampleBuffer::getRemainingSizeForContiguous(bool contiguous) const {
    std::lock_guard guard(lock);
    return remainingSizeLocked(contiguous);
}

// The caller holds the lock and has checked the room, since nothing here stops the tail from
// overrunning the head.
void BRVRSegmenterSampleBuffer::writeLocked(const void* data, int32_t size) {
    const auto* source = static_cast<const uint8_t*>(data);
    // Returning first keeps the null second range of the single-range enqueue away from memcpy.
    if (size <= 0) return;
    // An index may stand at the end of the storage; the write goes on at 0.
    if (m_iTail == m_iCapacity) m_iTail = 0;
    // With capacity 10 and tail 8, 5 bytes split into 2 at the end and 3 at the start, leaving the
    // tail at 3.
    const int32_t first = std::min(size, m_iCapacity - m_iTail);
    std::memcpy(m_buffer + m_iTail, source, static_cast<size_t>(first));
    m_iTail += first;
    if (first < size) {
        std::memcpy(m_buffer, source + first, static_cast<size_t>(size - first));
        m_iTail = size - first;
    }
}

bool BRVRSegmenterSampleBuffer::enqueueData(const void* data, int32_t size, Error* error) {
    return enqueueData(data, size, nullptr, 0, error);
}

bool BRVRSegmenterSampleBuffer::enqueueData(const void* data1, int32_t size1, const void* data2, int32_t size2,
                                            Error* error) {
    if (size1 < 0 || size2 < 0) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "size >= 0"), error);
    }
    std::lock_guard guard(lock);
    // One check covers both ranges before either is written; the sum is taken in 64 bits so two
    // large sizes cannot overflow.
    if (static_cast<int64_t>(remainingSizeLocked(false)) < static_cast<int64_t>(size1) + size2) {
        // The "full" signal of the waiting enqueue: not a failure to log.
        brv::assignError(error, BRVErrors::errorWithCode(BRVRErrorSegmenterBufferFull));
        return false;
    }
    writeLocked(data1, size1);
    writeLocked(data2, size2);
    return true;
}

bool BRVRSegmenterSampleBuffer::enqueueWaitData(const void* data1, int32_t size1, const void* data2, int32_t size2,
                                                Error* error) {
    if (size1 < 0 || size2 < 0) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "size >= 0"), error);
    }
    const int64_t needed = static_cast<int64_t>(size1) + size2;
    std::unique_lock guard(lock);
    while (remainingSizeLocked(false) < needed) {
        // The count is read under the lock, so the wait ends on any later removal, even one that
        // frees too little; the loop then measures the room again.
        const uint64_t seen = m_pop;
        if (!clock_.waitFor(guard, condition, brv::Clock::Seconds(kWaitSeconds), [&] { return m_pop != seen; })) {
            brv::assignError(error, BRVErrors::errorWithCode(BRVRErrorSegmenterTimeout));
            return false;
        }
    }
    writeLocked(data1, size1);
    writeLocked(data2, size2);
    return true;
}

bool BRVRSegmenterSampleBuffer::dequeueData(void* destination, int32_t size, Error* error) {
    auto* target = static_cast<uint8_t*>(destination);
    {
        std::lock_guard guard(lock);
        // A short FIFO fails before any byte moves, leaving the indices and the destination
        // untouched.
        if (size < 0 || dataSizeLocked(false) < size) {
            return BRVLogAndAssignError(
                BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "[self getDataSizeForContiguous:NO] >= size"),
                error);
        }
        if (size > 0) {
            if (m_iHead == m_iCapacity) m_iHead = 0;
            const int32_t first = std::min(size, m_iCapacity - m_iHead);
            std::memcpy(target, m_buffer + m_iHead, static_cast<size_t>(first));
            m_iHead += first;
            if (first < size) {
                std::memcpy(target + first, m_buffer, static_cast<size_t>(size - first));
                m_iHead = size - first;
            }
        }
        // Even a removal of 0 bytes counts, and so restarts the producers' waits.
        ++m_pop;
    }
    // Notified after the lock is released, so woken producers need not block on it; all are woken
    // because their needs may differ.
    condition.notify_all();
    return true;
}
