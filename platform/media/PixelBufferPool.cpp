#include "media/PixelBufferPool.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace brv::media {

std::shared_ptr<PixelBufferPool> PixelBufferPool::create(PixelFormat format, int width, int height, size_t capacity) {
    if (capacity == 0 || !PixelBuffer::create(format, width, height)) return nullptr;
    return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(format, width, height, capacity));
}

PixelBufferPool::PixelBufferPool(PixelFormat format, int width, int height, size_t capacity)
    : format_(format), width_(width), height_(height), capacity_(capacity) {}

PixelBufferPool::~PixelBufferPool() {
    for (AVFrame* frame : idle_) av_frame_free(&frame);
}

std::shared_ptr<PixelBuffer> PixelBufferPool::take() {
    AVFrame* frame = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (outstanding_ >= capacity_) {
            ++drops_;
            return nullptr;
        }
        ++outstanding_;
        if (!idle_.empty()) {
            frame = idle_.back();
            idle_.pop_back();
        }
    }
    if (!frame) {
        // Made outside the lock: a new picture is a large allocation.
        std::shared_ptr<PixelBuffer> made = PixelBuffer::create(format_, width_, height_);
        frame = made ? made->releaseFrame() : nullptr;
    }
    if (!frame) {
        std::lock_guard lock(mutex_);
        --outstanding_;
        return nullptr;
    }
    std::weak_ptr<PixelBufferPool> pool = weak_from_this();
    return std::shared_ptr<PixelBuffer>(new PixelBuffer(frame, format_), [pool](PixelBuffer* picture) {
        AVFrame* returned = picture->releaseFrame();
        delete picture;
        if (auto owner = pool.lock()) {
            owner->giveBack(returned);
        } else {
            av_frame_free(&returned);
        }
    });
}

void PixelBufferPool::giveBack(AVFrame* frame) {
    // A consumer that took a reference of its own to the planes (an encoder
    // holding the picture) may still read them: such a picture is not filled
    // again but let go, and a fresh one takes its place when needed.
    if (!av_frame_is_writable(frame)) av_frame_free(&frame);
    std::lock_guard lock(mutex_);
    --outstanding_;
    if (frame) idle_.push_back(frame);
}

size_t PixelBufferPool::outstanding() const {
    std::lock_guard lock(mutex_);
    return outstanding_;
}

uint64_t PixelBufferPool::drops() const {
    std::lock_guard lock(mutex_);
    return drops_;
}

std::shared_ptr<PixelBuffer> newPicture(PixelBufferPool* pool, PixelFormat format, int width, int height) {
    if (pool && pool->pixelFormat() == format && pool->width() == width && pool->height() == height) {
        return pool->take();
    }
    return PixelBuffer::create(format, width, height);
}

}  // namespace brv::media
