/*
 * Imitates a capture device by generating a test picture or a tone at the pace of a given clock.
 * startStream() checks the request, builds the generator and sets a repeating timer; each firing
 * queues a tick that makes one sample and passes it to the sink. The returned handle owns the
 * stream, while the device and the timer hold it weakly. A stream ends when its handle is stopped
 * or destroyed, when the device goes absent or when failStreams() is called.
 */
#include "capture/SyntheticDevice.h"

#include <algorithm>
#include <chrono>

#include "capture/TestPattern.h"
#include "capture/ToneGenerator.h"
#include "dispatch/Dispatch.h"
#include "media/PixelBufferPool.h"

namespace brv::capture {

// The mutex guards the ended flag and the handover of the timer. The generators and the count are
// used by ticks alone, which run one at a time on the serial queue, and need no lock.
struct SyntheticDevice::Stream {
    std::mutex mutex;
    bool ended = false;
    SampleSink sink;
    ErrorSink errorSink;
    std::unique_ptr<TestPattern> pattern;
    std::shared_ptr<media::PixelBufferPool> framePool;
    std::unique_ptr<ToneGenerator> tone;
    media::FormatDescriptionPtr videoFormat;
    media::MediaTime frameDuration;
    int64_t startHostNs = 0;
    int64_t count = 0;
    std::unique_ptr<Timer> timer;

    // Runs on the stream's queue.
    void tick() {
        {
            std::lock_guard lock(mutex);
            if (ended) return;
        }
        media::SampleBufferPtr sample;
        // The offset is computed from the count instead of adding up rounded durations, so no
        // error builds up: at 1/30 s, frame 3 falls on exactly 100,000,000 ns. The 128-bit product
        // matters at 1001/30000 s, where 64 bits would overflow after about 9.2 million frames.
        if (pattern) {
            // Host time in nanoseconds, like the time stamps of a real camera.
            const int64_t offset = static_cast<int64_t>(static_cast<__int128>(count) * frameDuration.value *
                                                        1'000'000'000 / frameDuration.timescale);
            media::SampleTiming timing;
            timing.presentationTime = media::MediaTime::make(startHostNs + offset, 1'000'000'000);
            timing.duration = frameDuration;
            // A frame for which the pool has no picture is dropped.
            auto pixels = media::newPicture(framePool.get(), media::PixelFormat::YUV420P, videoFormat->width(),
                                            videoFormat->height());
            if (pixels) {
                pattern->fill(pixels->mutableFrame(), count);
                sample = media::SampleBuffer::makeVideo(videoFormat, timing, std::move(pixels));
            }
        } else {
            const int64_t rate = tone->sampleRate();
            // Audio time is counted in sample frames: at 48000 Hz, a start at 2 s becomes frame
            // 96000. The 128-bit product is needed because 64 bits would overflow once the clock
            // passes about 53 hours at that rate.
            const int64_t startFrame = static_cast<int64_t>(static_cast<__int128>(startHostNs) * rate / 1'000'000'000);
            // Each buffer begins where the previous one ended, which keeps the tone and its time
            // stamps continuous.
            const int64_t first = count * kFramesPerBuffer;
            sample = tone->buffer(first, kFramesPerBuffer,
                                  media::MediaTime::make(startFrame + first, static_cast<int32_t>(rate)));
        }
        // A dropped frame is counted too, so it leaves a gap in the time stamps and later frames
        // keep their proper times.
        ++count;
        // The stream may have ended while the sample was being made, so the flag is read again.
        // The sink runs with the mutex held: once end() has set the flag, no further sample is
        // delivered. For the same reason the sink must not stop its own stream directly, as that
        // would lock the mutex twice.
        std::lock_guard lock(mutex);
        if (!ended && sample) sink(std::move(sample));
    }

    // Ends the stream; true when it was running.
    bool end() {
        std::unique_ptr<Timer> stopping;
        bool was = false;
        {
            std::lock_guard lock(mutex);
            // Of several callers, one sees the stream still running and gets true; failStreams()
            // relies on this to report an error once.
            was = !ended;
            ended = true;
            stopping = std::move(timer);
        }
        // The timer may hold the last reference to the stream's queue, whose
        // destruction waits for a tick under way; that tick needs `mutex`.
        stopping.reset();
        return was;
    }
};

// Ends the stream when destroyed, so dropping the handle is enough. Stopping twice is harmless
// because the second call finds the timer gone.
class SyntheticDevice::StreamHandle final : public CaptureStream {
public:
    explicit StreamHandle(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
    ~StreamHandle() override { stop(); }
    void stop() override {
        if (stream_) stream_->end();
    }

private:
    std::shared_ptr<Stream> stream_;
};

std::shared_ptr<SyntheticDevice> SyntheticDevice::create(Description d, Clock& clock) {
    Identity identity{d.uniqueID, d.localizedName, d.modelID, d.kind, d.displayID, d.builtIn};
    return std::shared_ptr<SyntheticDevice>(
        new SyntheticDevice(std::move(identity), std::move(d.formats), d.frequency, d.amplitude, clock));
}

SyntheticDevice::SyntheticDevice(Identity identity, std::vector<CaptureFormat> formats, double frequency,
                                 double amplitude, Clock& clock)
    : CaptureDevice(std::move(identity), std::move(formats)),
      frequency_(frequency),
      amplitude_(amplitude),
      clock_(clock) {}

std::unique_ptr<CaptureStream> SyntheticDevice::startStream(const StreamRequest& request, SampleSink sink,
                                                            ErrorSink errorSink, brv::Error* error) {
    if (!active()) {
        assignError(error, captureError(CaptureErrorDeviceNotActive, "The device is not connected."));
        return nullptr;
    }
    if (request.mediaType != mediaType()) {
        assignError(error, captureError(CaptureErrorUnsupportedRequest, "The device does not capture this medium."));
        return nullptr;
    }
    auto stream = std::make_shared<Stream>();
    stream->sink = std::move(sink);
    stream->errorSink = std::move(errorSink);
    // The first sample carries this start time, although its tick comes one interval later.
    stream->startHostNs = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
    Clock::Seconds interval{};
    if (request.mediaType == media::MediaType::Video) {
        const auto format = activeFormat();
        // A size of zero or less in the request means the active format's size.
        const int width = request.width > 0 ? request.width : (format ? format->width : 0);
        const int height = request.height > 0 ? request.height : (format ? format->height : 0);
        // YUV420P stores colour at half the width and half the height, so both must be even.
        if (request.pixelFormat != media::PixelFormat::YUV420P || width <= 0 || height <= 0 || width % 2 ||
            height % 2) {
            assignError(error, captureError(CaptureErrorUnsupportedRequest, "The picture format is not supported."));
            return nullptr;
        }
        stream->pattern = std::make_unique<TestPattern>(width, height);
        stream->framePool = request.framePool;
        stream->videoFormat = media::FormatDescription::rawVideo(media::PixelFormat::YUV420P, width, height);
        // The shortest duration gives the highest frame rate of the active range. It is read once,
        // so later changes to the device do not affect this stream.
        stream->frameDuration = activeMinFrameDuration();
        if (!stream->frameDuration.isValid() || stream->frameDuration.value <= 0)
            stream->frameDuration = media::MediaTime::make(1, 30);
        interval = Clock::Seconds(stream->frameDuration.seconds());
    } else {
        if (request.sampleRate <= 0 || request.channels <= 0) {
            assignError(error, captureError(CaptureErrorUnsupportedRequest, "The audio format is not supported."));
            return nullptr;
        }
        std::vector<ToneGenerator::Channel> channels;
        // Each channel sounds half the base frequency higher than the one before, so they can be
        // told apart: 440 Hz gives 440, 660 and 880 Hz.
        for (int c = 0; c < request.channels; ++c) channels.push_back({frequency_ * (1.0 + c / 2.0), amplitude_});
        stream->tone = std::make_unique<ToneGenerator>(request.sampleRate, std::move(channels));
        // One buffer's playing time, so samples are made as fast as they would be played. The cast
        // avoids an integer division.
        interval = Clock::Seconds(static_cast<double>(kFramesPerBuffer) / request.sampleRate);
    }
    // The clock's call holds the queue, so a call already under way when the
    // stream ends still has a queue to post to; the queue goes with the call.
    auto queue = std::make_shared<dispatch::SerialQueue>("com.brivaro.capture.synthetic." + uniqueID());
    // The stream owns the timer, so a strong reference in the timer's call would form a cycle and
    // keep the stream alive after its handle is gone.
    std::weak_ptr<Stream> weak = stream;
    stream->timer = clock_.callAfter(interval, interval, [queue, weak] {
        queue->async([weak] {
            if (auto s = weak.lock()) s->tick();
        });
    });
    {
        std::lock_guard lock(streamsMutex_);
        // Entries of streams already destroyed are cleared at each start, which keeps the list
        // from growing.
        streams_.erase(std::remove_if(streams_.begin(), streams_.end(), [](const auto& w) { return w.expired(); }),
                       streams_.end());
        streams_.push_back(stream);
    }
    return std::make_unique<StreamHandle>(std::move(stream));
}

// Returns strong references so that callers can end streams without holding the list's mutex,
// since ending one can wait for a tick.
std::vector<std::shared_ptr<SyntheticDevice::Stream>> SyntheticDevice::liveStreams() const {
    std::vector<std::shared_ptr<Stream>> result;
    std::lock_guard lock(streamsMutex_);
    for (const auto& w : streams_) {
        if (auto s = w.lock()) result.push_back(std::move(s));
    }
    return result;
}

void SyntheticDevice::setPresent(bool present) {
    // Streams end before listeners learn that the device is gone, and their error sinks are not
    // called. Coming back does not restart them.
    if (!present) {
        for (const auto& stream : liveStreams()) stream->end();
    }
    setActive(present);
}

void SyntheticDevice::failStreams(const brv::Error& error) {
    for (const auto& stream : liveStreams()) {
        ErrorSink errorSink;
        {
            std::lock_guard lock(stream->mutex);
            if (stream->ended) continue;
            // Copied under the stream's mutex and called after it is released, so the error sink
            // may itself stop the stream. The device stays active.
            errorSink = stream->errorSink;
        }
        if (stream->end() && errorSink) errorSink(error);
    }
}

int SyntheticDevice::runningStreams() const {
    int n = 0;
    for (const auto& stream : liveStreams()) {
        std::lock_guard lock(stream->mutex);
        // An ended stream is still listed while its handle exists, so the flag decides.
        if (!stream->ended) ++n;
    }
    return n;
}

}  // namespace brv::capture
