#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "recorder/Services/REST/BRVRemoteMethodCaller.h"

namespace brivaro {

// Requests go to <base>/<service path>/<endpoint>/<method>?<name=value&...>,
// with the values percent-encoded. A reply counts when its status is 200 to
// 299 and its content type is "application/json", "text/json" or
// "text/javascript" and its body parses as JSON.
class BRVRESTMethodCaller : public BRVRemoteMethodCaller {
public:
    // Domain and codes of the failures this caller makes itself (transport
    // failures keep the HTTP client's own errors).
    static constexpr const char* kErrorDomain = "BRVRESTErrorDomain";
    static constexpr long kErrorBadStatus = -1011;
    static constexpr long kErrorUnacceptableContentType = -1016;
    static constexpr long kErrorMalformedJSON = 3840;
    static constexpr const char* kStatusKey = "HTTPStatusCode";

    explicit BRVRESTMethodCaller(std::optional<std::string> endpointName);
    // Cancels the requests still running: none of their callbacks runs.
    ~BRVRESTMethodCaller() override;
    BRVRESTMethodCaller(const BRVRESTMethodCaller&) = delete;
    BRVRESTMethodCaller& operator=(const BRVRESTMethodCaller&) = delete;

    using BRVRemoteMethodCaller::callRemoteMethod;
    std::shared_ptr<brv::http::Transfer> callRemoteMethod(const std::string& method,
                                                          const std::vector<std::string>& parameterNames,
                                                          const std::vector<std::string>& parameters,
                                                          int timeoutSeconds, Success success,
                                                          Failure failure) override;

    const std::string& servicePath() const override { return servicePath_; }
    void setServicePath(std::string servicePath) override { servicePath_ = std::move(servicePath); }
    const BRVRESTClient& client() const override { return client_; }
    void setClient(BRVRESTClient client) override { client_ = std::move(client); }
    brv::dispatch::Queue* callbackQueue() const override { return callbackQueue_; }
    void setCallbackQueue(brv::dispatch::Queue* queue) override { callbackQueue_ = queue; }

    const std::optional<std::string>& endpointName() const { return endpointName_; }

    // The request's path and query, without the base address.
    std::string pathForMethod(const std::string& method, const std::vector<std::string>& parameterNames,
                              const std::vector<std::string>& parameters) const;
    // The reply's parsed body, or the error it fails with.
    static std::optional<QJsonValue> parseReply(const brv::http::Response& response, brv::Error* error);

    // "Accept-Language" for languages in order of preference: the first with
    // q=1, each next 0.1 lower, down to 0.5.
    static std::string acceptLanguageHeader(const std::vector<std::string>& languages);
    // The fields every request of the application's REST client carries.
    static brv::http::Headers defaultHeaders();

private:
    struct InFlight {
        std::mutex mutex;
        std::uint64_t nextId = 0;
        std::map<std::uint64_t, std::shared_ptr<brv::http::Transfer>> transfers;
    };

    std::shared_ptr<InFlight> inFlight_ = std::make_shared<InFlight>();
    std::optional<std::string> endpointName_;
    std::string servicePath_;
    BRVRESTClient client_;
    brv::dispatch::Queue* callbackQueue_ = nullptr;
};

}  // namespace brivaro
