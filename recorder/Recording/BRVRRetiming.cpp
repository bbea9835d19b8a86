/*
 * Derives each output time from the host clock instead of the sample's own timestamp. create()
 * fixes an origin, a host reading paired with a presentation time, and copySample() adds the host
 * time elapsed since then before newSampleBuffer() stamps the copy. The counter and the last value
 * change without a lock, so calls to copySample() on one object must be serialized.
 */
#include "recorder/Recording/BRVRRetiming.h"

#include <chrono>
#include <cinttypes>

#include "Groundwork/BRVLog.h"
#include "recorder/Recording/BRVErrors.h"

using brv::media::MediaTime;
using groundwork::BRVLog;

uint64_t BRVRRetiming::hostNanoseconds() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count());
}

std::unique_ptr<BRVRRetiming> BRVRRetiming::create(const brv::media::SampleBufferPtr& initialSample,
                                                   const BRVRRetiming* pair, brv::Error* error, brv::Clock& clock) {
    if (!initialSample) {
        BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "sampleBuffer"), error);
        return nullptr;
    }
    std::unique_ptr<BRVRRetiming> r(new BRVRRetiming(clock));
    r->initialClockNS_ = r->hostNanoseconds();
    const MediaTime pts = initialSample->presentationTime();
    if (!pts.isValid()) {
        BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorStatus, -12735, "CMSampleBufferGetSampleTimingInfo"),
                             error);
        return nullptr;
    }
    if (!pair) {
        r->initialPresentationTime_ = pts;
    } else {
        // In double precision: single precision loses whole microseconds of a
        // nanosecond timescale already after a second.
        const MediaTime pairStart = pair->initialPresentationTime_;
        // Projects the pair's start onto this moment. With a pair start of 90000/90000 (1 s) and
        // 0.5 s between the two host readings, t is 1.5, which at a timescale of 600 becomes
        // 900/600. The new sample contributes only its timescale. The clock difference is
        // unsigned, so the pair must be the earlier object.
        const double t = static_cast<double>(pairStart.value) / pairStart.timescale +
                         static_cast<double>(r->initialClockNS_ - pair->initialClockNS_) / 1e9;
        r->initialPresentationTime_ =
            MediaTime::make(static_cast<int64_t>(static_cast<double>(pts.timescale) * t), pts.timescale);
    }
    // One below the start, so a first sample handled with no time elapsed keeps the start value
    // itself.
    r->lastValue_ = r->initialPresentationTime_.value - 1;
    BRVLog("BRVRRetiming Init (out, adjust): %" PRId64 " / %d, %.6f", r->initialPresentationTime_.value,
           r->initialPresentationTime_.timescale, r->initialPresentationTime_.seconds() - pts.seconds());
    return r;
}

brv::media::SampleBufferPtr BRVRRetiming::copySample(const brv::media::SampleBufferPtr& sample) {
    // Counts refused samples too; the log throttle below works from this number.
    ++count_;
    if (!sample || !sample->presentationTime().isValid()) {
        BRVR_LOG_ERROR_OBJECT(BRVErrors::errorWithCode(BRVRErrorStatus, -12735, "CMSampleBufferGetSampleTimingInfo"));
        return nullptr;
    }
    const int64_t elapsed = static_cast<int64_t>(hostNanoseconds() - initialClockNS_);
    const int32_t timescale = initialPresentationTime_.timescale;
    // 128 bits: a 1 ns timescale times the nanoseconds since the start leaves
    // 64 bits after about 9 s.
    const __int128 product = static_cast<__int128>(timescale) * elapsed;
    // At a timescale of 600, 16,666,667 ns gives 10 ticks, the fraction cut off. Each value is
    // computed from the origin, so the rounding does not add up over a recording.
    int64_t value = initialPresentationTime_.value + static_cast<int64_t>(product / 1'000'000'000);
    if (value <= lastValue_) value = lastValue_ + 1;
    lastValue_ = value;
    auto copy = newSampleBuffer(sample, value, timescale);
    if (count_ <= 9 || count_ % 1000 == 0) {
        BRVLog("BRVRRetiming (ct, ns, in, out): %" PRIu64 ", %" PRId64 ", %" PRId64 " / %d, %" PRId64 " / %d", count_,
               elapsed, sample->presentationTime().value, sample->presentationTime().timescale, value, timescale);
    }
    return copy;
}

brv::media::SampleBufferPtr BRVRRetiming::newSampleBuffer(const brv::media::SampleBufferPtr& sample, int64_t value,
                                                          int32_t timescale) {
    if (!sample) return nullptr;
    brv::media::SampleTiming timing = sample->timing();
    timing.presentationTime = MediaTime::make(value, timescale);
    timing.decodeTime = timing.presentationTime;
    return sample->withTiming(timing);
}
