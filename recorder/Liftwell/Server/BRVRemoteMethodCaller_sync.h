#pragma once

// The blocking form of a SOAP call, for the upload operations' threads: the
// call waits up to 120 seconds for its outcome, then runs exactly one of its
// blocks on the calling thread. A late outcome is dropped, never taken as the
// outcome of a later call.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/Clock.h"
#include "recorder/Liftwell/Server/BRVSOAPMethodCaller.h"

namespace liftwell {

class BRVRemoteMethodCaller_sync {
public:
    static constexpr double kWaitSeconds = 120.0;

    // Delivers the wrapped caller's outcomes on the global queue.
    explicit BRVRemoteMethodCaller_sync(std::unique_ptr<BRVSOAPMethodCaller> caller, brv::Clock& clock);

    void callRemoteMethod(const std::string& method, const std::vector<std::string>& parameterNames,
                          const std::vector<BRVSOAPParameter>& parameters, const BRVSOAPMethodCaller::Success& success,
                          const BRVSOAPMethodCaller::Failure& failure);

    // The request of the call in progress or of the latest one.
    std::shared_ptr<BRVHTTPRequestOperation> syncOperation() const;
    BRVSOAPMethodCaller& caller() { return *caller_; }

private:
    struct Outcome {
        std::optional<SoapDictionary> results;
        std::optional<brv::Error> error;
        std::optional<BRVHTTPResponse> response;
    };
    // Reached by the callbacks, which may outlive the wrapper, through a weak
    // reference: the state holds the operation that holds them.
    struct Shared {
        std::mutex mutex;
        std::condition_variable callerCondition;
        std::uint64_t currentCall = 0;
        std::optional<Outcome> outcome;
        std::shared_ptr<BRVHTTPRequestOperation> syncOperation;
        void assignResults(std::uint64_t call, Outcome outcome);
    };

    std::unique_ptr<BRVSOAPMethodCaller> caller_;
    brv::Clock& clock_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace liftwell
