/*
 * Couples a fixed audio or video request with a callback that receives samples on a dispatch
 * queue. A stream reads the request once when it starts, then hands samples to deliver(), which
 * posts them to the queue.
 */
#include "capture/CaptureDataOutput.h"

namespace brv::capture {

std::shared_ptr<CaptureDataOutput> CaptureDataOutput::audio(int sampleRate, int channels) {
    StreamRequest request;
    request.mediaType = media::MediaType::Audio;
    request.sampleRate = sampleRate;
    request.channels = channels;
    return std::shared_ptr<CaptureDataOutput>(new CaptureDataOutput(request));
}

std::shared_ptr<CaptureDataOutput> CaptureDataOutput::video(int width, int height, media::PixelFormat format,
                                                            std::shared_ptr<media::PixelBufferPool> framePool) {
    StreamRequest request;
    request.mediaType = media::MediaType::Video;
    request.width = width;
    request.height = height;
    request.pixelFormat = format;
    request.framePool = std::move(framePool);
    return std::shared_ptr<CaptureDataOutput>(new CaptureDataOutput(request));
}

// An empty callback is stored as null, which makes deliver() drop samples. The queue is kept as a
// plain pointer, so it must outlive its use here.
void CaptureDataOutput::setSampleBufferCallback(Callback callback, dispatch::Queue* queue) {
    std::lock_guard lock(mutex_);
    callback_ = callback ? std::make_shared<const Callback>(std::move(callback)) : nullptr;
    queue_ = queue;
}

void CaptureDataOutput::deliver(media::SampleBufferPtr sample) {
    std::shared_ptr<const Callback> callback;
    dispatch::Queue* queue = nullptr;
    {
        std::lock_guard lock(mutex_);
        callback = callback_;
        queue = queue_;
    }
    if (!callback || !queue || !sample) return;
    // The block owns its callback and sample, so a block already queued still runs the old
    // callback after a replacement.
    queue->async([callback = std::move(callback), sample = std::move(sample)] { (*callback)(sample); });
}

}  // namespace brv::capture
