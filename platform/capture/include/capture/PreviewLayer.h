#pragma once

// What a view shows of a running capture: the latest picture of one video
// connection. Linux has no layer object that a capture session draws into, so
// the session's owner hands every frame it gets to this object and a view
// reads the latest one, or listens for new ones, when it wants to draw. No
// widget code here: drawing is the view's business.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "capture/NoticeList.h"
#include "dispatch/Dispatch.h"
#include "media/SampleBuffer.h"

namespace brv::capture {

class PreviewLayer {
public:
    PreviewLayer() = default;
    PreviewLayer(const PreviewLayer&) = delete;
    PreviewLayer& operator=(const PreviewLayer&) = delete;

    // From the delivering thread. Once the layer is detached it takes no
    // further frame, so a view holding it keeps the last picture it had.
    void enqueue(const media::SampleBufferPtr& frame);
    // The owner gives the layer up; its listeners hear nothing more.
    void detach();
    bool isAttached() const;

    // Null until the first frame.
    media::SampleBufferPtr latestFrame() const;
    uint64_t frameCount() const;

    // Posted to `queue` for every new frame; a view that falls behind only
    // needs latestFrame().
    int addFrameListener(dispatch::Queue& queue, std::function<void()> listener);
    void removeFrameListener(int token);

private:
    mutable std::mutex mutex_;
    bool attached_ = true;
    media::SampleBufferPtr latest_;
    uint64_t count_ = 0;
    NoticeList<> listeners_;
};

using PreviewLayerPtr = std::shared_ptr<PreviewLayer>;

}  // namespace brv::capture
