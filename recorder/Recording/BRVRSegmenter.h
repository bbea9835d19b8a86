#pragma once

// Cuts one ladder level of a live broadcast into segments: takes the level's
// encoded video and the stream's encoded audio, keeps their bytes in two
// FIFOs, decides where each segment ends (near the target duration, at a key
// frame when there is video) and hands each finished segment to its delegate
// as one raw sample block:
//
//   block header, 8 bytes: has video (0/1), channel count, sampling frequency
//                          index, 5 zero bytes
//   every video sample of the segment, then every audio sample, each as
//     length and flags (uint32: bits 0-29 payload length, bit 30 key frame,
//                        bit 31 audio), start (int64 HNS), duration (int64
//                        HNS), then the payload
//
// all little-endian, no padding.
//
// The broadcast never holds up the recording: a sample that does not fit in
// its FIFO is dropped from the broadcast (the files get it all the same), and
// a level whose audio stops arriving (a dead microphone) is cut on video alone
// once the audio lags a whole target behind the cut.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "base/Clock.h"
#include "base/Error.h"
#include "media/SampleBuffer.h"
#include "recorder/Recording/BRVRSegmenterDelegate.h"
#include "recorder/Recording/BRVRSegmenterSampleBuffer.h"

class BRVRSegmenter {
public:
    static constexpr int32_t kSampleHeaderSize = 20;
    static constexpr int32_t kBlockHeaderSize = 8;
    static constexpr int32_t BRVRMultiplierVideoBufferSize = 8;
    static constexpr int32_t BRVRMultiplierAudioBufferSize = 8;
    // The smallest bitrates a FIFO is sized for.
    static constexpr int64_t kMinVideoBitrateForBuffer = 786'432;
    static constexpr int64_t kMinAudioBitrateForBuffer = 96'000;
    // A key frame may end a segment from this long before its target on.
    static constexpr int64_t kCutAllowanceHNS = 2'000'000;
    // The last segment ends this long after the newest sample's start.
    static constexpr int64_t kEndOfStreamTailHNS = 100'000;

    // `segmentDurationTarget` is T in HNS; any value is taken. `clock` times
    // the waits of the sample FIFOs and outlives the segmenter.
    static std::unique_ptr<BRVRSegmenter> create(int64_t segmentDurationTarget, brv::Clock& clock, brv::Error* error);

    bool setVideoParams(int32_t bitrate, int32_t width, int32_t height, brv::Error* error);
    bool setAudioParams(int32_t bitrate, int32_t numberOfChannels, int32_t samplingRate, brv::Error* error);
    void setDelegate(std::weak_ptr<BRVRSegmenterDelegate> delegate);
    bool startWithError(brv::Error* error);

    bool processVideoSample(const brv::media::SampleBufferPtr& sample, int64_t start, int64_t duration, bool keyframe,
                            brv::Error* error);
    bool processAudioSample(const brv::media::SampleBufferPtr& sample, int64_t start, int64_t duration,
                            brv::Error* error);
    // Delivers what remains as the last segment; later samples are ignored.
    bool flushOnEndStreamWithError(brv::Error* error);

    int32_t hlsStreamId() const { return hlsStreamId_; }
    int32_t videoBufferCapacity() const { return videoBuffer_ ? videoBuffer_->capacity() : 0; }
    int32_t audioBufferCapacity() const { return audioBuffer_ ? audioBuffer_->capacity() : 0; }
    // Samples left out of the broadcast because their FIFO was full.
    int64_t droppedSamples() const { return droppedSamples_.load(); }

    // The MPEG-4 sampling frequency index of a rate, -1 for a rate not taken.
    static int32_t samplingRateIndexForRate(int32_t samplingRate);

private:
    struct SampleInfo {
        bool m_fSync;
        int32_t m_iBufferSize;
        int64_t m_rtStart;
    };

    BRVRSegmenter(int64_t target, brv::Clock& clock);
    bool queueSample(BRVRSegmenterSampleBuffer& buffer, const brv::media::SampleBufferPtr& sample, uint32_t flags,
                     int64_t start, int64_t duration, bool* queued, int32_t* bufferSize, brv::Error* error);
    void advanceSegmentWithFirstSampleTime(int64_t t);
    // Under processLock_: true when the sample decides the cut.
    bool checkVideoSegmentBoundary(int64_t start, bool keyframe);
    bool takeVideoSampleLocked(bool keyframe, int32_t size, int64_t start, brv::Error* error);
    bool takeAudioSampleLocked(int32_t size, int64_t start, brv::Error* error);
    bool emitSegmentsWithError(brv::Error* error);
    // Under processLock_: cuts the segment and puts it in the outbox.
    bool emitSegment(int64_t cut, bool endOfStream, brv::Error* error);
    // Hands the outbox to the delegate in the order of the cuts, without the
    // lock: the delegate waits for the uploader's queue. The thread already
    // delivering takes what others add meanwhile.
    void deliverOutbox(std::unique_lock<std::mutex>& lock);
    // Under processLock_: audio is expected but lags a whole target behind
    // the decided cut, so the cut does not wait for it.
    bool audioAbsentLocked() const;

    brv::Clock& clock_;
    std::atomic<bool> videoExists_{false};
    std::atomic<bool> audioExists_{false};
    std::atomic<bool> reachedEndStream_{false};
    int32_t hlsStreamId_ = 0;
    int32_t videoBitrate_ = 0;
    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t audioBitrate_ = 0;
    int32_t numberOfChannels_ = 0;
    int32_t samplingRateIndex_ = 0;
    std::weak_ptr<BRVRSegmenterDelegate> delegate_;  // under processLock_
    const int64_t rtSegmentDurationTarget_;
    const int64_t rtSegmentDurationLimit_;
    int64_t rtCurrentSegment_ = 0;
    int64_t rtNextSegmentAllowed_ = 0;
    int64_t rtNextSegmentLimit_ = 0;
    int64_t rtNextSegment_ = -1;
    int64_t rtLastVideoStart_ = -1;
    int64_t rtLastAudioStart_ = -1;
    std::unique_ptr<BRVRSegmenterSampleBuffer> videoBuffer_;
    std::deque<SampleInfo> videoSampleList_;
    std::unique_ptr<BRVRSegmenterSampleBuffer> audioBuffer_;
    std::deque<SampleInfo> audioSampleList_;
    std::atomic<int64_t> droppedSamples_{0};

    struct Segment {
        int32_t hlsStreamId;
        int64_t start;
        int64_t duration;
        std::string block;
    };
    std::deque<Segment> outbox_;  // under processLock_
    bool delivering_ = false;     // under processLock_
    std::condition_variable delivered_;
    // Video and audio samples come from their encoders' threads.
    std::mutex processLock_;
};
