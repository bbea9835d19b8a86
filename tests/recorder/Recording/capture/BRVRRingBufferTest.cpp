/*
 * Exercises the byte ring through its C functions and, where the layout matters, through its raw
 * pointers. Data is appended at the end, read in at most two contiguous runs and consumed from the
 * front; an append that does not fit drops the oldest bytes. Equal data pointers at the buffer's
 * start mean empty, and equal pointers elsewhere mean full. That is why consuming the last byte
 * has to move both back to the start.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "recorder/Recording/BRVRRingBuffer.h"
#include "tests/Groundwork/support/LogCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Gives each byte a distinct, rising value, so lost, repeated or swapped bytes show up in a plain
// comparison.
Bytes counting(uint8_t first, size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

// The data as a reader walks it: run after run from offset 0.
Bytes contents(BRVRRingBuffer* ring, std::vector<size_t>* runs = nullptr) {
    Bytes out;
    size_t offset = 0;
    while (offset < BRVRRingBufferGetDataLength(ring)) {
        uint8_t* address = nullptr;
        size_t length = 0;
        BRVRRingBufferGetDataPointer(ring, offset, &address, &length);
        out.insert(out.end(), address, address + length);
        if (runs) runs->push_back(length);
        // Moving on by the run length leads to the wrapped part on the next turn; the pointer
        // returned is good for that many bytes only.
        offset += length;
    }
    return out;
}

// Ties the ring's lifetime to a scope, so it is also destroyed when an assertion leaves the test
// early. The pointer stays public for checks of the layout.
struct Ring {
    explicit Ring(size_t capacity) : ring(BRVRRingBufferCreateWithCapacity(capacity)) {}
    ~Ring() { BRVRRingBufferDestroy(ring); }
    void append(const Bytes& b) { BRVRRingBufferAppend(ring, b.data(), b.size()); }
    BRVRRingBuffer* ring;
};

TEST(BRVRRingBufferTest, ANewRingIsEmptyWithItsWholeCapacityFree) {
    Ring r(8);
    EXPECT_EQ(BRVRRingBufferGetDataLength(r.ring), 0u);
    EXPECT_EQ(BRVRRingBufferGetRemainingCapacity(r.ring), 8u);
    EXPECT_EQ(BRVRRingBufferGetTotalCapacity(r.ring), 8u);
    EXPECT_TRUE(BRVRRingBufferIsEmpty(r.ring));
    // Values that cannot be a valid answer, to prove that the call overwrites both outputs on an
    // empty ring.
    uint8_t* address = reinterpret_cast<uint8_t*>(1);
    size_t length = 99;
    BRVRRingBufferGetDataPointer(r.ring, 0, &address, &length);
    EXPECT_EQ(address, nullptr);
    EXPECT_EQ(length, 0u);
}

TEST(BRVRRingBufferTest, FillingAnEmptyRingGivesTheFirstFullFormWithOneRun) {
    Ring r(8);
    r.append(counting(1, 8));
    EXPECT_EQ(r.ring->dataStart, r.ring->bufferStart);
    // A ring filled from its start keeps dataEnd at bufferEnd. Wrapping it to the start would make
    // the two data pointers equal there, which is the form of an empty ring.
    EXPECT_EQ(r.ring->dataEnd, r.ring->bufferEnd);
    std::vector<size_t> runs;
    EXPECT_EQ(contents(r.ring, &runs), counting(1, 8));
    EXPECT_EQ(runs, std::vector<size_t>{8});
    EXPECT_EQ(BRVRRingBufferGetRemainingCapacity(r.ring), 0u);
}

TEST(BRVRRingBufferTest, DataThatWrapsIsReadInTwoRunsInOrder) {
    Ring r(8);
    r.append(counting(1, 6));
    // Leaves 5 and 6 at offsets 4 and 5. The next four bytes take offsets 6 and 7, then wrap to 0
    // and 1, which gives runs of 4 and 2 and a dataEnd below dataStart.
    BRVRRingBufferConsume(r.ring, 4);
    r.append(counting(7, 4));
    std::vector<size_t> runs;
    EXPECT_EQ(contents(r.ring, &runs), (Bytes{5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(runs, (std::vector<size_t>{4, 2}));
    EXPECT_GT(r.ring->dataStart, r.ring->dataEnd);
}

TEST(BRVRRingBufferTest, ConsumingEverythingResetsToTheStartAndConsumingNothingChangesNothing) {
    Ring r(8);
    r.append(counting(1, 5));
    BRVRRingBufferConsume(r.ring, 3);
    BRVRRingBufferConsume(r.ring, 0);
    EXPECT_EQ(r.ring->dataStart, r.ring->bufferStart + 3);
    // Takes the last two bytes. Left at offset 5, the equal pointers would read as a full ring.
    BRVRRingBufferConsume(r.ring, 2);
    EXPECT_EQ(r.ring->dataStart, r.ring->bufferStart);
    EXPECT_EQ(r.ring->dataEnd, r.ring->bufferStart);
}

TEST(BRVRRingBufferTest, AppendingMoreThanFitsDropsTheOldestBytesAndSaysHowMany) {
    struct Case {
        const char* name;
        size_t buffered;
        size_t appended;
        const char* line;
        Bytes expected;
    };
    // The number dropped is buffered + appended - 8. For 5 and 20 that is 17: the 5 old bytes go
    // first, then the first 12 new ones, so 113 to 120 remain. An append of exactly 8 pushes out
    // what was buffered and loses nothing new.
    const Case cases[] = {
        {"partly", 6, 4, "Dropping 2 system audio bytes", {3, 4, 5, 6, 101, 102, 103, 104}},
        {"more than the capacity",
         5,
         20,
         "Dropping 17 system audio bytes (5 buffered, 12 new)",
         {113, 114, 115, 116, 117, 118, 119, 120}},
        {"exactly the capacity",
         3,
         8,
         "Dropping 3 system audio bytes (3 buffered, 0 new)",
         {101, 102, 103, 104, 105, 106, 107, 108}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        brv::test::LogCapture log;
        Ring r(8);
        r.append(counting(1, c.buffered));
        r.append(counting(101, c.appended));
        EXPECT_EQ(log.count(c.line), 1u) << log.all();
        EXPECT_EQ(BRVRRingBufferGetDataLength(r.ring), 8u);
        EXPECT_EQ(contents(r.ring), c.expected);
    }
}

TEST(BRVRRingBufferTest, AFullRingAwayFromTheStartReportsItsCapacityAndKeepsTakingNewData) {
    Ring r(8);
    r.append(counting(1, 8));
    BRVRRingBufferConsume(r.ring, 3);
    r.append(counting(9, 3));  // dataStart == dataEnd, three bytes in
    EXPECT_EQ(r.ring->dataStart, r.ring->dataEnd);
    EXPECT_EQ(BRVRRingBufferGetDataLength(r.ring), 8u);
    EXPECT_EQ(contents(r.ring), counting(4, 8));
    // With no room left, two new bytes push out the two oldest, 4 and 5, and leave 6 to 13.
    r.append(counting(12, 2));
    EXPECT_EQ(contents(r.ring), counting(6, 8));
    BRVRRingBufferReset(r.ring);
    EXPECT_TRUE(BRVRRingBufferIsEmpty(r.ring));
}

TEST(BRVRRingBufferDeathTest, BrokenRulesStopTheProgramWithTheirMessage) {
    // Threadsafe style runs each dying block in a freshly started copy of the test program, so the
    // abort does not end this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Ring r(8);
            r.append(counting(1, 2));
            BRVRRingBufferConsume(r.ring, 3);
        },
        "Don't consume more than we have!");
    // An offset equal to the length is already outside when data is present, although offset 0 on
    // an empty ring is allowed and yields a null pointer.
    EXPECT_DEATH(
        {
            Ring r(8);
            r.append(counting(1, 2));
            BRVRRingBufferGetDataPointer(r.ring, 2, nullptr, nullptr);
        },
        "The offset is outside of the bounds of the ring buffer");
    // dataStart must lie before bufferEnd; a start that reaches the end has to wrap to
    // bufferStart. The test breaks this rule by hand to reach the check.
    EXPECT_DEATH(
        {
            Ring r(8);
            r.ring->dataStart = r.ring->bufferEnd;
            BRVRRingBufferGetDataLength(r.ring);
        },
        "Ring buffer is not normalized");
}

}  // namespace
