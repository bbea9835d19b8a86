/*
 * Passes a buffer at its first non-zero byte, so only a buffer of zeros is read to its end; one
 * without data fails earlier, with a different error.
 */
#include "recorder/Recording/BRVRAudioSampleChecker.h"

#include "recorder/Recording/BRVErrors.h"

bool BRVRAudioSampleChecker::checkSample(const brv::media::SampleBufferPtr& sample, brv::Error* error) {
    if (!sample) return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNull, "sampleBuffer"), error);
    if (!sample->hasData()) {
        return BRVLogAndAssignError(
            BRVErrors::errorWithCode(BRVRErrorValueIsNull, "block = CMSampleBufferGetDataBuffer(sampleBuffer)"), error);
    }
    const uint8_t* bytes = sample->data();
    // A buffer of size zero skips the loop and is reported as all zero.
    for (size_t i = 0; i < sample->size(); ++i) {
        if (bytes[i] != 0) return true;
    }
    // The validator logs what it reports.
    brv::assignError(error, BRVErrors::errorWithCode(BRVRErrorAudioAllZero));
    return false;
}
