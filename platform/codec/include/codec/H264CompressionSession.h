#pragma once

// A software H.264 compression session over libavcodec's libx264 encoder:
// Main profile, no B-frames, CABAC, average bitrate, real-time tuning. Frames
// are scaled to the session's size and encoded on the session's own thread;
// every output comes back through the callback on that thread, in submission
// order, as a length-prefixed (AVCC) sample buffer.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/SampleBuffer.h"

namespace brv::codec {

struct H264SessionSettings {
    int width = 0;
    int height = 0;
    int64_t averageBitRate = 0;
    double expectedFrameRate = 30;
    // Longest time between key frames when none is asked for; 0: no limit.
    int maxKeyFrameIntervalSeconds = 0;
    // 42 (Main 4.2) or 50 (Main 5.0).
    int level = 42;
    // Encoder threads; 0 lets x264 choose.
    int threads = 0;
};

class H264CompressionSession {
public:
    // status 0 with the encoded frame, or a non-zero status and no buffer.
    using OutputCallback = std::function<void(int status, const media::SampleBufferPtr& buffer)>;

    // Null with an FFmpeg status (a negative AVERROR) in *status when the
    // encoder cannot be opened with these settings.
    static std::unique_ptr<H264CompressionSession> create(const H264SessionSettings& settings, OutputCallback callback,
                                                          int* status);

    // Waits for the frames already submitted, then closes the encoder. Must
    // not run on the session's own thread (from inside the callback).
    ~H264CompressionSession();
    H264CompressionSession(const H264CompressionSession&) = delete;
    H264CompressionSession& operator=(const H264CompressionSession&) = delete;

    // Frames waiting for the encoder beyond which encodeFrame blocks.
    static constexpr size_t kMaxQueuedFrames = 3;

    // Submits one picture at a presentation time; `forceKeyFrame` makes it an
    // IDR frame. Returns 0, or a non-zero status when the picture cannot be
    // taken (the session is complete, the time is invalid). Blocks while
    // kMaxQueuedFrames frames already wait for the encoder.
    int encodeFrame(media::PixelBufferPtr pixels, media::MediaTime presentationTime, bool forceKeyFrame);

    // Encodes every frame submitted so far, drains the encoder and delivers
    // all outputs before returning. The session takes no frames afterwards.
    int completeFrames();

    // Ends the session at once: frames not yet encoded are dropped.
    void invalidate();

    // H.264 with the session's parameter sets (from the encoder's extradata).
    const media::FormatDescriptionPtr& formatDescription() const;
    const H264SessionSettings& settings() const;
    // The average bitrate the encoder was opened with.
    int64_t averageBitRate() const;
    // Always false: the session encodes in software.
    bool usingHardwareAcceleratedVideoEncoder() const { return false; }
    // What the session takes as input, for the set-up log.
    std::string pixelBufferAttributes() const;

    // The libx264 settings of a session, as `ffmpeg` command-line arguments
    // (after "-c:v libx264"), so that a comparison run encodes alike.
    static std::vector<std::string> ffmpegArguments(const H264SessionSettings& settings);
    // The scaler's algorithm as `ffmpeg`'s -sws_flags value.
    static const char* scaleFlagsName();

private:
    H264CompressionSession();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brv::codec
