/*
 * Keeps the newest frame and a count of accepted frames, and tells listeners that something
 * arrived without passing the frame. They fetch it with latestFrame(), so a slow listener skips to
 * the newest one.
 */
#include "capture/PreviewLayer.h"

namespace brv::capture {

void PreviewLayer::enqueue(const media::SampleBufferPtr& frame) {
    if (!frame) return;
    {
        std::lock_guard lock(mutex_);
        if (!attached_) return;
        latest_ = frame;
        ++count_;
    }
    listeners_.post();
}

// Later frames are ignored, but the last frame and the count stay readable.
void PreviewLayer::detach() {
    std::lock_guard lock(mutex_);
    attached_ = false;
}

bool PreviewLayer::isAttached() const {
    std::lock_guard lock(mutex_);
    return attached_;
}

media::SampleBufferPtr PreviewLayer::latestFrame() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

uint64_t PreviewLayer::frameCount() const {
    std::lock_guard lock(mutex_);
    return count_;
}

int PreviewLayer::addFrameListener(dispatch::Queue& queue, std::function<void()> listener) {
    return listeners_.add(queue, std::move(listener));
}

void PreviewLayer::removeFrameListener(int token) { listeners_.remove(token); }

}  // namespace brv::capture
