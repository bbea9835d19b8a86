#pragma once

// Encodes the frames of one bitrate level of a video stream to H.264 and hands
// each encoded frame to its delegate as Annex B (parameter sets in front of
// every forced key frame, an access unit delimiter behind every frame) and as
// the session's own length-prefixed output.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/Error.h"
#include "dispatch/CallSlot.h"
#include "media/SampleBuffer.h"
#include "recorder/Recording/BRVRH264EncoderDelegate.h"

namespace brv::codec {
class H264CompressionSession;
}

class BRVRH264Encoder {
public:
    // A ready encoder (session prepared), or null with the error. The key
    // frame interval comes from the engine setting H264GOPIntervalSeconds.
    static std::shared_ptr<BRVRH264Encoder> create(int32_t bitrate, int32_t targetWidth, int32_t targetHeight,
                                                   double sourceFramerate, int32_t cookie, brv::Error* error);

    // Stops the session (waiting for the frames inside it) when still running.
    ~BRVRH264Encoder();
    BRVRH264Encoder(const BRVRH264Encoder&) = delete;
    BRVRH264Encoder& operator=(const BRVRH264Encoder&) = delete;

    // Submits one captured frame (a buffer with a pixel buffer). Results
    // arrive later on the delegate. Called from one thread at a time.
    bool encodeSampleBuffer(const brv::media::SampleBufferPtr& buffer, brv::Error* error);

    // Ends the session. The frames already submitted are encoded and
    // delivered before it returns. Safe to call more than once; never call
    // it from inside a delivery (it waits for the deliveries to finish).
    void stop();

    // One output of the compression session: status 0 with the encoded frame,
    // or a non-zero status. Runs on the session's thread.
    void encoderCallbackWithStatus(int status, const brv::media::SampleBufferPtr& sampleBuffer);

    // Converts one length-prefixed output frame to Annex B; with `keyframe`
    // the parameter sets go in front. Independent of the session.
    bool convertSampleBuffer(const brv::media::SampleBufferPtr& buffer, bool keyframe,
                             brv::media::SampleBufferPtr* outBuffer, brv::Error* error) const;

    // Logs the encoder's set-up.
    void displayProperties() const;
    // Developer hooks, called during initialization; they do nothing.
    void devDisplayVideoEncoders() const {}
    void devDisplaySupportedProerties() const {}

    int32_t bitrate() const { return bitrate_; }
    int32_t targetWidth() const { return targetWidth_; }
    int32_t targetHeight() const { return targetHeight_; }
    double sourceFramerate() const { return sourceFramerate_; }
    int32_t sourceFramerate1000() const { return sourceFramerate1000_; }
    int32_t cookie() const { return cookie_; }
    void setCookie(int32_t cookie) { cookie_ = cookie; }
    brv::media::MediaTime previousKeyFrameTime() const { return previousKeyFrameTime_; }
    void setPreviousKeyFrameTime(brv::media::MediaTime t) { previousKeyFrameTime_ = t; }
    // Presentation times of forced key frames whose output has not come back.
    std::set<brv::media::MediaTime> keyFrameTimes() const;
    bool hasSession() const;

    // Non-owning. Setting waits for a delivery in progress, so a delegate
    // cleared here is not called afterwards (do not set it from inside a
    // delivery).
    BRVRH264EncoderDelegate* delegate() const;
    void setDelegate(BRVRH264EncoderDelegate* delegate);

    // The process-wide key frame interval (timescale 1), written by every
    // initialization from the engine settings.
    static brv::media::MediaTime h264GOPInterval();

    // The H.264 level of this build: 42 (Main 4.2) on x86_64, 50 (Main 5.0) on arm64.
    static int h264Level();

private:
    BRVRH264Encoder() = default;
    bool initialize(int32_t bitrate, int32_t targetWidth, int32_t targetHeight, double sourceFramerate, int32_t cookie,
                    brv::Error* error);

    int32_t bitrate_ = 0;
    int32_t targetWidth_ = 0;
    int32_t targetHeight_ = 0;
    double sourceFramerate_ = 0;
    int32_t sourceFramerate1000_ = 0;
    int32_t cookie_ = 0;
    std::unique_ptr<brv::codec::H264CompressionSession> session_;  // under sessionLock_
    brv::media::MediaTime previousKeyFrameTime_;
    std::set<brv::media::MediaTime> keyFrameTimes_;  // under keyFrameTimesLock_
    // Called on the session's thread, set from the hub's.
    brv::dispatch::CallSlot<BRVRH264EncoderDelegate*> delegate_;

    // The session is fed on the video encoding queue and stopped from the
    // thread that completes the stream; the forced key frames are noted on the
    // encoding queue and matched on the session's thread.
    mutable std::mutex sessionLock_;
    mutable std::mutex keyFrameTimesLock_;
};
