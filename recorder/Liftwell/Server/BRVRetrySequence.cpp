/*
 * Drives one backoff taken from the controller, as begin, then nextPause and retrying around each
 * repeat; a default-constructed sequence has no backoff, so calling these on it is undefined.
 */
#include "recorder/Liftwell/Server/BRVRetrySequence.h"

#include "Groundwork/BRVLog.h"

using namespace groundwork;

namespace liftwell {

BRVRetrySequence::BRVRetrySequence(std::shared_ptr<const BRVRetryController> controller, std::string name,
                                   unsigned maxRetries)
    : backoff_(controller->backoff(name, maxRetries)) {}

void BRVRetrySequence::begin() const { backoff_->firstAttempt(); }

std::optional<double> BRVRetrySequence::nextPause() {
    double pause = 0;
    if (!backoff_->failed(&pause)) return std::nullopt;
    return pause;
}

void BRVRetrySequence::retrying() const { backoff_->nextAttempt(); }

}  // namespace liftwell
