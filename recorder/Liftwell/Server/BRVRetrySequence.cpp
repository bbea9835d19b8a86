#include "BRVRetrySequence.h"

#include "BRVLog.h"

using namespace groundwork;

namespace liftwell {

BRVRetrySequence::BRVRetrySequence(std::shared_ptr<const BRVRetryController> controller, std::string name,
                                   unsigned maxRetries)
    : controller_(std::move(controller)), name_(std::move(name)), maxRetries_(maxRetries) {}

void BRVRetrySequence::begin() const {
    if (!controller_->quiet()) BRVLog("Calling %s on server", name_.c_str());
}

std::optional<double> BRVRetrySequence::nextPause() {
    if (retries_ >= maxRetries_) return std::nullopt;
    ++retries_;
    if (!controller_->shouldSleep()) {
        BRVLog("shouldSleep is false, NOT throttling");
        return 0.0;
    }
    const double pause = delay_;
    BRVLog("Throttle %s %s seconds", name_.c_str(), BRVRetryController::formatDelay(pause).c_str());
    delay_ = controller_->delayAfter(delay_);
    return pause;
}

void BRVRetrySequence::retrying() const { BRVLog("Retrying %s on server", name_.c_str()); }

}  // namespace liftwell
