#pragma once

// Encodes a stream's captured PCM (16-bit interleaved) to AAC-LC. A pull loop
// on the encoder's own queue asks for 1024 frames at a time, waits until
// enough PCM is queued, and hands every AAC packet to the delegate.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/Error.h"
#include "dispatch/CallSlot.h"
#include "media/SampleBuffer.h"
#include "recorder/Recording/BRVRAACEncoderDelegate.h"
#include "recorder/Recording/BRVRAudioStreamDescription.h"

struct AVPacket;

namespace brv::codec {
class AACEncoderSession;
}
namespace brv::dispatch {
class SerialQueue;
}

class BRVRAACEncoder {
public:
    // An encoder, not yet running, or null with the error. The bitrate must lie
    // in 64000...256000; the source must be 16-bit interleaved integer PCM.
    static std::shared_ptr<BRVRAACEncoder> create(uint32_t bitrate, const BRVRAudioStreamDescription* sourceDescription,
                                                  brv::Error* error);

    // Stops the loop when running, then drops what is still queued.
    ~BRVRAACEncoder();
    BRVRAACEncoder(const BRVRAACEncoder&) = delete;
    BRVRAACEncoder& operator=(const BRVRAACEncoder&) = delete;

    // Starts the encode loop; -21603 when it is already running.
    bool startWithError(brv::Error* error);
    // Queues one PCM buffer in the source format; -21602 when not running.
    bool encodeSampleBuffer(const brv::media::SampleBufferPtr& buffer, brv::Error* error);
    // Ends the loop and waits for it. The PCM queued so far is encoded and the
    // encoder drained first, so the last packets reach the delegate before
    // this returns. No effect when not running. Never call it from the delegate.
    void stop();

    void clearSourceBufferQueue();

    // Answers one input request of the loop: gathers `numberDataPackets`
    // frames of PCM into inputData(), blocking until they are queued. Returns
    // 0 with the frames gathered in *gatheredFrames (fewer only when a stop
    // ends the input; 0 means the input has ended), or -1 after a logged error.
    int fetchInputData(uint32_t numberDataPackets, uint32_t* gatheredFrames);

    bool running() const;
    bool stopRequested() const;
    uint32_t bitrate() const { return bitrate_; }
    uint32_t currentPcmBufferSizeB() const { return currentPcmBufferSizeB_; }
    uint32_t currentPcmBufferOffsetB() const { return currentPcmBufferOffsetB_; }
    const BRVRAudioStreamDescription& sourceDescription() const { return sourceDescription_; }
    const BRVRAudioStreamDescription& targetDescription() const { return targetDescription_; }
    // The AAC output format (with the decoder configuration of the encoder).
    const brv::media::FormatDescriptionPtr& targetFormat() const { return targetFormat_; }
    const std::vector<uint8_t>& inputData() const { return inputData_; }
    brv::media::MediaTime inputPresentationTime() const { return inputPresentationTime_; }
    brv::media::MediaTime inputDuration() const { return inputDuration_; }
    size_t queuedBufferCount() const;

    // Non-owning; the owner (the hub) clears it after stop. Setting waits for
    // a delivery in progress (do not set it from inside a delivery).
    BRVRAACEncoderDelegate* delegate() const;
    void setDelegate(BRVRAACEncoderDelegate* delegate);

private:
    BRVRAACEncoder() = default;
    bool initialize(uint32_t bitrate, const BRVRAudioStreamDescription* sourceDescription, brv::Error* error);
    // The times of one input request, for the packet that encodes it.
    struct RequestTiming {
        brv::media::MediaTime presentation;
        brv::media::MediaTime duration;
    };
    void encodeLoop();
    // Makes the loop's stream fresh; the encoder's status.
    int beginStream();
    // Takes packets out and feeds input as the encoder asks, until it is
    // drained or a step fails (logged).
    void runEncoder(AVPacket* packet);
    bool feedEncoder();
    RequestTiming nextStamp();
    bool deliverPacket(AVPacket* packet);
    void deliver(const brv::media::SampleBufferPtr& buffer);

    uint32_t bitrate_ = 0;
    uint32_t currentPcmBufferSizeB_ = 0;
    uint32_t currentPcmBufferOffsetB_ = 0;
    BRVRAudioStreamDescription sourceDescription_;
    BRVRAudioStreamDescription targetDescription_;
    brv::media::FormatDescriptionPtr targetFormat_;
    std::unique_ptr<brv::codec::AACEncoderSession> audioConverter_;
    std::unique_ptr<brv::dispatch::SerialQueue> encodeQueue_;

    // The buffers come in on the audio encoding queue and wait here for the
    // encode loop on its own queue; stop() comes from the completing thread.
    mutable std::mutex lock_;  // the condition's lock
    std::condition_variable condition_;
    bool running_ = false;
    bool stopRequested_ = false;
    std::deque<brv::media::SampleBufferPtr> sourceBufferQueue_;

    // The encode queue's own state.
    std::vector<uint8_t> inputData_;
    brv::media::SampleBufferPtr currentSourceBuffer_;
    const uint8_t* currentPcmBuffer_ = nullptr;
    brv::media::MediaTime inputPresentationTime_;
    brv::media::MediaTime inputDuration_;
    bool inputEnded_ = false;
    bool converterUsed_ = false;
    std::deque<RequestTiming> unmatchedRequests_;
    std::optional<RequestTiming> lastStamped_;

    // Called on the encode queue, set from the hub's thread.
    brv::dispatch::CallSlot<BRVRAACEncoderDelegate*> delegate_;
};
