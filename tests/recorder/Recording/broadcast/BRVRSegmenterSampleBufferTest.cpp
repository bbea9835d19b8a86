// The segmenter's byte FIFO: its one free byte, wrapping at the end of the
// storage, and producers that wait for room on the one clock.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/Clock.h"
#include "recorder/Recording/BRVErrors.h"
#include "recorder/Recording/BRVRSegmenterSampleBuffer.h"
#include "tests/Groundwork/support/LogCapture.h"

namespace {

// A clock no test moves, for FIFOs whose producers never wait.
brv::ManualClock& stillClock() {
    // One static clock shared by the tests outlives the FIFOs they create locally, which are
    // handed it by reference.
    static brv::ManualClock clock;
    return clock;
}

std::unique_ptr<BRVRSegmenterSampleBuffer> fifoOf(int32_t capacity, brv::Clock& clock = stillClock()) {
    brv::Error error;
    auto fifo = BRVRSegmenterSampleBuffer::create(capacity, clock, &error);
    EXPECT_TRUE(fifo) << error.message();
    return fifo;
}

// The string is sized to exactly the bytes asked for, so a comparison checks length and content. A
// failed removal is recorded here, and the test goes on.
std::string takeOut(BRVRSegmenterSampleBuffer& fifo, int32_t size) {
    std::string out(static_cast<size_t>(size), '\0');
    brv::Error error;
    EXPECT_TRUE(fifo.dequeueData(out.data(), size, &error)) << error.message();
    return out;
}

TEST(BRVRSegmenterSampleBufferTest, HoldsOneByteLessThanItsCapacity) {
    auto fifo = fifoOf(16);
    const std::string full(16, 'x');
    brv::Error error;
    // Sixteen bytes into a capacity of 16 must fail as a whole, since at most 15 can be held.
    EXPECT_FALSE(fifo->enqueueData(full.data(), 16, &error));
    EXPECT_EQ(error.code(), BRVRErrorSegmenterBufferFull);
    EXPECT_EQ(fifo->getDataSizeForContiguous(false), 0) << "a refused append leaves nothing behind";
    EXPECT_TRUE(fifo->enqueueData(full.data(), 15, nullptr));
    EXPECT_EQ(fifo->getRemainingSizeForContiguous(false), 0);
    EXPECT_EQ(fifo->getDataSizeForContiguous(false), 15);
}

TEST(BRVRSegmenterSampleBufferTest, BytesThatCrossTheEndComeOutInOrderAndSizesFollowTheIndices) {
    auto fifo = fifoOf(10);
    ASSERT_TRUE(fifo->enqueueData("abcdefg", 7, nullptr));
    EXPECT_EQ(takeOut(*fifo, 6), "abcdef");
    // Head 6, tail 7: five bytes fit, three before the end and two after it.
    EXPECT_EQ(fifo->getRemainingSizeForContiguous(true), 3);
    // Counted across the end, the room is 10 - 1 held - 1 kept free = 8.
    EXPECT_EQ(fifo->getRemainingSizeForContiguous(false), 8);
    // "hij" fills indices 7 to 9 and "kl" goes to 0 and 1, which leaves the tail at 2.
    ASSERT_TRUE(fifo->enqueueData("hijkl", 5, nullptr));
    EXPECT_EQ(fifo->getDataSizeForContiguous(false), 6);
    EXPECT_EQ(fifo->getDataSizeForContiguous(true), 4) << "g h i j before the end";
    // Now the free run lies between tail 2 and head 6. One of its four bytes stays free, so 3 are
    // left, which is also all the room there is.
    EXPECT_EQ(fifo->getRemainingSizeForContiguous(true), 3);
    EXPECT_EQ(takeOut(*fifo, 6), "ghijkl");
    EXPECT_EQ(fifo->getDataSizeForContiguous(false), 0);
}

TEST(BRVRSegmenterSampleBufferTest, ZeroBytesAlwaysMoveAndAnOverlongRemovalMovesNothing) {
    auto fifo = fifoOf(8);
    EXPECT_TRUE(fifo->enqueueData("", 0, nullptr));
    char none = 0;
    EXPECT_TRUE(fifo->dequeueData(&none, 0, nullptr));
    ASSERT_TRUE(fifo->enqueueData("abc", 3, nullptr));

    // The capture has to exist before the refused call, because the check reads what that call
    // logs.
    brv::test::LogCapture log;
    char out[4] = {};
    brv::Error error;
    EXPECT_FALSE(fifo->dequeueData(out, 4, &error));
    EXPECT_EQ(error.code(), BRVRErrorInvalidArgument);
    EXPECT_NE(log.all().find("[self getDataSizeForContiguous:NO] >= size"), std::string::npos) << log.all();
    EXPECT_EQ(takeOut(*fifo, 3), "abc");
}

TEST(BRVRSegmenterSampleBufferTest, TwoRangesGoInTogetherOrNotAtAll) {
    auto fifo = fifoOf(8);
    brv::Error error;
    // The four header bytes alone would fit into the seven available, but 4 + 7 = 11 do not.
    // Checking the ranges one after the other would leave "head" behind.
    EXPECT_FALSE(fifo->enqueueData("head", 4, "payload", 7, &error));
    EXPECT_EQ(error.code(), BRVRErrorSegmenterBufferFull);
    EXPECT_EQ(fifo->getDataSizeForContiguous(false), 0) << "no header without its payload";
    ASSERT_TRUE(fifo->enqueueData("hd", 2, "pay", 3, nullptr));
    EXPECT_EQ(takeOut(*fifo, 5), "hdpay");
}

TEST(BRVRSegmenterSampleBufferTest, AWaitingProducerRetriesAfterEachRemovalAndFailsAfterAMinuteWithout) {
    brv::ManualClock clock;
    auto fifo = fifoOf(8, clock);
    ASSERT_TRUE(fifo->enqueueData("abcdef", 6, nullptr));

    std::atomic<bool> done{false};
    // Both threads use these two plain variables, so the test reads them only after joining the
    // producer. Only the flag it polls earlier is atomic.
    bool result = true;
    brv::Error error;
    // Needs five bytes: one removal of two is not enough, a second one is.
    std::thread producer([&] {
        // Six of the seven usable bytes are taken, so each three-byte append has to wait: the
        // first for two more bytes, the second for three.
        result = fifo->enqueueWaitData("XY", 2, "Z", 3 - 2, &error) && fifo->enqueueWaitData("12", 2, "3", 1, &error);
        done = true;
    });
    while (clock.waiters() == 0) std::this_thread::yield();
    EXPECT_EQ(takeOut(*fifo, 2), "ab");
    // "XYZ" fits now (5 free); "123" must wait for more room.
    while (fifo->getDataSizeForContiguous(false) != 7) std::this_thread::yield();
    while (clock.waiters() == 0) std::this_thread::yield();
    // The second append is already waiting when the clock moves, so these 59 seconds count towards
    // its minute and stop just short of it. The removal of three bytes then makes exactly the room
    // that "123" needs.
    clock.advance(59.0);
    EXPECT_FALSE(done);
    EXPECT_EQ(takeOut(*fifo, 3), "cde");
    producer.join();
    EXPECT_TRUE(result) << error.message();
    EXPECT_EQ(takeOut(*fifo, 7), "fXYZ123");

    // Full again, and nobody takes anything out for a minute.
    ASSERT_TRUE(fifo->enqueueData("1234567", 7, nullptr));
    std::thread stuck([&] { result = fifo->enqueueWaitData("a", 1, "b", 1, &error); });
    while (clock.waiters() == 0) std::this_thread::yield();
    // Reaching exactly 60 seconds is enough to end the wait. The clock may move only once the
    // thread is waiting, or the advance would pass before the wait began.
    clock.advance(60.0);
    stuck.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(error.code(), BRVRErrorSegmenterTimeout);
    // The producer that gave up has added neither of its ranges, so the seven old bytes come out
    // unchanged.
    EXPECT_EQ(takeOut(*fifo, 7), "1234567") << "a later removal still completes";
}

}  // namespace
