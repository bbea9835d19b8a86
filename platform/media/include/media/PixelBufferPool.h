#pragma once

// A small, bounded set of reusable pictures of one format and size. A
// producer takes a picture, fills it and shares it; when the last holder lets
// go, the picture comes back for the next frame. When every picture is out
// the pool gives none: the producer drops that frame and the pool counts it,
// so a consumer that falls behind costs frames, never unbounded memory.
//
// Pictures are taken on a device's thread and released on whichever thread
// lets go last: the pool is a hand-over between threads and guards its free
// list with a lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "media/SampleBuffer.h"

namespace brv::media {

class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
public:
    // Null when the size is out of range or `capacity` is 0.
    static std::shared_ptr<PixelBufferPool> create(PixelFormat format, int width, int height, size_t capacity);
    ~PixelBufferPool();
    PixelBufferPool(const PixelBufferPool&) = delete;
    PixelBufferPool& operator=(const PixelBufferPool&) = delete;

    // A picture to fill, or null when `capacity` pictures are out (counted in
    // drops()) or memory runs out. Any thread.
    std::shared_ptr<PixelBuffer> take();

    PixelFormat pixelFormat() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }
    size_t capacity() const { return capacity_; }
    // Pictures taken and not yet given back.
    size_t outstanding() const;
    // Frames dropped because every picture was out.
    uint64_t drops() const;

private:
    PixelBufferPool(PixelFormat format, int width, int height, size_t capacity);
    void giveBack(AVFrame* frame);

    const PixelFormat format_;
    const int width_;
    const int height_;
    const size_t capacity_;
    mutable std::mutex mutex_;
    std::vector<AVFrame*> idle_;
    size_t outstanding_ = 0;
    uint64_t drops_ = 0;
};

// A picture for a frame of this format and size: from `pool` when it makes
// pictures of exactly that kind (null when it has run dry), else a new one.
std::shared_ptr<PixelBuffer> newPicture(PixelBufferPool* pool, PixelFormat format, int width, int height);

}  // namespace brv::media
