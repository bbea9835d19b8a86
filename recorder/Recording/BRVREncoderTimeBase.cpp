/*
 * Ties a stream's start to two clocks: the presentation time of its first sample and the wall time
 * read when that sample is fixed. fixLocked() sets both together, under the hub's lock, and they
 * do not change afterwards. From then on retrieveStart() can turn a buffer's presentation time
 * into an offset from the first sample, and the wall-clock getters have a start to report.
 */
#include "recorder/Recording/BRVREncoderTimeBase.h"

#include "recorder/Recording/BRVErrors.h"
#include "recorder/Recording/BRVRTimeBase.h"

using brv::Error;
using brv::media::MediaTime;

namespace {

HNS toHNS(const MediaTime& t) { return ConvertToHNS(t.value, t.timescale); }

}  // namespace

bool BRVREncoderTimeBase::fixLocked(const MediaTime& presentationTime, const brv::Clock& clock, int64_t* rtInitial,
                                    std::optional<Error>* failure) {
    // The wall time doubles as the mark that the base is fixed; a second call leaves the stored
    // values and *rtInitial untouched.
    if (initialSampleWallTime_) {
        *failure = BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "self.initialSampleWallTime == nil");
        return false;
    }
    initialSampleWallTime_ = clock.wallNow();
    initialTimestamp_ = presentationTime;
    rtInitialTimestamp_ = toHNS(presentationTime);
    *rtInitial = rtInitialTimestamp_;
    return true;
}

int64_t BRVREncoderTimeBase::wallTimeHNSLocked() const {
    if (!initialSampleWallTime_) return BRVRInvalidHNS;
    return ConvertToHNSFromNSDate(BRVRDate(std::chrono::duration<double>(initialSampleWallTime_->time_since_epoch())));
}

int64_t BRVREncoderTimeBase::wallTimeHNS() const {
    std::lock_guard lock(lock_);
    return wallTimeHNSLocked();
}

int64_t BRVREncoderTimeBase::rtInitialTimestamp() const {
    std::lock_guard lock(lock_);
    return rtInitialTimestamp_;
}

double BRVREncoderTimeBase::secondsSinceInitialSample(const brv::Clock& clock) const {
    std::optional<std::chrono::system_clock::time_point> start;
    {
        std::lock_guard lock(lock_);
        // Copied out so that the clock is read without holding the hub's lock.
        start = initialSampleWallTime_;
    }
    if (!start) return 0;
    return std::chrono::duration<double>(clock.wallNow() - *start).count();
}

// Takes the hub's lock through rtInitialTimestamp(), so the caller must not hold it. Both outputs
// are written only after the last check, and a failure leaves them unchanged.
bool BRVREncoderTimeBase::retrieveStart(int64_t* start, int64_t* duration, const brv::media::SampleBufferPtr& buffer,
                                        Error* error) const {
    if (!start || !duration || !buffer) {
        return BRVLogAndAssignError(
            BRVErrors::errorWithCode(BRVRErrorInvalidArgument,
                                     "outStart != NULL && outDuration != NULL && buffer != NULL"),
            error);
    }
    const int64_t rtInitial = rtInitialTimestamp();
    if (rtInitial == BRVRInvalidHNS) {
        return BRVLogAndAssignError(
            BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "self.rtInitialTimestamp != BRVRInvalidHNS"), error);
    }
    const MediaTime presentationTime = buffer->presentationTime();
    if (!presentationTime.isValid()) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorFalse, "CMTIME_IS_VALID(presentationTime)"),
                                    error);
    }
    // With the base at 5000, a sample at 7000 starts at 2000, while one at 4000 would start at
    // -1000 and is refused.
    const int64_t relativeStart = toHNS(presentationTime) - rtInitial;
    if (relativeStart < 0) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "start >= 0"), error);
    }
    const MediaTime sampleDuration = buffer->duration();
    if (!sampleDuration.isValid()) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorFalse, "CMTIME_IS_VALID(duration)"), error);
    }
    *start = relativeStart;
    *duration = toHNS(sampleDuration);
    return true;
}
