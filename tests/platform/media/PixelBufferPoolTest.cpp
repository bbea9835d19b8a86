// The bounded set of reusable pictures a capture device fills.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "media/PixelBufferPool.h"

namespace {

using brv::media::PixelBuffer;
using brv::media::PixelBufferPool;
using brv::media::PixelFormat;

TEST(PixelBufferPoolTest, ADryPoolDropsAndCountsAndAReleasedPictureComesBack) {
    // Room for two pictures, so the third and fourth take() below find the pool dry.
    auto pool = PixelBufferPool::create(PixelFormat::YUV420P, 64, 48, 2);
    ASSERT_TRUE(pool);
    auto first = pool->take();
    auto second = pool->take();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->width(), 64);
    EXPECT_EQ(first->height(), 48);
    EXPECT_EQ(first->pixelFormat(), PixelFormat::YUV420P);

    // Every picture is out: the frames that wanted one are dropped, counted.
    EXPECT_EQ(pool->take(), nullptr);
    EXPECT_EQ(pool->take(), nullptr);
    EXPECT_EQ(pool->drops(), 2u);
    EXPECT_EQ(pool->outstanding(), 2u);

    // The last holder lets go: the same planes serve the next frame.
    const uint8_t* planes = first->avFrame()->data[0];
    std::shared_ptr<const PixelBuffer> shared = std::move(first);
    // Two holders now share one picture; it goes back to the pool when the second lets go, not the
    // first.
    auto holder = shared;
    shared.reset();
    EXPECT_EQ(pool->outstanding(), 2u) << "still held by a consumer";
    holder.reset();
    EXPECT_EQ(pool->outstanding(), 1u);
    auto again = pool->take();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->avFrame()->data[0], planes);
    // The count is a running total: a successful take() does not reset it.
    EXPECT_EQ(pool->drops(), 2u);
}

TEST(PixelBufferPoolTest, PlanesAConsumerStillReferencesAreNeverFilledAgain) {
    auto pool = PixelBufferPool::create(PixelFormat::YUV420P, 32, 32, 1);
    ASSERT_TRUE(pool);
    auto picture = pool->take();
    ASSERT_TRUE(picture);
    // 32 bytes is one row of the first plane at this width, enough to tell the two pictures apart.
    std::memset(picture->mutableFrame()->data[0], 0x11, 32);
    // An encoder keeps its own reference to the planes past the picture.
    auto kept = PixelBuffer::wrap(picture->avFrame());
    ASSERT_TRUE(kept);
    picture.reset();

    // Dropping the picture frees its place, but its planes are still referenced by kept. The pool
    // therefore has to supply other planes; handing out the old ones would let the next frame
    // overwrite what the encoder is reading.
    auto next = pool->take();
    ASSERT_TRUE(next) << "the picture's place in the pool is free again";
    EXPECT_NE(next->avFrame()->data[0], kept->avFrame()->data[0]);
    std::memset(next->mutableFrame()->data[0], 0x22, 32);
    EXPECT_EQ(kept->avFrame()->data[0][0], 0x11);
}

TEST(PixelBufferPoolTest, OnlyPicturesOfThePoolsKindComeFromIt) {
    auto pool = PixelBufferPool::create(PixelFormat::YUV420P, 32, 32, 1);
    ASSERT_TRUE(pool);
    struct Case {
        const char* name;
        PixelFormat format;
        int width;
        bool fromPool;
    } cases[] = {
        {"the pool's kind", PixelFormat::YUV420P, 32, true},
        {"another size", PixelFormat::YUV420P, 64, false},
        {"another format", PixelFormat::BGRA, 32, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto picture = brv::media::newPicture(pool.get(), c.format, c.width, 32);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width(), c.width);
        // The outstanding count shows where the picture came from: 1 if the pool gave it, 0 if it
        // was made apart. The picture is released at the end of each round, so the pool of one is
        // full again for the next case.
        EXPECT_EQ(pool->outstanding(), c.fromPool ? 1u : 0u);
    }
    EXPECT_TRUE(brv::media::newPicture(nullptr, PixelFormat::YUV420P, 32, 32)) << "no pool: a new picture";
    // A pool with room for no pictures is refused at creation.
    EXPECT_FALSE(PixelBufferPool::create(PixelFormat::YUV420P, 32, 32, 0));
}

}  // namespace
