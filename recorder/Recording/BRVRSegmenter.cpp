/*
 * Groups encoded samples into segments and hands each to the delegate as one block of bytes. A
 * sample's bytes first enter its medium's FIFO without processLock_; then its size and start time
 * join a list under that lock. Once a cut time is chosen, everything before it moves from lists
 * and FIFOs into a block in outbox_, which is delivered with the lock released. Lists and FIFOs
 * must hold the same samples in the same order, so each medium needs its samples delivered one at
 * a time and in time order. Parameters come before the start, and the flush sends what is left.
 */
#include "recorder/Recording/BRVRSegmenter.h"

#include <algorithm>
#include <limits>

#include "Groundwork/BRVLog.h"
#include "recorder/Recording/BRVErrors.h"

using namespace groundwork;

using brv::Error;
using brv::media::SampleBufferPtr;

namespace {

// One 32-bit header word carries both the length, in its low 30 bits, and the two flags above it.
constexpr uint32_t kLengthMask = 0x3FFF'FFFF;
constexpr uint32_t kKeyFrameFlag = 0x4000'0000;
constexpr uint32_t kAudioFlag = 0x8000'0000;
// Drops of samples that found their FIFO full: the first ones each, then
// every this many-th, so a level that stays full does not flood the log.
constexpr int64_t kDropsLoggedEach = 9;
constexpr int64_t kDropLogEvery = 100;

// Writes the lowest byte first whatever the host's byte order; negative times keep their two's
// complement bits.
void putLE(uint8_t* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Bytes of one segment of duration `target` at `bitrate`, never less than at
// `floor`; times `multiplier`. Nothing when it does not fit a FIFO's size.
bool bufferCapacity(int64_t bitrate, int64_t floor, int64_t target, int32_t multiplier, int32_t* capacity) {
    // The divisor is 8 bits per byte times 10,000,000 time units per second. At 4,000,000 bit/s, a
    // target of 20,000,000 (2 s) gives 1,000,000 bytes.
    const int64_t average = std::max(bitrate, floor) * target / 80'000'000;
    if (average < 0 || average > std::numeric_limits<int32_t>::max()) return false;
    const int64_t total = static_cast<int64_t>(static_cast<int32_t>(average)) * multiplier;
    // Also refuses a total of zero, which is how a zero target fails: create() accepts it, but
    // setting the parameters does not.
    if (total < 1 || total > std::numeric_limits<int32_t>::max()) return false;
    *capacity = static_cast<int32_t>(total);
    return true;
}

}  // namespace

std::unique_ptr<BRVRSegmenter> BRVRSegmenter::create(int64_t segmentDurationTarget, brv::Clock& clock, Error* error) {
    (void)error;  // nothing to fail: any target is taken
    return std::unique_ptr<BRVRSegmenter>(new BRVRSegmenter(segmentDurationTarget, clock));
}

// The target governs cuts at key frames; twice the target is the point after which video is cut at
// whatever frame comes.
BRVRSegmenter::BRVRSegmenter(int64_t target, brv::Clock& clock)
    : clock_(clock), rtSegmentDurationTarget_(target), rtSegmentDurationLimit_(2 * target) {}

// The indices are those of the MPEG-4 audio sampling frequency table, and emitSegment() writes
// them into each block. A rate not listed here makes setAudioParams() fail.
int32_t BRVRSegmenter::samplingRateIndexForRate(int32_t samplingRate) {
    switch (samplingRate) {
    case 48000: return 3;
    case 44100: return 4;
    case 32000: return 5;
    case 24000: return 6;
    case 22050: return 7;
    case 16000: return 8;
    case 12000: return 9;
    case 11025: return 10;
    case 8000: return 11;
    default: return -1;
    }
}

bool BRVRSegmenter::setVideoParams(int32_t bitrate, int32_t width, int32_t height, Error* error) {
    if (videoExists_) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorSegmenterVideoParamsTwice), error);
    }
    videoBitrate_ = bitrate;
    width_ = width;
    height_ = height;
    // Set before the capacity and FIFO steps that can fail, so a second call is refused even if
    // the first did not succeed.
    videoExists_ = true;
    int32_t capacity = 0;
    if (!bufferCapacity(bitrate, kMinVideoBitrateForBuffer, rtSegmentDurationTarget_, BRVRMultiplierVideoBufferSize,
                        &capacity)) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "self.videoBuffer"), error);
    }
    Error bufferError;
    videoBuffer_ = BRVRSegmenterSampleBuffer::create(capacity, clock_, &bufferError);
    if (!videoBuffer_) return BRVLogAndAssignError(bufferError, error);
    return true;
}

bool BRVRSegmenter::setAudioParams(int32_t bitrate, int32_t numberOfChannels, int32_t samplingRate, Error* error) {
    if (audioExists_) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorSegmenterAudioParamsTwice), error);
    }
    audioBitrate_ = bitrate;
    numberOfChannels_ = numberOfChannels;
    audioExists_ = true;
    const int32_t index = samplingRateIndexForRate(samplingRate);
    if (index < 0) return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorSegmenterSampleRate), error);
    samplingRateIndex_ = index;
    int32_t capacity = 0;
    if (!bufferCapacity(bitrate, kMinAudioBitrateForBuffer, rtSegmentDurationTarget_, BRVRMultiplierAudioBufferSize,
                        &capacity)) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "self.audioBuffer"), error);
    }
    Error bufferError;
    audioBuffer_ = BRVRSegmenterSampleBuffer::create(capacity, clock_, &bufferError);
    if (!audioBuffer_) return BRVLogAndAssignError(bufferError, error);
    return true;
}

void BRVRSegmenter::setDelegate(std::weak_ptr<BRVRSegmenterDelegate> delegate) {
    std::lock_guard guard(processLock_);
    delegate_ = std::move(delegate);
}

bool BRVRSegmenter::startWithError(Error* error) {
    // A medium whose parameters failed has no FIFO: the segmenter is unusable.
    const bool video = videoExists_ && videoBuffer_;
    const bool audio = audioExists_ && audioBuffer_;
    if (!video && !audio) {
        return BRVLogAndAssignError(
            BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "self.audioExists || self.videoExists"), error);
    }
    std::shared_ptr<BRVRSegmenterDelegate> delegate;
    {
        std::lock_guard guard(processLock_);
        reachedEndStream_ = false;
        // The stream is identified by its video bitrate, or by its audio bitrate when there is no
        // video.
        hlsStreamId_ = videoExists_ ? videoBitrate_ : audioBitrate_;
        delegate = delegate_.lock();
    }
    // Called without processLock_, so the delegate can call back into setDelegate() without
    // blocking itself.
    if (delegate) {
        delegate->startWithHlsStreamId(hlsStreamId_, videoExists_ ? videoBitrate_ : 0, videoExists_ ? width_ : 0,
                                       videoExists_ ? height_ : 0, audioExists_ ? audioBitrate_ : 0);
    }
    return true;
}

// Has three outcomes: false for a real error, true with *queued set when the bytes are in the
// FIFO, and true with *queued clear when a full FIFO made it leave the sample out. Callers must
// list a sample only in the second case, or the lists would count bytes the FIFO does not hold.
bool BRVRSegmenter::queueSample(BRVRSegmenterSampleBuffer& buffer, const SampleBufferPtr& sample, uint32_t flags,
                                int64_t start, int64_t duration, bool* queued, int32_t* bufferSize, Error* error) {
    *queued = false;
    if (!sample || !sample->hasData()) {
        return BRVLogAndAssignError(
            BRVErrors::errorWithCode(BRVRErrorValueIsNull, "block = CMSampleBufferGetDataBuffer(sample)"), error);
    }
    // The length has to leave the two flag bits free; this bound also keeps it, with the header
    // added, within an int32_t.
    if (sample->size() > kLengthMask) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorStatus, -1, "CMBlockBufferGetDataPointer"),
                                    error);
    }
    const auto length = static_cast<uint32_t>(sample->size());
    uint8_t header[kSampleHeaderSize];
    // A key frame of 1000 bytes gives 0x400003E8, stored as E8 03 00 40. Start and duration
    // follow, making 20 bytes of header.
    putLE(header, (length & kLengthMask) | flags, 4);
    putLE(header + 4, static_cast<uint64_t>(start), 8);
    putLE(header + 12, static_cast<uint64_t>(duration), 8);
    // Never waits: the encoder that delivers the sample also writes the
    // recording's files, and those must not wait for the broadcast.
    Error bufferError;
    if (!buffer.enqueueData(header, kSampleHeaderSize, sample->data(), static_cast<int32_t>(length), &bufferError)) {
        if (bufferError.code() != BRVRErrorSegmenterBufferFull) return BRVLogAndAssignError(bufferError, error);
        // fetch_add returns the old count, so adding one gives this drop its own number even if
        // audio and video drop at once. Both share the counter, and drops 1 to 9, 100, 200 and so
        // on are logged.
        const int64_t drops = droppedSamples_.fetch_add(1) + 1;
        if (drops <= kDropsLoggedEach || drops % kDropLogEvery == 0) {
            BRVLog(
                "BRVRSegmenter: stream %d: %s buffer full, sample at %lld HNS left out of the broadcast (%lld so far)",
                hlsStreamId_, (flags & kAudioFlag) ? "audio" : "video", static_cast<long long>(start),
                static_cast<long long>(drops));
        }
        return true;
    }
    *queued = true;
    *bufferSize = kSampleHeaderSize + static_cast<int32_t>(length);
    return true;
}

bool BRVRSegmenter::processVideoSample(const SampleBufferPtr& sample, int64_t start, int64_t duration, bool keyframe,
                                       Error* error) {
    if (reachedEndStream_ || !videoBuffer_) return true;
    bool queued = false;
    int32_t size = 0;
    if (!queueSample(*videoBuffer_, sample, keyframe ? kKeyFrameFlag : 0, start, duration, &queued, &size, error)) {
        return false;
    }
    if (!queued) return true;

    std::unique_lock lock(processLock_);
    // Even when this fails, segments completed before the failure may be in the outbox, so
    // delivery follows either way.
    const bool taken = takeVideoSampleLocked(keyframe, size, start, error);
    deliverOutbox(lock);
    return taken;
}

bool BRVRSegmenter::takeVideoSampleLocked(bool keyframe, int32_t size, int64_t start, Error* error) {
    // Checked again under the lock: a flush may have cut the last segment while the bytes were
    // being queued.
    if (reachedEndStream_) return true;
    videoSampleList_.push_back({keyframe, size, start});
    // -1 means no video yet; the first sample opens the first segment at its own start time.
    if (rtLastVideoStart_ == -1) advanceSegmentWithFirstSampleTime(start);
    rtLastVideoStart_ = start;
    // A cut still waiting for audio stays where it is; later frames do not move it.
    if (rtNextSegment_ == -1) checkVideoSegmentBoundary(start, keyframe);
    return emitSegmentsWithError(error);
}

bool BRVRSegmenter::processAudioSample(const SampleBufferPtr& sample, int64_t start, int64_t duration, Error* error) {
    if (reachedEndStream_ || !audioBuffer_) return true;
    bool queued = false;
    int32_t size = 0;
    // Audio samples are all marked as key frames, since a segment may begin at any of them.
    if (!queueSample(*audioBuffer_, sample, kAudioFlag | kKeyFrameFlag, start, duration, &queued, &size, error)) {
        return false;
    }
    if (!queued) return true;

    std::unique_lock lock(processLock_);
    const bool taken = takeAudioSampleLocked(size, start, error);
    deliverOutbox(lock);
    return taken;
}

bool BRVRSegmenter::takeAudioSampleLocked(int32_t size, int64_t start, Error* error) {
    if (reachedEndStream_) return true;
    audioSampleList_.push_back({true, size, start});
    // When there is video, it alone sets the segment times, and audio merely joins in.
    if (!videoExists_ && rtLastAudioStart_ == -1) advanceSegmentWithFirstSampleTime(start);
    rtLastAudioStart_ = start;
    // With video present, audio chooses no cuts, but its arrival may release one that was waiting
    // for it.
    if (videoExists_) return emitSegmentsWithError(error);
    if (start > rtNextSegmentAllowed_) {
        // A successful emit resets the pending cut to -1, so one still set here was left by an
        // emit that failed.
        if (rtNextSegment_ != -1) {
            return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorSegmenterAudioAfterVideoEnd), error);
        }
        rtNextSegment_ = start;
        return emitSegmentsWithError(error);
    }
    return true;
}

// For a segment starting at 0 with a target of 20,000,000, a key frame may cut once it is later
// than 20,000,000 less the allowance, and any frame later than 40,000,000 forces a cut. The
// allowance lets a key frame that comes slightly early still end the segment.
void BRVRSegmenter::advanceSegmentWithFirstSampleTime(int64_t t) {
    rtCurrentSegment_ = t;
    rtNextSegmentAllowed_ = t + rtSegmentDurationTarget_ - kCutAllowanceHNS;
    rtNextSegmentLimit_ = t + rtSegmentDurationLimit_;
    rtNextSegment_ = -1;
}

// Sets rtNextSegment_ and returns true when this frame starts a new segment. A key frame is enough
// after the allowed time; past the limit any frame will do, so a stream without key frames cannot
// grow a segment forever.
bool BRVRSegmenter::checkVideoSegmentBoundary(int64_t start, bool keyframe) {
    if (keyframe && start > rtNextSegmentAllowed_) {
        rtNextSegment_ = start;
        return true;
    }
    if (start <= rtNextSegmentLimit_) return false;
    BRVLog(
        "checkVideoSegmentBoundary: I-frame is not available for %lld HNS. Create a new segment starting with "
        "P-frame at TC=%lld HNS.",
        static_cast<long long>(rtSegmentDurationLimit_), static_cast<long long>(start));
    rtNextSegment_ = start;
    return true;
}

// Audio counts as stopped once video runs more than one target past the waiting cut. With a cut at
// 20,000,000 and an equal target, a frame at 40,000,001 releases it. This also covers audio that
// never began.
bool BRVRSegmenter::audioAbsentLocked() const { return rtLastVideoStart_ - rtNextSegment_ > rtSegmentDurationTarget_; }

bool BRVRSegmenter::emitSegmentsWithError(Error* error) {
    const bool both = videoExists_ && audioExists_;
    // Loops because one late audio sample can release several segments when video has run ahead.
    while (rtNextSegment_ != -1) {
        // Every audio sample of the segment must be in before it goes, unless
        // the audio has stopped coming.
        if (both && rtLastAudioStart_ < rtNextSegment_ && !audioAbsentLocked()) break;
        const int64_t cut = rtNextSegment_;
        if (!emitSegment(cut, false, error)) return false;
        // The next segment starts at the cut itself, so segments join without gap or overlap. This
        // also clears the pending cut.
        advanceSegmentWithFirstSampleTime(cut);
        if (both) {
            // Video that ran ahead of the audio may already hold the next cut.
            for (const SampleInfo& info : videoSampleList_) {
                if (checkVideoSegmentBoundary(info.m_rtStart, info.m_fSync)) break;
            }
        }
    }
    return true;
}

// Takes the samples that start before `cut`; one starting exactly there opens the next segment.
// With starts at 0, 333,333 and 666,666 and a cut at 666,666, the first two go. Counting stops at
// the first sample not before the cut, which is why each list has to be in time order.
bool BRVRSegmenter::emitSegment(int64_t cut, bool endOfStream, Error* error) {
    int64_t videoBytes = 0;
    int64_t audioBytes = 0;
    size_t videoCount = 0;
    size_t audioCount = 0;
    if (videoExists_) {
        while (videoCount < videoSampleList_.size() && videoSampleList_[videoCount].m_rtStart < cut) {
            // These sizes include the per-sample headers, so the sum is exactly what must be read
            // from the FIFO.
            videoBytes += videoSampleList_[videoCount++].m_iBufferSize;
        }
    }
    if (audioExists_) {
        while (audioCount < audioSampleList_.size() && audioSampleList_[audioCount].m_rtStart < cut) {
            audioBytes += audioSampleList_[audioCount++].m_iBufferSize;
        }
    }
    // The samples leave the lists with their bytes, whatever happens to the
    // block: the FIFOs and the lists stay in step.
    videoSampleList_.erase(videoSampleList_.begin(), videoSampleList_.begin() + static_cast<ptrdiff_t>(videoCount));
    audioSampleList_.erase(audioSampleList_.begin(), audioSampleList_.begin() + static_cast<ptrdiff_t>(audioCount));

    std::string block;
    try {
        block.resize(static_cast<size_t>(kBlockHeaderSize + videoBytes + audioBytes));
    } catch (const std::bad_alloc&) {
        // The bytes cannot be moved into a block; drop them from the FIFOs
        // piece by piece so that later segments hold only their own samples.
        char scrap[4096];
        for (auto* fifo : {videoBuffer_.get(), audioBuffer_.get()}) {
            int64_t left = fifo == videoBuffer_.get() ? videoBytes : audioBytes;
            // A medium that was never set up has a null FIFO and is passed over.
            while (fifo && left > 0) {
                const auto piece = static_cast<int32_t>(std::min<int64_t>(left, sizeof scrap));
                fifo->dequeueData(scrap, piece, nullptr);
                left -= piece;
            }
        }
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNull, "pbData = malloc(cbData)"), error);
    }
    auto* data = reinterpret_cast<uint8_t*>(block.data());
    // The block begins with the video flag, the channel count and the sampling rate index;
    // resize() has zeroed any other header bytes. All video samples follow, then all audio
    // samples, each still with its own header.
    data[0] = videoExists_ ? 1 : 0;
    data[1] = audioExists_ ? static_cast<uint8_t>(numberOfChannels_) : 0;
    data[2] = audioExists_ ? static_cast<uint8_t>(samplingRateIndex_) : 0;
    Error fifoError;
    if (videoBytes > 0 &&
        !videoBuffer_->dequeueData(data + kBlockHeaderSize, static_cast<int32_t>(videoBytes), &fifoError)) {
        return BRVLogAndAssignError(fifoError, error);
    }
    if (audioBytes > 0 && !audioBuffer_->dequeueData(data + kBlockHeaderSize + videoBytes,
                                                     static_cast<int32_t>(audioBytes), &fifoError)) {
        return BRVLogAndAssignError(fifoError, error);
    }
    // A final segment with fewer than two samples of a medium in use is discarded without an
    // error. Its samples have already left the lists and FIFOs.
    if (endOfStream && ((videoExists_ && videoCount < 2) || (audioExists_ && audioCount < 2))) return true;

    outbox_.push_back({hlsStreamId_, rtCurrentSegment_, cut - rtCurrentSegment_, std::move(block)});
    return true;
}

void BRVRSegmenter::deliverOutbox(std::unique_lock<std::mutex>& lock) {
    // One thread delivers at a time. Another that arrives meanwhile leaves its segment in the
    // outbox for the first to pick up, which keeps segments in order and delegate calls from
    // overlapping.
    if (delivering_) return;
    delivering_ = true;
    while (!outbox_.empty()) {
        Segment next = std::move(outbox_.front());
        outbox_.pop_front();
        // Looked up for each segment while locked, so a changed delegate takes effect from the
        // next one; the strong pointer keeps it alive through the call.
        const auto delegate = delegate_.lock();
        lock.unlock();
        if (delegate) {
            delegate->deliverSegmentWithHlstStreamId(next.hlsStreamId, next.start, next.duration,
                                                     std::move(next.block));
        }
        // Locked again before the outbox is tested, so segments added during the call are
        // delivered in this same loop.
        lock.lock();
    }
    delivering_ = false;
    delivered_.notify_all();
}

// Must not be called from the delegate's segment callback: it waits for deliveries to finish, and
// that one would be waiting for itself.
bool BRVRSegmenter::flushOnEndStreamWithError(Error* error) {
    std::unique_lock lock(processLock_);
    if (reachedEndStream_) return true;
    // Set before the final cut, so samples arriving from now on are ignored.
    reachedEndStream_ = true;
    const int64_t lastVideo = videoExists_ ? rtLastVideoStart_ : 0;
    const int64_t lastAudio = audioExists_ ? rtLastAudioStart_ : 0;
    // The tail puts the cut beyond the latest start, so the last samples fall before it. If an
    // earlier cut was still waiting for audio, everything left goes out as one segment.
    const bool emitted = emitSegment(std::max(lastVideo, lastAudio) + kEndOfStreamTailHNS, true, error);
    deliverOutbox(lock);
    // The last segment is with the delegate when this returns, also when
    // another thread was delivering.
    delivered_.wait(lock, [this] { return !delivering_ && outbox_.empty(); });
    return emitted;
}
