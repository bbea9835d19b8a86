#pragma once

#include <QJsonObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"
#include "http/Headers.h"
#include "http/HttpRequest.h"

namespace brv {
class Clock;
}
namespace brv::dispatch {
class Queue;
}
namespace brv::http {
class CookieJar;
class Transfer;
}  // namespace brv::http

namespace brivaro {

// What a REST caller sends its requests with: the site's base address, the
// fields every request carries, the trust and cookie settings and the clock.
struct BRVRESTClient {
    std::string baseUrl;  // "https://<host>"
    brv::http::Headers defaultHeaders;
    std::optional<std::string> caBundlePath;
    // Required: the signed-in application's cookie storage, which its sign-in filled.
    std::shared_ptr<brv::http::CookieJar> cookieJar;
    // Required: the program's one clock, which times every request out.
    brv::Clock* clock = nullptr;
};

// Sends one GET request to a named method of an API endpoint and hands back
// the parsed JSON body.
class BRVRemoteMethodCaller {
public:
    // `result` holds the parsed body under "response" (a JSON null body gives null).
    using Success = std::function<void(const QJsonObject& result, const brv::http::Response& response)>;
    // `response` is nullptr when no reply arrived.
    using Failure = std::function<void(const brv::Error& error, const brv::http::Response* response)>;

    static constexpr int kDefaultTimeoutSeconds = 30;

    virtual ~BRVRemoteMethodCaller() = default;

    std::shared_ptr<brv::http::Transfer> callRemoteMethod(const std::string& method,
                                                          const std::vector<std::string>& parameterNames,
                                                          const std::vector<std::string>& parameters, Success success,
                                                          Failure failure) {
        return callRemoteMethod(method, parameterNames, parameters, kDefaultTimeoutSeconds, std::move(success),
                                std::move(failure));
    }
    // Names and values are parallel. Returns the started request at once;
    // the caller keeps it running until it ends or the caller goes.
    virtual std::shared_ptr<brv::http::Transfer> callRemoteMethod(const std::string& method,
                                                                  const std::vector<std::string>& parameterNames,
                                                                  const std::vector<std::string>& parameters,
                                                                  int timeoutSeconds, Success success,
                                                                  Failure failure) = 0;

    virtual const std::string& servicePath() const = 0;
    virtual void setServicePath(std::string servicePath) = 0;
    virtual const BRVRESTClient& client() const = 0;
    virtual void setClient(BRVRESTClient client) = 0;
    // nullptr: the main queue.
    virtual brv::dispatch::Queue* callbackQueue() const = 0;
    virtual void setCallbackQueue(brv::dispatch::Queue* queue) = 0;
};

}  // namespace brivaro
