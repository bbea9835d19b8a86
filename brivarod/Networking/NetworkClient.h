#pragma once

// JSON requests to the server over a caller's UrlSession, and the shared step
// that runs any request and turns its outcome into a NetworkResult. Stateless.
// Completions run on the session's delegate queue, except for requests that
// cannot be built: those complete on the caller's thread before request()
// returns, and no task exists for them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QJsonObject>

#include "brivarod/Networking/NetworkResult.h"
#include "brivarod/Networking/ServerUrl.h"
#include "brivarod/Networking/UrlSession.h"
#include "http/HttpRequest.h"

namespace brivarod {

class NetworkClient {
public:
    enum class RequestMethod { get, post, put };

    template <class T>
    using Completion = std::function<void(NetworkResult<T>)>;
    // Reads the expected reply from an accepted body; nothing (with a reason
    // in *error) when the body is not of that form.
    template <class T>
    using Decoder = std::function<std::optional<T>(const std::string& body, std::string* error)>;
    using StatusCodes = std::vector<long>;

    // Replies of the server and the storage are small; anything larger is
    // refused by the transport instead of filling memory.
    static constexpr std::uint64_t kMaxReplyBytes = 1024 * 1024;
    static constexpr const char* kJsonContentType = "application/json";

    // "GET", "POST", "PUT".
    static std::string methodName(RequestMethod method);
    // 200 to 299.
    static StatusCodes defaultSuccessfulResponseStatusCodes();

    // A request for `url` with the daemon's settings: 60 s without progress,
    // the reply cap. Nothing else is set.
    static brv::http::Request makeRequest(RequestMethod method, const std::string& url);

    // POSTs (or the given method) `body` as JSON to https://hostname+path?parameters
    // with the session's cookies, accepts 200-299 and decodes the reply.
    template <class T>
    static std::shared_ptr<DataTask> request(RequestMethod method, const std::string& hostname, const std::string& path,
                                             const QueryParameters& parameters,
                                             const std::shared_ptr<UrlSession>& session, float priority,
                                             const QJsonObject& body, Decoder<T> decoder, Completion<T> completion) {
        return requestBytes(
            method, hostname, path, parameters, session, priority, body,
            [decoder = std::move(decoder), completion = std::move(completion)](NetworkResult<std::string> result) {
                completion(decodeResult<T>(std::move(result), decoder));
            });
    }

    // Runs a prepared request. `sendCookies` adds the session's cookies (the
    // server's API only; the storage never gets them).
    static std::shared_ptr<DataTask> execute(brv::http::Request request, const std::shared_ptr<UrlSession>& session,
                                             float priority, const StatusCodes& successfulResponseStatusCodes,
                                             bool sendCookies, Completion<std::string> completion);

    // The outcome of a finished task as a result over the reply body.
    static NetworkResult<std::string> interpret(DataTask::Outcome outcome,
                                                const StatusCodes& successfulResponseStatusCodes);

    // ["name": "value", ...], or [:] when empty.
    static std::string describeParameters(const QueryParameters& parameters);

private:
    static std::shared_ptr<DataTask> requestBytes(RequestMethod method, const std::string& hostname,
                                                  const std::string& path, const QueryParameters& parameters,
                                                  const std::shared_ptr<UrlSession>& session, float priority,
                                                  const QJsonObject& body, Completion<std::string> completion);

    template <class T>
    static NetworkResult<T> decodeResult(NetworkResult<std::string> result, const Decoder<T>& decoder) {
        if (auto* failure = std::get_if<Failure>(&result)) return std::move(*failure);
        if (std::holds_alternative<Cancelled>(result)) return Cancelled{};
        auto& success = std::get<Success<std::string>>(result);
        std::string error;
        std::optional<T> value = decoder(success.value, &error);
        if (!value)
            return Failure{NetworkClientError::decoding(std::move(error), std::move(success.value)),
                           std::move(success.response)};
        return Success<T>{std::move(*value), std::move(success.response)};
    }
};

}  // namespace brivarod
