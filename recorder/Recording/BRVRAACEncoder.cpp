#include "recorder/Recording/BRVRAACEncoder.h"

#include <algorithm>
#include <string>

#include "Groundwork/BRVLog.h"
#include "base/Bundle.h"
#include "codec/AACEncoderSession.h"
#include "dispatch/Dispatch.h"
#include "recorder/Recording/BRVErrors.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/error.h>
}

using namespace groundwork;

using brv::media::MediaTime;
using brv::media::SampleBuffer;
using brv::media::SampleBufferPtr;

namespace {

constexpr uint32_t kAACFramesPerPacket = 1024;
constexpr uint32_t kAACObjectTypeLC = 2;

brv::Error logged(brv::Error error, const char* function, int line) {
    BRVLogErrorObject(error, __FILE__, line, function);
    return error;
}

}  // namespace

#define AAC_FAIL(...) logged(BRVErrors::errorWithCode(__VA_ARGS__), __func__, __LINE__)

std::shared_ptr<BRVRAACEncoder> BRVRAACEncoder::create(uint32_t bitrate,
                                                       const BRVRAudioStreamDescription* sourceDescription,
                                                       brv::Error* error) {
    std::shared_ptr<BRVRAACEncoder> encoder(new BRVRAACEncoder);
    if (!encoder->initialize(bitrate, sourceDescription, error)) return nullptr;
    return encoder;
}

bool BRVRAACEncoder::initialize(uint32_t bitrate, const BRVRAudioStreamDescription* d, brv::Error* error) {
    auto fail = [error](brv::Error e) {
        brv::assignError(error, std::move(e));
        return false;
    };
    if (!(bitrate >= 64000 && bitrate <= 256000))
        return fail(AAC_FAIL(BRVRErrorInvalidArgument, "bitrate >= 64000 && bitrate <= 256000"));
    if (!d) return fail(AAC_FAIL(BRVRErrorInvalidArgument, "pSourceDescription != NULL"));
    if (d->mFormatID != BRVRAudioFormatLinearPCM)
        return fail(AAC_FAIL(BRVRErrorInvalidArgument, "pSourceDescription->mFormatID == kAudioFormatLinearPCM"));
    if ((d->mFormatFlags & BRVRAudioFormatFlagIsNonInterleaved) != 0)
        return fail(AAC_FAIL(BRVRErrorInvalidArgument,
                             "(pSourceDescription->mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0"));
    if ((d->mFormatFlags & BRVRAudioFormatFlagIsFloat) != 0)
        return fail(
            AAC_FAIL(BRVRErrorInvalidArgument, "(pSourceDescription->mFormatFlags & kAudioFormatFlagIsFloat) == 0"));
    if (d->mBytesPerFrame != 2 * d->mChannelsPerFrame)
        return fail(AAC_FAIL(BRVRErrorInvalidArgument,
                             "pSourceDescription->mBytesPerFrame == 2 * pSourceDescription->mChannelsPerFrame"));

    bitrate_ = bitrate;
    sourceDescription_ = *d;
    targetDescription_ = BRVRAudioStreamDescription{};
    targetDescription_.mSampleRate = d->mSampleRate;
    targetDescription_.mFormatID = BRVRAudioFormatMPEG4AAC;
    targetDescription_.mFormatFlags = kAACObjectTypeLC;
    targetDescription_.mBytesPerPacket = 0;
    targetDescription_.mFramesPerPacket = kAACFramesPerPacket;
    targetDescription_.mBytesPerFrame = 0;
    targetDescription_.mChannelsPerFrame = d->mChannelsPerFrame;
    targetDescription_.mBitsPerChannel = 0;

    int status = 0;
    audioConverter_ = brv::codec::AACEncoderSession::create(static_cast<int>(d->mSampleRate),
                                                            static_cast<int>(d->mChannelsPerFrame), bitrate, &status);
    if (!audioConverter_) {
        if (status == AVERROR_ENCODER_NOT_FOUND) return fail(AAC_FAIL(BRVRErrorNoAACEncoder));
        return fail(
            AAC_FAIL(BRVRErrorStatus, status, "AACEncoderSession::create(sampleRate, channels, bitrate, &status)"));
    }
    targetFormat_ = audioConverter_->formatDescription();
    if (!targetFormat_) return fail(AAC_FAIL(BRVRErrorValueIsNil, "_targetFormat"));

    packet_ = {av_packet_alloc(), [](AVPacket* packet) { av_packet_free(&packet); }};
    if (!packet_) return fail(AAC_FAIL(BRVRErrorStatus, AVERROR(ENOMEM), "av_packet_alloc()"));

    encodeQueue_ =
        std::make_unique<brv::dispatch::SerialQueue>(std::string(brv::vendorPrefix()) + ".BRVRAACEncoder.encodeQueue");
    return true;
}

BRVRAACEncoder::~BRVRAACEncoder() {
    stop();
    encodeQueue_.reset();  // runs what was posted late; it finds its stream ended
}

bool BRVRAACEncoder::startWithError(brv::Error* error) {
    uint64_t runs = runs_.load();
    do {
        if (runs % 2 == 1) {
            brv::assignError(error, AAC_FAIL(BRVRErrorAACEncoderAlreadyStarted));
            return false;
        }
    } while (!runs_.compare_exchange_weak(runs, runs + 1));
    const uint64_t stream = runs + 1;
    encodeQueue_->async([this, stream] { beginStream(stream); });
    return true;
}

bool BRVRAACEncoder::encodeSampleBuffer(const SampleBufferPtr& buffer, brv::Error* error) {
    if (!buffer) {
        brv::assignError(error, AAC_FAIL(BRVRErrorInvalidArgument, "buffer != NULL"));
        return false;
    }
    const uint64_t stream = runs_.load();
    if (stream % 2 == 0) {
        brv::assignError(error, AAC_FAIL(BRVRErrorAACEncoderNotRunning));
        return false;
    }
    encodeQueue_->async([this, stream, buffer] { appendBuffer(stream, buffer); });
    return true;
}

void BRVRAACEncoder::stop() {
    if (!running()) return;
    // The run ends on the queue, behind the appends made before: a second stop
    // that overlaps this one waits for the same flush.
    encodeQueue_->sync([this] { endRun(); });
}

bool BRVRAACEncoder::running() const { return runs_.load() % 2 == 1; }

BRVRAACEncoderDelegate* BRVRAACEncoder::delegate() const {
    BRVRAACEncoderDelegate* delegate = nullptr;
    encodeQueue_->sync([this, &delegate] { delegate = delegate_; });
    return delegate;
}

void BRVRAACEncoder::setDelegate(BRVRAACEncoderDelegate* delegate) {
    encodeQueue_->sync([this, delegate] { delegate_ = delegate; });
}

void BRVRAACEncoder::beginStream(uint64_t stream) {
    BRV_CHECK_OWNER(*encodeQueue_);
    if (runs_.load() != stream) return;  // a stop on another thread came in first
    // A stream after an earlier one starts from a fresh encoder.
    const int r = converterUsed_ ? audioConverter_->reset() : 0;
    converterUsed_ = true;
    dropQueuedInput();
    unmatchedRequests_.clear();
    lastStamped_.reset();
    if (r < 0) {
        AAC_FAIL(BRVRErrorStatus, r, "AACEncoderSession::reset()");
        abandonStream(stream);
        return;
    }
    openStream_ = stream;
}

void BRVRAACEncoder::appendBuffer(uint64_t stream, const SampleBufferPtr& buffer) {
    BRV_CHECK_OWNER(*encodeQueue_);
    // An append that overlapped the stop of its stream arrives after the end.
    if (openStream_ != stream) return;
    if (!acceptBuffer(buffer) || !encodeWholeBlocks()) abandonStream(stream);
}

void BRVRAACEncoder::endRun() {
    BRV_CHECK_OWNER(*encodeQueue_);
    const uint64_t stream = runs_.load();
    if (stream % 2 == 0) return;  // ended already
    finishStream(stream);
    // While a run is on, only this queue moves the count on.
    runs_.store(stream + 1);
}

void BRVRAACEncoder::finishStream(uint64_t stream) {
    BRV_CHECK_OWNER(*encodeQueue_);
    if (openStream_ != stream) return;  // the stop came in before its start
    // What does not fill a block goes out as a short last one.
    const auto lastFrames =
        static_cast<uint32_t>(queuedBytes_ / sourceDescription_.mBytesPerFrame) % kAACFramesPerPacket;
    if (encodeWholeBlocks() && (lastFrames == 0 || encodeBlock(lastFrames))) {
        // Input ended: what the encoder still holds comes out next.
        const int r = audioConverter_->sendEnd();
        if (r < 0) {
            AAC_FAIL(BRVRErrorStatus, r, "AudioConverterFillComplexBuffer(...)");
        } else {
            drainPackets(true);
        }
    }
    openStream_ = 0;
    dropQueuedInput();
}

void BRVRAACEncoder::abandonStream(uint64_t stream) {
    openStream_ = 0;
    dropQueuedInput();
    runs_.store(stream + 1);
}

void BRVRAACEncoder::dropQueuedInput() {
    queuedInput_.clear();
    queuedBytes_ = 0;
    frontOffsetB_ = 0;
}

bool BRVRAACEncoder::acceptBuffer(const SampleBufferPtr& buffer) {
    if (!buffer->hasData()) {
        AAC_FAIL(BRVRErrorValueIsNull, "block = CMSampleBufferGetDataBuffer(self.currentSourceBuffer)");
        return false;
    }
    const size_t size = buffer->size();
    if (size % sourceDescription_.mBytesPerFrame != 0 || size > UINT32_MAX) {
        AAC_FAIL(BRVRErrorUnexpectedCondition, "pcmBufferSizeB % self.sourceDescription.mBytesPerFrame == 0");
        return false;
    }
    if (size == 0) return true;  // nothing to encode, and no time for a block
    queuedInput_.push_back(buffer);
    queuedBytes_ += size;
    return true;
}

bool BRVRAACEncoder::encodeWholeBlocks() {
    const size_t blockBytes = size_t(kAACFramesPerPacket) * sourceDescription_.mBytesPerFrame;
    while (queuedBytes_ >= blockBytes) {
        if (!encodeBlock(kAACFramesPerPacket)) return false;
    }
    return true;
}

bool BRVRAACEncoder::encodeBlock(uint32_t frames) {
    takeBlock(frames);
    const int r = audioConverter_->sendFrame(inputData_.data(), static_cast<int>(frames));
    if (r < 0) {
        AAC_FAIL(BRVRErrorStatus, r, "AudioConverterFillComplexBuffer(...)");
        return false;
    }
    unmatchedRequests_.push_back(request_);
    return drainPackets(false);
}

void BRVRAACEncoder::takeBlock(uint32_t frames) {
    const uint32_t bytesPerFrame = sourceDescription_.mBytesPerFrame;
    const auto timescale = static_cast<int32_t>(sourceDescription_.mSampleRate);
    // A block is stamped with the time of its first frame and lasts a whole
    // packet, also when it is the short last one.
    request_.presentation = queuedInput_.front()->presentationTime();
    if (frontOffsetB_ > 0)
        request_.presentation =
            request_.presentation + MediaTime::make(int64_t(frontOffsetB_ / bytesPerFrame), timescale);
    request_.duration = MediaTime::make(kAACFramesPerPacket, timescale);

    inputData_.clear();
    size_t needed = size_t(frames) * bytesPerFrame;
    while (needed > 0) {
        const SampleBufferPtr& buffer = queuedInput_.front();
        const size_t take = std::min(needed, buffer->size() - frontOffsetB_);
        const uint8_t* from = buffer->data() + frontOffsetB_;
        inputData_.insert(inputData_.end(), from, from + take);
        needed -= take;
        queuedBytes_ -= take;
        frontOffsetB_ += take;
        if (frontOffsetB_ == buffer->size()) {
            queuedInput_.pop_front();
            frontOffsetB_ = 0;
        }
    }
}

bool BRVRAACEncoder::drainPackets(bool inputEnded) {
    // Expected upper bound of one packet: four times the average packet size.
    const auto limit =
        static_cast<unsigned long>((double(targetDescription_.mFramesPerPacket) / sourceDescription_.mSampleRate) *
                                   (double(bitrate_) / 8.0) * 4.0);
    for (;;) {
        const int r = audioConverter_->receivePacket(packet_.get());
        if (r == AVERROR(EAGAIN)) {
            if (!inputEnded) return true;
            AAC_FAIL(BRVRErrorUnexpectedCondition, "inputEnded == NO");
            return false;
        }
        if (r == AVERROR_EOF) return true;  // no bytes produced: drained
        if (r < 0) {
            AAC_FAIL(BRVRErrorStatus, r, "AudioConverterFillComplexBuffer(...)");
            return false;
        }
        if (static_cast<unsigned long>(packet_->size) >= limit) {
            BRVLog("Warning: AAC encoder output equal or beyond expected size. Limit=%lu, Actual=%lu", limit,
                   static_cast<unsigned long>(packet_->size));
        }
        if (!deliverPacket()) return false;
    }
}

// The encoder holds one block back (its priming), so a packet comes out one
// block after the input it encodes. Packets are stamped with the times of
// their own blocks, oldest first, so the audio is not a packet late.
BRVRAACEncoder::RequestTiming BRVRAACEncoder::nextStamp() {
    RequestTiming stamp;
    if (!unmatchedRequests_.empty()) {
        stamp = unmatchedRequests_.front();
        unmatchedRequests_.pop_front();
    } else if (lastStamped_) {
        // The packet that flushes the priming has no block of its own: it
        // follows the last one without a gap.
        stamp = {lastStamped_->presentation + lastStamped_->duration, lastStamped_->duration};
    } else {
        stamp = request_;
    }
    lastStamped_ = stamp;
    return stamp;
}

bool BRVRAACEncoder::deliverPacket() {
    const RequestTiming stamp = nextStamp();
    brv::media::SampleTiming timing{stamp.presentation, MediaTime::invalid(), stamp.duration};
    SampleBufferPtr output = SampleBuffer::makeData(targetFormat_, timing, 1, packet_.get(), true);
    av_packet_unref(packet_.get());
    if (!output) {
        AAC_FAIL(BRVRErrorStatus, AVERROR(ENOMEM), "CMSampleBufferCreate(...)");
        return false;
    }
    // The delegate is the queue's own: it is called with nothing held.
    if (delegate_) delegate_->deliverAacBuffer(output, this);
    return true;
}
