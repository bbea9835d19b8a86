/*
 * Bounds the buffers waiting for the encoders with one atomic count, raised by admit() and lowered
 * by handedOver(). Refused buffers add to a total that is never reset. checkInterval() therefore
 * judges the whole stream so far, not just the last interval.
 */
#include "recorder/Recording/BRVREncoderDropAccounting.h"

#include "Groundwork/BRVLog.h"
#include "recorder/Recording/BRVErrors.h"

using namespace groundwork;

BRVREncoderDropAccounting::BRVREncoderDropAccounting(Medium medium, std::string streamIdUp, int32_t maxPendings)
    : medium_(medium), streamIdUp_(std::move(streamIdUp)), maxPendings_(maxPendings) {}

bool BRVREncoderDropAccounting::admit() {
    // Counting first and undoing it on refusal makes test and claim one atomic step: with a limit
    // of 3 and 3 pending, the sum is 4 and the buffer is dropped.
    if (pendings_.fetch_add(1) + 1 <= maxPendings_) return true;
    pendings_.fetch_sub(1);
    ++drops_;
    // Logs drops 1 to 9, then 100, 200 and so on.
    if (drops_ <= kDropsLoggedEach || drops_ % kDropLogEvery == 0) {
        if (medium_ == Medium::Audio) {
            BRVLog("%s Aenc Drop: %d (thr=%d)", streamIdUp_.c_str(), drops_, maxPendings_);
        } else {
            BRVLog("%s Venc Drop: %d  (thr=%d)", streamIdUp_.c_str(), drops_, maxPendings_);
        }
    }
    return false;
}

std::optional<brv::Error> BRVREncoderDropAccounting::checkInterval(int32_t countIn, int32_t deliveryFailures,
                                                                   int32_t deliveryFailureThreshold,
                                                                   int32_t dropPercentThreshold) const {
    if (deliveryFailures > deliveryFailureThreshold) {
        return BRVErrors::errorWithCode(BRVRErrorSampleDeliveryFailures, deliveryFailures);
    }
    // Both products in 32-bit arithmetic (they wrap only after some 300 hours
    // of video).
    const auto droppedShare = static_cast<int32_t>(static_cast<uint32_t>(drops_) * 100u);
    // Comparing products needs no division, so countIn may be 0. At 3 percent of 100 frames, 3
    // drops give 300 against 300 and pass; a fourth warns.
    const auto allowedShare =
        static_cast<int32_t>(static_cast<uint32_t>(dropPercentThreshold) * static_cast<uint32_t>(countIn));
    if (droppedShare > allowedShare) return BRVErrors::errorWithCode(BRVRErrorVideoFramesDropped, drops_, countIn);
    return std::nullopt;
}
