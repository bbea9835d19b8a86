#pragma once

// Encodes a stream's captured PCM (16-bit interleaved) to AAC-LC on the
// encoder's own queue. Every buffer appended is posted there; each task
// encodes what has come in in whole blocks of 1024 frames and keeps the rest
// for the next one. Every AAC packet goes to the delegate, on that queue.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "base/Error.h"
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

    // Stops when running, then lets the queue finish.
    ~BRVRAACEncoder();
    BRVRAACEncoder(const BRVRAACEncoder&) = delete;
    BRVRAACEncoder& operator=(const BRVRAACEncoder&) = delete;

    // Starts a stream; -21603 when one is running. Any thread.
    bool startWithError(brv::Error* error);
    // Queues one PCM buffer in the source format; -21602 when not running.
    // Buffers are encoded in the order their calls were made. Any thread.
    bool encodeSampleBuffer(const brv::media::SampleBufferPtr& buffer, brv::Error* error);
    // Ends the stream and waits for it. The PCM queued so far is encoded (the
    // last block may be short) and the encoder drained first, so the last
    // packets reach the delegate before this returns. A buffer whose call
    // overlaps this one is encoded or dropped, never put into a later stream.
    // No effect when not running. Never call it from the delegate.
    void stop();

    // True from a start until a stop or until an input the encoder cannot
    // take ends the stream by itself.
    bool running() const;
    uint32_t bitrate() const { return bitrate_; }
    const BRVRAudioStreamDescription& sourceDescription() const { return sourceDescription_; }
    const BRVRAudioStreamDescription& targetDescription() const { return targetDescription_; }
    // The AAC output format (with the decoder configuration of the encoder).
    const brv::media::FormatDescriptionPtr& targetFormat() const { return targetFormat_; }

    // Non-owning; the owner (the hub) clears it after stop. Setting waits for
    // the work queued before it, so a delegate cleared here is not called
    // afterwards; from inside a delivery it takes effect at once.
    BRVRAACEncoderDelegate* delegate() const;
    void setDelegate(BRVRAACEncoderDelegate* delegate);

private:
    BRVRAACEncoder() = default;
    bool initialize(uint32_t bitrate, const BRVRAudioStreamDescription* sourceDescription, brv::Error* error);

    // The times of one block of input, for the packet that encodes it.
    struct RequestTiming {
        brv::media::MediaTime presentation;
        brv::media::MediaTime duration;
    };

    // The encode queue's tasks; `stream` is the run they were posted for.
    void beginStream(uint64_t stream);
    void appendBuffer(uint64_t stream, const brv::media::SampleBufferPtr& buffer);
    // Flushes the running stream and ends the run.
    void endRun();
    void finishStream(uint64_t stream);
    // Ends a run that met an error: what is queued is dropped.
    void abandonStream(uint64_t stream);

    bool acceptBuffer(const brv::media::SampleBufferPtr& buffer);
    bool encodeWholeBlocks();
    // Sends the first `frames` queued frames as one block, then hands out
    // the packets the encoder has ready.
    bool encodeBlock(uint32_t frames);
    void takeBlock(uint32_t frames);
    // Hands out packets until the encoder wants input or, once the input has
    // ended, until it is drained. False after a logged error.
    bool drainPackets(bool inputEnded);
    RequestTiming nextStamp();
    bool deliverPacket();
    void dropQueuedInput();

    uint32_t bitrate_ = 0;
    BRVRAudioStreamDescription sourceDescription_;
    BRVRAudioStreamDescription targetDescription_;
    brv::media::FormatDescriptionPtr targetFormat_;
    std::unique_ptr<brv::dispatch::SerialQueue> encodeQueue_;

    // Counts starts and ends of runs: odd while a stream runs, and then the
    // stream's own number. A start moves it on from any thread; an end only
    // on the encode queue, after the flush. A task posted for a stream that
    // has ended since does nothing.
    std::atomic<uint64_t> runs_{0};

    // The encode queue's own state.
    std::unique_ptr<brv::codec::AACEncoderSession> audioConverter_;
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet_{nullptr, nullptr};
    uint64_t openStream_ = 0;  // 0: none
    bool converterUsed_ = false;
    std::deque<brv::media::SampleBufferPtr> queuedInput_;
    size_t queuedBytes_ = 0;
    size_t frontOffsetB_ = 0;  // taken from the front buffer already
    std::vector<uint8_t> inputData_;
    RequestTiming request_;
    std::deque<RequestTiming> unmatchedRequests_;
    std::optional<RequestTiming> lastStamped_;
    BRVRAACEncoderDelegate* delegate_ = nullptr;
};
