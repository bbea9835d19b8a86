#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Groundwork/SOAP/ISoapCallback.h"
#include "Groundwork/SOAP/ISoapCaller.h"
#include "Groundwork/SOAP/WorkerThread.h"
#include "base/Clock.h"

namespace groundwork {

// A blocking form of an asynchronous SOAP caller for straight-line code on a
// background thread: the call runs on a private worker thread while the
// calling thread waits for its outcome, for at most 120 seconds.
class SynchronousSoapCaller : public ISoapCallback {
public:
    static constexpr const char* kErrorDomain = "Brivaro";
    static constexpr long kTimeoutCode = 88;
    static constexpr double kTimeoutSeconds = 120.0;

    // The call as handed to the worker. Filled in order and only up to the
    // first missing part: no parameter names means no parameter values either.
    struct SoapCall {
        std::optional<std::string> method;
        std::optional<std::string> namespace_;
        std::optional<std::string> extension;
        std::optional<std::vector<std::string>> parameterNames;
        std::optional<std::vector<SoapParameter>> parameters;
    };

    // Takes the caller over and becomes its callback. The caller is used and
    // released on the worker thread only.
    explicit SynchronousSoapCaller(std::unique_ptr<ISoapCaller> caller, brv::Clock& clock);
    ~SynchronousSoapCaller() override;
    SynchronousSoapCaller(const SynchronousSoapCaller&) = delete;
    SynchronousSoapCaller& operator=(const SynchronousSoapCaller&) = delete;

    // The reply dictionary (with *errorOut reset to an empty error), or nothing
    // with *errorOut set. One call at a time; never on the worker thread.
    std::optional<SoapDictionary> callSoapMethod(const std::string& method, const std::string& namespace_,
                                                 const std::string& namespaceExtension,
                                                 const std::vector<std::string>& parameterNames,
                                                 const std::vector<SoapParameter>& parameters,
                                                 brv::Error* errorOut = nullptr);

    WorkerThread& workerThread() { return *wt_; }

    void onSoapData(const SoapDictionary& data, ISoapCaller* caller, const std::any& state) override;
    void onSoapError(const brv::Error& error, ISoapCaller* caller, const std::any& state) override;
    void assignSoapResult(std::optional<SoapDictionary> results, std::optional<brv::Error> error);
    void doSoapCall(const SoapCall& call);

private:
    bool hasOutcome() const;

    std::unique_ptr<ISoapCaller> caller_;
    std::unique_ptr<WorkerThread> wt_;
    brv::Clock& clock_;

    std::mutex soapConditionMutex_;
    std::condition_variable soapCondition_;

    // The object's own lock; always taken inside soapConditionMutex_ when both are held.
    mutable std::mutex mutex_;
    std::optional<SoapDictionary> results_;
    std::optional<brv::Error> error_;
};

}  // namespace groundwork
