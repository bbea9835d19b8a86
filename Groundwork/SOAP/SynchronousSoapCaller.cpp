/*
 * Makes an asynchronous SOAP call block its calling thread. The call is started on the worker,
 * whose event loop later brings the reply or error to a callback; this stores the outcome and
 * signals the waiting thread, which takes it out and returns it. The two outcome slots are shared
 * by both threads and guarded by mutex_, while soapConditionMutex_ ties storing an outcome to its
 * signal. Calling from the worker itself would block the very loop that has to deliver the reply.
 */
#include "Groundwork/SOAP/SynchronousSoapCaller.h"

#include "base/Bundle.h"

namespace groundwork {

namespace {

struct SharedTexts {
    std::string webserviceFailure;
    std::string timeout;
};

const SharedTexts& sharedTexts() {
    // Looked up once, at the first time-out.
    static const SharedTexts texts{
        brv::Bundle::main().localizedString("Webservice Failure"),
        brv::Bundle::main().localizedString("Timeout waiting on SOAP call"),
    };
    return texts;
}

}  // namespace

SynchronousSoapCaller::SynchronousSoapCaller(std::unique_ptr<ISoapCaller> caller, brv::Clock& clock)
    : caller_(std::move(caller)), wt_(std::make_unique<WorkerThread>()), clock_(clock) {
    caller_->setCallback(this);
}

SynchronousSoapCaller::~SynchronousSoapCaller() {
    // runBlocking() drops the task while the worker has no context yet, which would leave the
    // caller to be released on this thread.
    wt_->waitForStart();
    // Clearing the callback cancels a request in flight; both that and the
    // caller's release belong on the thread its replies are delivered to.
    wt_->runBlocking([this] {
        caller_->setCallback(nullptr);
        caller_.reset();
    });
    // Joined here because wt_ is declared before the locks and the condition: left to member
    // destruction, they would go first, while the worker could still be running.
    wt_.reset();
}

bool SynchronousSoapCaller::hasOutcome() const {
    std::lock_guard g(mutex_);
    return results_.has_value() || error_.has_value();
}

std::optional<SoapDictionary> SynchronousSoapCaller::callSoapMethod(const std::string& method,
                                                                    const std::string& namespace_,
                                                                    const std::string& namespaceExtension,
                                                                    const std::vector<std::string>& parameterNames,
                                                                    const std::vector<SoapParameter>& parameters,
                                                                    brv::Error* errorOut) {
    wt_->waitForStart();

    SoapCall call;
    call.method = method;
    call.namespace_ = namespace_;
    call.extension = namespaceExtension;
    if (!parameterNames.empty()) {
        call.parameterNames = parameterNames;
        call.parameters = parameters;
    }
    wt_->runBlocking([&] { doSoapCall(call); });

    // Takes the outcome, if any, leaving nothing for the next call.
    auto takeOutcome = [this](std::optional<SoapDictionary>& results, std::optional<brv::Error>& error) {
        std::lock_guard g(mutex_);
        results = std::move(results_);
        error = std::move(error_);
        // A moved-from optional still has a value, so without the resets hasOutcome() would stay
        // true after the outcome was taken.
        results_.reset();
        error_.reset();
        return results.has_value() || error.has_value();
    };

    std::optional<SoapDictionary> results;
    std::optional<brv::Error> error;
    bool found;
    {
        // The callbacks store and signal under this lock, so no signal is lost between the check
        // and the wait; a reply that came earlier is found by the check.
        std::unique_lock lock(soapConditionMutex_);
        if (!hasOutcome())
            clock_.waitFor(lock, soapCondition_, brv::Clock::Seconds(kTimeoutSeconds), [this] { return hasOutcome(); });
        found = takeOutcome(results, error);
    }

    if (!found) {
        // Cancel the request at the time-out, on the worker, so that a late
        // reply can never become the outcome of a later call.
        wt_->runBlocking([this] {
            caller_->setCallback(nullptr);
            caller_->setCallback(this);
        });
        // A reply may have come between the time-out and the cancelling; it still counts.
        std::lock_guard lock(soapConditionMutex_);
        found = takeOutcome(results, error);
    }

    if (!found) {
        const SharedTexts& texts = sharedTexts();
        brv::assignError(errorOut, brv::Error(kErrorDomain, kTimeoutCode, texts.webserviceFailure, texts.timeout));
        return std::nullopt;
    }
    if (error) {
        brv::assignError(errorOut, *error);
        return std::nullopt;
    }
    // A reply leaves no error behind, not even one from the owner's previous call.
    brv::assignError(errorOut, brv::Error());
    return results;
}

void SynchronousSoapCaller::onSoapData(const SoapDictionary& data, ISoapCaller*, const std::any&) {
    std::lock_guard lock(soapConditionMutex_);
    assignSoapResult(data, std::nullopt);
    soapCondition_.notify_all();
}

void SynchronousSoapCaller::onSoapError(const brv::Error& error, ISoapCaller*, const std::any&) {
    std::lock_guard lock(soapConditionMutex_);
    assignSoapResult(std::nullopt, error);
    soapCondition_.notify_all();
}

void SynchronousSoapCaller::assignSoapResult(std::optional<SoapDictionary> results, std::optional<brv::Error> error) {
    std::lock_guard g(mutex_);
    results_ = std::move(results);
    error_ = std::move(error);
}

void SynchronousSoapCaller::doSoapCall(const SoapCall& call) {
    // Cleared before the call starts, so that an outcome reported from within callSoapMethod() is
    // kept.
    assignSoapResult(std::nullopt, std::nullopt);
    caller_->callSoapMethod(call.method.value_or(""), call.namespace_.value_or(""), call.extension.value_or(""),
                            call.parameterNames.value_or(std::vector<std::string>{}),
                            call.parameters.value_or(std::vector<SoapParameter>{}), std::any());
}

}  // namespace groundwork
