/*
 * Starts recordings on one PulseAudio source and keeps track of them so that they can be ended
 * when the source goes. The context owns the devices and each device points back weakly, while the
 * handle given to a session holds the context strongly; the connection thus lasts as long as a
 * recording without a cycle. Stream lists and activity changes rely on the main loop's lock, which
 * startStream() and the handle take themselves and the other methods expect to be held.
 */
#include "platform/capture/pulse/PulseDevice.h"

#include <algorithm>

#include "platform/capture/pulse/PulseContext.h"
#include "platform/capture/pulse/PulseRecordStream.h"

namespace brv::capture {

namespace {

// What a session holds: stopping it, or dropping it, ends the stream on the
// loop. It keeps the connection up as long as it exists.
class PulseStreamHandle final : public CaptureStream {
public:
    PulseStreamHandle(std::shared_ptr<PulseContext> context, std::shared_ptr<PulseRecordStream> stream)
        : context_(std::move(context)), stream_(std::move(stream)) {}
    // Runs stop() again after an explicit stop, so stopping a stream must bear being repeated.
    ~PulseStreamHandle() override { stop(); }
    PulseStreamHandle(const PulseStreamHandle&) = delete;
    PulseStreamHandle& operator=(const PulseStreamHandle&) = delete;

    void stop() override {
        PulseContext::Lock lock(*context_);
        stream_->stop();
    }

private:
    std::shared_ptr<PulseContext> context_;
    std::shared_ptr<PulseRecordStream> stream_;
};

}  // namespace

std::shared_ptr<PulseDevice> PulseDevice::create(Description d, std::weak_ptr<PulseContext> context) {
    Identity identity{std::move(d.sourceName), std::move(d.localizedName), std::move(d.modelID), d.kind, 0, false};
    // The source's own rate and channel count become the only format on offer.
    return std::shared_ptr<PulseDevice>(
        new PulseDevice(std::move(identity), {CaptureFormat::audio(d.sampleRate, d.channels)}, std::move(context)));
}

PulseDevice::PulseDevice(Identity identity, std::vector<CaptureFormat> formats, std::weak_ptr<PulseContext> context)
    : CaptureDevice(std::move(identity), std::move(formats)), context_(std::move(context)) {}

std::unique_ptr<CaptureStream> PulseDevice::startStream(const StreamRequest& request, SampleSink sink,
                                                        ErrorSink errorSink, brv::Error* error) {
    // Declared before the lock so that it is destroyed after it: dropping the last reference frees
    // the main loop, which must be unlocked by then.
    auto context = context_.lock();
    if (!context) {
        assignError(error, captureError(CaptureErrorDeviceNotActive, "The sound server connection is closed."));
        return nullptr;
    }
    if (request.mediaType != media::MediaType::Audio) {
        assignError(error, captureError(CaptureErrorUnsupportedRequest, "The device does not capture this medium."));
        return nullptr;
    }
    PulseContext::Lock lock(*context);
    if (!active() || !context->isConnected()) {
        assignError(error, captureError(CaptureErrorDeviceNotActive, "The device is not connected."));
        return nullptr;
    }
    auto stream = PulseRecordStream::open(*context, uniqueID(), request, std::move(sink), std::move(errorSink), error);
    if (!stream) return nullptr;
    // Ended and dropped streams are cleared out at each start, which keeps the list from growing
    // with every recording.
    streams_.erase(std::remove_if(streams_.begin(), streams_.end(),
                                  [](const auto& w) {
                                      auto s = w.lock();
                                      return !s || s->ended();
                                  }),
                   streams_.end());
    streams_.push_back(stream);
    return std::make_unique<PulseStreamHandle>(std::move(context), std::move(stream));
}

// True only when the state really changed, so that the caller posts one notice per change;
// sourceVanished() works the same way.
bool PulseDevice::sourceAppeared() {
    if (active()) return false;
    setActive(true);
    return true;
}

bool PulseDevice::sourceVanished() {
    if (!active()) return false;
    setActive(false);
    return true;
}

void PulseDevice::failStreams(const brv::Error& error) {
    // The list is taken out first, so an error handler that reaches back into this device cannot
    // disturb the loop. The clear() gives the moved-from vector a definite empty state.
    auto streams = std::move(streams_);
    streams_.clear();
    for (const auto& weak : streams) {
        if (auto stream = weak.lock()) stream->fail(error);
    }
}

}  // namespace brv::capture
