#include "recorder/Recording/BRVRAACEncoder.h"

#include <cmath>
#include <string>

#include "Groundwork/BRVLog.h"
#include "base/Bundle.h"
#include "codec/AACEncoderSession.h"
#include "recorder/Recording/BRVErrors.h"

#include <deque>
#include <optional>
#include "dispatch/Dispatch.h"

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

    encodeQueue_ =
        std::make_unique<brv::dispatch::SerialQueue>(std::string(brv::vendorPrefix()) + ".BRVRAACEncoder.encodeQueue");
    running_ = false;
    stopRequested_ = false;
    currentSourceBuffer_.reset();
    currentPcmBuffer_ = nullptr;
    currentPcmBufferSizeB_ = 0;
    currentPcmBufferOffsetB_ = 0;
    return true;
}

BRVRAACEncoder::~BRVRAACEncoder() {
    stop();
    encodeQueue_.reset();  // waits for a loop that ended on its own
    clearSourceBufferQueue();
}

bool BRVRAACEncoder::startWithError(brv::Error* error) {
    std::unique_lock lock(lock_);
    if (running_) {
        condition_.notify_all();
        brv::assignError(error, AAC_FAIL(BRVRErrorAACEncoderAlreadyStarted));
        return false;
    }
    running_ = true;
    stopRequested_ = false;
    encodeQueue_->async([this] { encodeLoop(); });
    condition_.notify_all();
    return true;
}

bool BRVRAACEncoder::encodeSampleBuffer(const SampleBufferPtr& buffer, brv::Error* error) {
    if (!buffer) {
        brv::assignError(error, AAC_FAIL(BRVRErrorInvalidArgument, "buffer != NULL"));
        return false;
    }
    std::unique_lock lock(lock_);
    if (!running_) {
        lock.unlock();
        brv::assignError(error, AAC_FAIL(BRVRErrorAACEncoderNotRunning));
        return false;
    }
    sourceBufferQueue_.push_back(buffer);
    condition_.notify_all();
    return true;
}

void BRVRAACEncoder::stop() {
    std::unique_lock lock(lock_);
    if (!running_) return;
    stopRequested_ = true;
    condition_.notify_all();
    condition_.wait(lock, [this] { return !running_; });
    sourceBufferQueue_.clear();
    condition_.notify_all();
}

void BRVRAACEncoder::clearSourceBufferQueue() {
    std::lock_guard lock(lock_);
    sourceBufferQueue_.clear();
}

bool BRVRAACEncoder::running() const {
    std::lock_guard lock(lock_);
    return running_;
}

bool BRVRAACEncoder::stopRequested() const {
    std::lock_guard lock(lock_);
    return stopRequested_;
}

size_t BRVRAACEncoder::queuedBufferCount() const {
    std::lock_guard lock(lock_);
    return sourceBufferQueue_.size();
}

BRVRAACEncoderDelegate* BRVRAACEncoder::delegate() const { return delegate_.get(); }

void BRVRAACEncoder::setDelegate(BRVRAACEncoderDelegate* delegate) { delegate_.set(delegate); }

void BRVRAACEncoder::deliver(const SampleBufferPtr& buffer) {
    delegate_.call([&](BRVRAACEncoderDelegate* delegate) { delegate->deliverAacBuffer(buffer, this); });
}

void BRVRAACEncoder::encodeLoop() {
    AVPacket* packet = av_packet_alloc();
    const int r = beginStream();
    if (r < 0 || !packet) {
        AAC_FAIL(BRVRErrorStatus, r < 0 ? r : AVERROR(ENOMEM), "AACEncoderSession::reset()");
    } else {
        runEncoder(packet);
    }
    av_packet_free(&packet);
    currentSourceBuffer_.reset();
    currentPcmBuffer_ = nullptr;

    std::lock_guard lock(lock_);
    running_ = false;
    condition_.notify_all();
}

int BRVRAACEncoder::beginStream() {
    // A new loop after an earlier one starts a fresh stream.
    int r = 0;
    if (inputEnded_ || converterUsed_) r = audioConverter_->reset();
    converterUsed_ = true;
    inputEnded_ = false;
    currentSourceBuffer_.reset();
    currentPcmBuffer_ = nullptr;
    currentPcmBufferSizeB_ = 0;
    currentPcmBufferOffsetB_ = 0;
    unmatchedRequests_.clear();
    lastStamped_.reset();
    return r;
}

void BRVRAACEncoder::runEncoder(AVPacket* packet) {
    // Expected upper bound of one packet: four times the average packet size.
    const auto limit =
        static_cast<unsigned long>((double(targetDescription_.mFramesPerPacket) / sourceDescription_.mSampleRate) *
                                   (double(bitrate_) / 8.0) * 4.0);
    for (;;) {
        const int r = audioConverter_->receivePacket(packet);
        if (r == AVERROR(EAGAIN)) {
            if (!feedEncoder()) return;
            continue;
        }
        if (r == AVERROR_EOF) return;  // no bytes produced: drained
        if (r < 0) {
            AAC_FAIL(BRVRErrorStatus, r, "AudioConverterFillComplexBuffer(...)");
            return;
        }
        if (static_cast<unsigned long>(packet->size) >= limit) {
            BRVLog("Warning: AAC encoder output equal or beyond expected size. Limit=%lu, Actual=%lu", limit,
                   static_cast<unsigned long>(packet->size));
        }
        if (!deliverPacket(packet)) return;
    }
}

bool BRVRAACEncoder::feedEncoder() {
    if (inputEnded_) {
        AAC_FAIL(BRVRErrorUnexpectedCondition, "inputEnded == NO");
        return false;
    }
    uint32_t frames = 0;
    if (fetchInputData(kAACFramesPerPacket, &frames) != 0) {
        AAC_FAIL(BRVRErrorStatus, -1, "AudioConverterFillComplexBuffer(...)");
        return false;
    }
    int r = 0;
    if (frames == 0) {
        // Input ended: what the encoder still holds comes out next.
        inputEnded_ = true;
        r = audioConverter_->sendEnd();
    } else {
        r = audioConverter_->sendFrame(inputData_.data(), static_cast<int>(frames));
        if (r >= 0) unmatchedRequests_.push_back({inputPresentationTime_, inputDuration_});
    }
    if (r < 0) {
        AAC_FAIL(BRVRErrorStatus, r, "AudioConverterFillComplexBuffer(...)");
        return false;
    }
    return true;
}

// The encoder holds one frame back (its priming), so a packet comes out one
// request after the input it encodes. Packets are stamped with the times of
// their own requests, oldest first, so the audio is not a packet late.
BRVRAACEncoder::RequestTiming BRVRAACEncoder::nextStamp() {
    RequestTiming stamp;
    if (!unmatchedRequests_.empty()) {
        stamp = unmatchedRequests_.front();
        unmatchedRequests_.pop_front();
    } else if (lastStamped_) {
        // The packet that flushes the priming has no request of its own: it
        // follows the last one without a gap.
        stamp = {lastStamped_->presentation + lastStamped_->duration, lastStamped_->duration};
    } else {
        stamp = {inputPresentationTime_, inputDuration_};
    }
    lastStamped_ = stamp;
    return stamp;
}

bool BRVRAACEncoder::deliverPacket(AVPacket* packet) {
    const RequestTiming stamp = nextStamp();
    brv::media::SampleTiming timing{stamp.presentation, MediaTime::invalid(), stamp.duration};
    SampleBufferPtr output = SampleBuffer::makeData(targetFormat_, timing, 1, packet, true);
    av_packet_unref(packet);
    if (!output) {
        AAC_FAIL(BRVRErrorStatus, AVERROR(ENOMEM), "CMSampleBufferCreate(...)");
        return false;
    }
    deliver(output);
    return true;
}

int BRVRAACEncoder::fetchInputData(uint32_t numberDataPackets, uint32_t* gatheredFrames) {
    const uint32_t bytesPerFrame = sourceDescription_.mBytesPerFrame;
    const size_t inputPcmSizeB = size_t(numberDataPackets) * bytesPerFrame;
    inputData_.clear();
    if (gatheredFrames) *gatheredFrames = 0;
    if (inputPcmSizeB == 0) return 0;
    inputData_.reserve(inputPcmSizeB);

    bool firstPass = true;
    bool ended = false;
    while (inputData_.size() < inputPcmSizeB) {
        if (!currentSourceBuffer_) {
            std::unique_lock lock(lock_);
            condition_.wait(lock, [this] { return !sourceBufferQueue_.empty() || stopRequested_; });
            if (sourceBufferQueue_.empty()) {
                // Stopping and nothing left: the input ends with what was gathered.
                ended = true;
                break;
            }
            currentSourceBuffer_ = std::move(sourceBufferQueue_.front());
            sourceBufferQueue_.pop_front();
            lock.unlock();

            if (!currentSourceBuffer_->hasData()) {
                currentSourceBuffer_.reset();
                AAC_FAIL(BRVRErrorValueIsNull, "block = CMSampleBufferGetDataBuffer(self.currentSourceBuffer)");
                return -1;
            }
            const size_t size = currentSourceBuffer_->size();
            if (bytesPerFrame == 0 || size % bytesPerFrame != 0 || size > UINT32_MAX) {
                currentSourceBuffer_.reset();
                AAC_FAIL(BRVRErrorUnexpectedCondition, "pcmBufferSizeB % self.sourceDescription.mBytesPerFrame == 0");
                return -1;
            }
            currentPcmBuffer_ = currentSourceBuffer_->data();
            currentPcmBufferSizeB_ = static_cast<uint32_t>(size);
            currentPcmBufferOffsetB_ = 0;
        }
        if (firstPass) {
            const int32_t timescale = static_cast<int32_t>(sourceDescription_.mSampleRate);
            inputDuration_ = MediaTime::make(numberDataPackets, timescale);
            inputPresentationTime_ = currentSourceBuffer_->presentationTime();
            const uint32_t bytesPerPacket = bytesPerFrame;  // one frame per PCM packet
            if (currentPcmBufferOffsetB_ >= bytesPerPacket) {
                inputPresentationTime_ =
                    inputPresentationTime_ + MediaTime::make(currentPcmBufferOffsetB_ / bytesPerPacket, timescale);
            }
            firstPass = false;
        }
        const size_t needed = inputPcmSizeB - inputData_.size();
        if (currentPcmBufferSizeB_ > needed) {
            inputData_.insert(inputData_.end(), currentPcmBuffer_, currentPcmBuffer_ + needed);
            currentPcmBuffer_ += needed;
            currentPcmBufferOffsetB_ += static_cast<uint32_t>(needed);
            currentPcmBufferSizeB_ -= static_cast<uint32_t>(needed);
            break;
        }
        inputData_.insert(inputData_.end(), currentPcmBuffer_, currentPcmBuffer_ + currentPcmBufferSizeB_);
        currentSourceBuffer_.reset();
        currentPcmBuffer_ = nullptr;
        currentPcmBufferSizeB_ = 0;
        currentPcmBufferOffsetB_ = 0;
    }
    if (!ended && inputData_.size() != inputPcmSizeB) {
        AAC_FAIL(BRVRErrorUnexpectedCondition, "self.inputData.length == inputPcmSizeB");
        return -1;
    }
    if (gatheredFrames) *gatheredFrames = static_cast<uint32_t>(inputData_.size() / bytesPerFrame);
    return 0;
}
