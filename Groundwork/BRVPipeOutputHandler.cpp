#include "Groundwork/BRVPipeOutputHandler.h"

#include "Groundwork/BRVLog.h"
#include "watch/PipeDrainer.h"

namespace groundwork {

BRVPipeOutputHandler::BRVPipeOutputHandler(int outPipe, int errorPipe) : outPipe_(outPipe), errorPipe_(errorPipe) {}

void BRVPipeOutputHandler::readUntilCompletion() {
    // Both pipes are served by one poll loop on this thread: the loop waits in
    // 60-second steps and reads whichever pipe has data, so neither can fill
    // up while we wait on the other, and no other thread is needed.
    brv::watch::DrainOptions options;
    options.maxBytesPerStream = kMaxBytesPerStream;
    options.pollStep = std::chrono::seconds(60);
    brv::watch::DrainedOutput drained = brv::watch::drainPipes(outPipe_, errorPipe_, options);

    if (drained.error) BRVLogError("Reading child process output failed: %s", drained.error->message().c_str());
    if (drained.outTruncated || drained.errTruncated) {
        BRVLog("Child process output exceeded %zu bytes; the rest was discarded", kMaxBytesPerStream);
    }
    std::lock_guard g(mutex_);
    outData_ = std::move(drained.out);
    errorData_ = std::move(drained.err);
}

std::optional<std::string> BRVPipeOutputHandler::outData() const {
    std::lock_guard g(mutex_);
    return outData_;
}

std::optional<std::string> BRVPipeOutputHandler::errorData() const {
    std::lock_guard g(mutex_);
    return errorData_;
}

}  // namespace groundwork
