#pragma once

// The end of a capture connection: hands every sample to its owner's callback
// on the owner's serial queue, in the order the device produced them.

#include <functional>
#include <memory>
#include <mutex>

#include "capture/CaptureDevice.h"
#include "dispatch/Dispatch.h"
#include "media/SampleBuffer.h"

namespace brv::capture {

class CaptureDataOutput {
public:
    using Callback = std::function<void(const media::SampleBufferPtr&)>;

    // Signed 16-bit interleaved PCM at this rate and channel count.
    static std::shared_ptr<CaptureDataOutput> audio(int sampleRate, int channels);
    // Pictures of this size (0: the device's own) and pixel format, scaled to
    // fit; taken from `framePool` when one is given.
    static std::shared_ptr<CaptureDataOutput> video(int width, int height,
                                                    media::PixelFormat format = media::PixelFormat::YUV420P,
                                                    std::shared_ptr<media::PixelBufferPool> framePool = nullptr);

    media::MediaType mediaType() const { return request_.mediaType; }
    const StreamRequest& request() const { return request_; }

    // `queue` must outlive the output's deliveries (the owner drains it before
    // it goes). Without a callback samples are dropped.
    void setSampleBufferCallback(Callback callback, dispatch::Queue* queue);

    // Called by sessions on the device's thread.
    void deliver(media::SampleBufferPtr sample);

private:
    explicit CaptureDataOutput(StreamRequest request) : request_(request) {}

    StreamRequest request_;
    std::mutex mutex_;
    std::shared_ptr<const Callback> callback_;
    dispatch::Queue* queue_ = nullptr;
};

using CaptureDataOutputPtr = std::shared_ptr<CaptureDataOutput>;

}  // namespace brv::capture
