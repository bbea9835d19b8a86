/*
 * Records from one PulseAudio source and cuts what arrives into equal, time-stamped fragments for
 * the sink. open() connects and sleeps on the main loop until onState() wakes it; from then on
 * onRead() drives readAvailable(), which collects bytes in pending_, and emitFragments(), which
 * hands on whole fragments. A null stream_ marks the end, and the loops check it because the sink
 * may stop the stream in the middle of a delivery.
 */
#include "platform/capture/pulse/PulseRecordStream.h"

#include <chrono>
#include <cstring>

#include "platform/capture/pulse/PulseContext.h"

namespace brv::capture {

std::shared_ptr<PulseRecordStream> PulseRecordStream::open(PulseContext& context, const std::string& sourceName,
                                                           const StreamRequest& request, SampleSink sink,
                                                           ErrorSink errorSink, brv::Error* error) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16NE;
    // Zero makes pa_sample_spec_valid() refuse, so a count out of range ends in an error instead
    // of being narrowed: 257 channels cast to uint8_t would pass as 1.
    spec.rate = request.sampleRate > 0 ? static_cast<uint32_t>(request.sampleRate) : 0;
    spec.channels = request.channels > 0 && request.channels <= static_cast<int>(PA_CHANNELS_MAX)
                        ? static_cast<uint8_t>(request.channels)
                        : 0;
    if (!pa_sample_spec_valid(&spec)) {
        assignError(error, captureError(CaptureErrorUnsupportedRequest, "The audio format is not supported."));
        return nullptr;
    }
    pa_channel_map map;
    if (!pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT)) {
        assignError(error, captureError(CaptureErrorUnsupportedRequest, "The channel count is not supported."));
        return nullptr;
    }

    auto stream = std::shared_ptr<PulseRecordStream>(
        new PulseRecordStream(context, sourceName, spec, std::move(sink), std::move(errorSink)));
    stream->stream_ = pa_stream_new(context.context(), "Brivaro capture", &spec, &map);
    if (!stream->stream_) {
        assignError(error, captureError(CaptureErrorDeviceFailed, "Cannot record: " + context.lastError()));
        return nullptr;
    }
    // Both are set before connecting, so the first change of state already wakes the wait below.
    // The raw pointer holds because stop(), which the destructor calls too, takes the callbacks
    // away.
    pa_stream_set_state_callback(stream->stream_, onState, stream.get());
    pa_stream_set_read_callback(stream->stream_, onRead, stream.get());

    // The server hands over data about every half fragment, so that whole
    // fragments leave soon after they were captured.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // Half of 20 ms is 10,000 µs: at 44,100 Hz in stereo that is 441 frames of 4 bytes, so 1764
    // bytes.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentMilliseconds * 1000 / 2, &spec));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    // A recording must not go on from another source when its own goes: the
    // server ends the stream instead of moving it.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream->stream_, sourceName.c_str(), &attr, flags) < 0) {
        assignError(error, captureError(CaptureErrorDeviceFailed, "Cannot record: " + context.lastError()));
        stream->stop();
        return nullptr;
    }
    // The wait gives up the loop's lock while it sleeps, which lets onState() run. It can wake for
    // other reasons too, hence the state is read anew each time.
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream->stream_);
        if (state == PA_STREAM_READY) break;
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            const long code = pa_context_errno(context.context()) == PA_ERR_NOENTITY ? CaptureErrorDeviceNotActive
                                                                                     : CaptureErrorDeviceFailed;
            // The text is taken before stop(), whose disconnect can overwrite the context's last
            // error.
            assignError(error, captureError(code, "Cannot record from " + sourceName + ": " + context.lastError()));
            stream->stop();
            return nullptr;
        }
        pa_threaded_mainloop_wait(context.mainloop());
    }
    stream->opened_ = true;
    return stream;
}

// A fragment is 882 frames at 44,100 Hz. Below 50 Hz the division gives 0, and the minimum of 1
// keeps emitFragments() from looping for ever over empty fragments.
PulseRecordStream::PulseRecordStream(PulseContext& context, std::string sourceName, const pa_sample_spec& spec,
                                     SampleSink sink, ErrorSink errorSink)
    : context_(context),
      sourceName_(std::move(sourceName)),
      spec_(spec),
      sink_(std::move(sink)),
      errorSink_(std::move(errorSink)),
      format_(media::FormatDescription::pcmS16Interleaved(static_cast<int>(spec.rate), spec.channels)),
      frameBytes_(pa_frame_size(&spec)),
      fragmentFrames_(std::max<size_t>(1, spec.rate * kFragmentMilliseconds / 1000)) {}

PulseRecordStream::~PulseRecordStream() { stop(); }

// Clearing stream_ first makes a second call do nothing and ends the loops that check it. The
// callbacks go before the disconnect: its change of state must not come back as a failure, nor
// reach an object that may be gone.
void PulseRecordStream::stop() {
    if (!stream_) return;
    pa_stream* s = stream_;
    stream_ = nullptr;
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_disconnect(s);
    pa_stream_unref(s);
    pending_.clear();
}

void PulseRecordStream::fail(const brv::Error& error) {
    if (!stream_) return;
    stop();
    if (errorSink_) errorSink_(error);
}

void PulseRecordStream::onState(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseRecordStream*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (!self->opened_) {
        // open() waits for this.
        pa_threaded_mainloop_signal(self->context_.mainloop(), 0);
        return;
    }
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
        self->context_.streamFailed(self->shared_from_this());
}

void PulseRecordStream::onRead(pa_stream* /*s*/, size_t /*nbytes*/, void* userdata) {
    static_cast<PulseRecordStream*>(userdata)->readAvailable();
}

void PulseRecordStream::readAvailable() {
    const size_t before = pending_.size();
    while (stream_ && pa_stream_readable_size(stream_) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        // Peeking does not consume. The data stays valid until pa_stream_drop(), so it is copied
        // first; a hole has to be dropped as well, or the next peek would return it again.
        if (pa_stream_peek(stream_, &data, &bytes) < 0) break;
        if (bytes == 0) break;  // nothing after all
        if (data) {
            const auto* p = static_cast<const uint8_t*>(data);
            pending_.insert(pending_.end(), p, p + bytes);
        } else {
            // A hole: what the server lost is silence, so that the time line
            // stays whole.
            pending_.resize(pending_.size() + bytes, 0);
        }
        pa_stream_drop(stream_);
    }
    // Done once; later stamps only count frames, so uneven callbacks cannot open gaps. With the
    // clock at 10 s, 44,100 Hz and 441 frames pending, nowFrame is 441,000 and firstFrame_
    // 440,559.
    if (!anchored_ && pending_.size() > before) {
        // The newest frame was captured about now; the first one that much
        // earlier.
        const auto nowNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(context_.clock().now().time_since_epoch()).count();
        // The product needs 128 bits: at 48,000 Hz it leaves the range of int64_t once the clock
        // passes about 53 hours.
        const int64_t nowFrame = static_cast<int64_t>(static_cast<__int128>(nowNs) * spec_.rate / 1'000'000'000);
        firstFrame_ = nowFrame - static_cast<int64_t>(pending_.size() / frameBytes_);
        anchored_ = true;
    }
    emitFragments();
}

void PulseRecordStream::emitFragments() {
    const size_t fragmentBytes = fragmentFrames_ * frameBytes_;
    size_t offset = 0;
    // The sink may stop the stream; nothing is handed on after that.
    while (stream_ && pending_.size() - offset >= fragmentBytes) {
        std::vector<uint8_t> bytes(pending_.begin() + static_cast<std::ptrdiff_t>(offset),
                                   pending_.begin() + static_cast<std::ptrdiff_t>(offset + fragmentBytes));
        offset += fragmentBytes;
        auto sample = media::SampleBuffer::makePCM(
            format_, media::MediaTime::make(firstFrame_ + deliveredFrames_, static_cast<int32_t>(spec_.rate)),
            std::move(bytes));
        deliveredFrames_ += static_cast<int64_t>(fragmentFrames_);
        if (sample && sink_) sink_(std::move(sample));
    }
    // After a stop from the sink pending_ is already empty, and erasing up to offset would run
    // past its end.
    if (stream_) pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace brv::capture
