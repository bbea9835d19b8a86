#include "recorder/Liftwell/Server/BRVRemoteMethodCaller_sync.h"

namespace liftwell {

BRVRemoteMethodCaller_sync::BRVRemoteMethodCaller_sync(std::unique_ptr<BRVSOAPMethodCaller> caller, brv::Clock& clock)
    : caller_(std::move(caller)), clock_(clock) {
    caller_->setCallbackQueue(globalCallbackQueue());
}

void BRVRemoteMethodCaller_sync::Shared::assignResults(std::uint64_t call, Outcome recorded) {
    std::lock_guard lock(mutex);
    if (call != currentCall || outcome) return;  // a call that has stopped waiting
    outcome = std::move(recorded);
    callerCondition.notify_all();
}

void BRVRemoteMethodCaller_sync::callRemoteMethod(const std::string& method,
                                                  const std::vector<std::string>& parameterNames,
                                                  const std::vector<BRVSOAPParameter>& parameters,
                                                  const BRVSOAPMethodCaller::Success& success,
                                                  const BRVSOAPMethodCaller::Failure& failure) {
    std::uint64_t call = 0;
    {
        std::lock_guard lock(shared_->mutex);
        call = ++shared_->currentCall;
        shared_->outcome.reset();
    }
    // The operation keeps its blocks and is kept in the shared state: the
    // blocks must hold that state weakly, or neither is ever freed. An outcome
    // arriving after the wrapper is gone has nobody waiting for it.
    const std::weak_ptr<Shared> weak = shared_;
    auto operation = caller_->callRemoteMethod(
        method, parameterNames, parameters,
        [weak, call](const SoapDictionary& reply, const BRVHTTPResponse& response) {
            if (auto shared = weak.lock()) shared->assignResults(call, {reply, std::nullopt, response});
        },
        [weak, call](const brv::Error& error, const std::optional<BRVHTTPResponse>& response) {
            if (auto shared = weak.lock()) shared->assignResults(call, {std::nullopt, error, response});
        });
    std::unique_lock lock(shared_->mutex);
    shared_->syncOperation = operation;
    clock_.waitFor(lock, shared_->callerCondition, brv::Clock::Seconds(kWaitSeconds),
                   [this] { return shared_->outcome.has_value(); });
    std::optional<Outcome> outcome = std::move(shared_->outcome);
    shared_->outcome.reset();
    // Whatever arrives from now on belongs to no call.
    ++shared_->currentCall;
    lock.unlock();
    if (outcome && outcome->results) {
        success(*outcome->results, outcome->response.value_or(BRVHTTPResponse{}));
    } else if (outcome && outcome->error) {
        failure(*outcome->error, outcome->response);
    } else {
        failure(brv::Error(kBrivaroErrorDomain, 88, "Operation timed out", std::nullopt), std::nullopt);
    }
}

std::shared_ptr<BRVHTTPRequestOperation> BRVRemoteMethodCaller_sync::syncOperation() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->syncOperation;
}

}  // namespace liftwell
