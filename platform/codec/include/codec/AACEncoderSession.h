#pragma once

// AAC-LC through FFmpeg's own "aac" encoder. Takes interleaved signed 16-bit
// PCM one frame of frameSize() samples at a time (the last frame may be
// shorter) and converts it with libswresample to the encoder's planar float.

#include <cstdint>
#include <memory>

#include "media/SampleBuffer.h"

extern "C" {
struct AVPacket;
}

namespace brv::codec {

class AACEncoderSession {
public:
    // Null with an FFmpeg status in *status when the encoder cannot be opened.
    static std::unique_ptr<AACEncoderSession> create(int sampleRate, int channels, int64_t bitrate, int* status);
    ~AACEncoderSession();
    AACEncoderSession(const AACEncoderSession&) = delete;
    AACEncoderSession& operator=(const AACEncoderSession&) = delete;

    // Samples per channel in one packet (1024).
    int frameSize() const;
    int sampleRate() const;
    int channels() const;
    int64_t bitrate() const;
    // Samples of priming the encoder puts in front of the first input.
    int initialPadding() const;
    // AAC with the encoder's AudioSpecificConfig.
    const media::FormatDescriptionPtr& formatDescription() const;

    // One frame of `frames` interleaved samples: frameSize(), or fewer for the
    // last frame before sendEnd(). 0 or an FFmpeg status.
    int sendFrame(const uint8_t* pcm, int frames);
    // No more input: the packets the encoder still holds come out next.
    int sendEnd();
    // 0 with a packet in *packet (pts in samples, counted from the first
    // sample sent, minus the priming); AVERROR(EAGAIN) when the encoder
    // needs input; AVERROR_EOF when everything has come out.
    int receivePacket(AVPacket* packet);

    // A fresh encoder with the same settings, for a new stream after the end.
    int reset();

private:
    AACEncoderSession();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brv::codec
