#pragma once

// Writes the local view file: a playable MP4 copy of one stream, AAC made
// from the captured PCM and the level-0 H.264 passed through. Buffers reach
// the file through two delivery queues; the caller's thread never waits on
// the file, and what cannot be taken is counted and logged as lost.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/Error.h"
#include "media/SampleBuffer.h"

namespace brv::codec {
class MovieWriter;
}
namespace brv::dispatch {
class SerialQueue;
}

class BRVRLocalViewWriter {
public:
    // Why a buffer was lost.
    enum FailureReason : int32_t {
        FailureReasonBufferOverflow = 1,  // maxPendings buffers already in flight
        FailureReasonAppendFailed = 2,    // the input refused the buffer
        FailureReasonNotReady = 3,        // the input took no more data
    };

    // Set up but not writing. A file already at the path is deleted first.
    // Either format may be null (no input for that medium); the audio format
    // is the captured PCM's, the video format the level-0 H.264 output's.
    static std::shared_ptr<BRVRLocalViewWriter> create(const std::string& filePath,
                                                       brv::media::FormatDescriptionPtr audioFormat,
                                                       int32_t audioBitrate,
                                                       brv::media::FormatDescriptionPtr videoFormat, brv::Error* error);

    ~BRVRLocalViewWriter();
    BRVRLocalViewWriter(const BRVRLocalViewWriter&) = delete;
    BRVRLocalViewWriter& operator=(const BRVRLocalViewWriter&) = delete;

    // Starts the file's timeline at `sourceTime` (the stream's first time).
    bool startAtSourceTime(brv::media::MediaTime sourceTime, brv::Error* error);

    // Post one buffer for appending; always true, losses are only counted.
    bool processPCMBuffer(const brv::media::SampleBufferPtr& buffer, brv::Error* error);
    bool processAVCCBuffer(const brv::media::SampleBufferPtr& buffer, brv::Error* error);

    void audioFailureWithReason(int32_t reason);
    void videoFailureWithReason(int32_t reason);

    // Lets the buffers already posted reach the file, then finishes it and
    // waits. -21001 when the file did not complete.
    bool stopWithError(brv::Error* error);

    int32_t audioPendings() const { return audioPendings_.load(); }
    int32_t videoPendings() const { return videoPendings_.load(); }
    int32_t audioFailures() const { return audioFailures_.load(); }
    int32_t videoFailures() const { return videoFailures_.load(); }
    int32_t maxPendings() const { return maxPendings_; }
    bool hasAudioInput() const { return hasAudioInput_; }
    bool hasVideoInput() const { return hasVideoInput_; }
    // The delivery queues (null for a medium without input); tests hold one
    // up to stall the writer.
    brv::dispatch::SerialQueue* audioDeliveryQueue() const { return audioDeliveryQueue_.get(); }
    brv::dispatch::SerialQueue* videoDeliveryQueue() const { return videoDeliveryQueue_.get(); }

private:
    BRVRLocalViewWriter() = default;
    bool initialize(const std::string& filePath, brv::media::FormatDescriptionPtr audioFormat, int32_t audioBitrate,
                    brv::media::FormatDescriptionPtr videoFormat, brv::Error* error);
    void process(bool audio, const brv::media::SampleBufferPtr& buffer);
    void failureWithReason(bool audio, int32_t reason);

    std::atomic<int32_t> audioPendings_{0};
    std::atomic<int32_t> videoPendings_{0};
    std::atomic<int32_t> audioFailures_{0};
    std::atomic<int32_t> videoFailures_{0};
    int32_t maxPendings_ = 0;
    std::shared_ptr<brv::codec::MovieWriter> writer_;
    bool hasAudioInput_ = false;
    bool hasVideoInput_ = false;
    std::unique_ptr<brv::dispatch::SerialQueue> audioDeliveryQueue_;
    std::unique_ptr<brv::dispatch::SerialQueue> videoDeliveryQueue_;
};
