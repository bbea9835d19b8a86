#pragma once

// One record stream of a PulseAudio source, delivering signed 16-bit
// interleaved PCM in fragments of a fixed length. Time stamps count frames
// from the host time of the first one, so they join without a gap and never
// go backwards; a hole the server reports is filled with silence.
//
// Lives on the context's main loop: every call is made with the loop's lock
// held, and the sinks are called on the loop's thread with it held, which is
// what makes stop() final.

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/CaptureDevice.h"

namespace brv::capture {

class PulseContext;

class PulseRecordStream : public std::enable_shared_from_this<PulseRecordStream> {
public:
    // Fragments hold this many milliseconds of audio.
    static constexpr int kFragmentMilliseconds = 20;

    // Connects to `sourceName` and waits until the server has made the
    // stream. Null with an error when it cannot.
    static std::shared_ptr<PulseRecordStream> open(PulseContext& context, const std::string& sourceName,
                                                   const StreamRequest& request, SampleSink sink, ErrorSink errorSink,
                                                   brv::Error* error);
    ~PulseRecordStream();
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    const std::string& sourceName() const { return sourceName_; }
    bool ended() const { return stream_ == nullptr; }
    // Ends the stream without another sample or error.
    void stop();
    // Ends the stream and reports `error` once.
    void fail(const brv::Error& error);

private:
    PulseRecordStream(PulseContext& context, std::string sourceName, const pa_sample_spec& spec, SampleSink sink,
                      ErrorSink errorSink);
    static void onState(pa_stream* s, void* userdata);
    static void onRead(pa_stream* s, size_t nbytes, void* userdata);
    void readAvailable();
    void emitFragments();

    PulseContext& context_;
    std::string sourceName_;
    pa_sample_spec spec_;
    SampleSink sink_;
    ErrorSink errorSink_;
    pa_stream* stream_ = nullptr;
    bool opened_ = false;

    media::FormatDescriptionPtr format_;
    size_t frameBytes_;
    size_t fragmentFrames_;
    std::vector<uint8_t> pending_;
    bool anchored_ = false;
    int64_t firstFrame_ = 0;  // the first frame's host time, in frames
    int64_t deliveredFrames_ = 0;
};

}  // namespace brv::capture
