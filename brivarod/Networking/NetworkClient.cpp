/*
 * Builds JSON requests to the server, runs requests as tasks on a caller's session and sorts each
 * outcome into success, failure or cancellation. requestBytes assembles address, header and body
 * and passes them to execute, which also takes requests prepared elsewhere. When the task ends,
 * interpret turns its outcome into the one result that the completion receives. Nothing is kept
 * here between calls: what the completion needs travels in the closure given to the task.
 */
#include "brivarod/Networking/NetworkClient.h"

#include <algorithm>

#include <QJsonDocument>

namespace brivarod {

std::string NetworkClient::methodName(RequestMethod method) {
    switch (method) {
    case RequestMethod::get: return "GET";
    case RequestMethod::post: return "POST";
    case RequestMethod::put: return "PUT";
    }
    // Reached only by a value outside the enumeration; without a default case the compiler can
    // warn when a new method is left out above.
    return "GET";
}

NetworkClient::StatusCodes NetworkClient::defaultSuccessfulResponseStatusCodes() {
    StatusCodes codes;
    for (long code = 200; code <= 299; ++code) codes.push_back(code);
    return codes;
}

brv::http::Request NetworkClient::makeRequest(RequestMethod method, const std::string& url) {
    brv::http::Request request;
    request.method = methodName(method);
    request.url = url;
    request.idleTimeout = std::chrono::seconds(60);
    request.maxResponseBytes = kMaxReplyBytes;
    return request;
}

// For reading in error messages, not for parsing: a=1 and b=2 give ["a": "1", "b": "2"], and
// quotes inside a value are not escaped.
std::string NetworkClient::describeParameters(const QueryParameters& parameters) {
    if (parameters.empty()) return "[:]";
    std::string text = "[";
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (i > 0) text += ", ";
        text += "\"" + parameters[i].first + "\": \"" + parameters[i].second + "\"";
    }
    return text + "]";
}

std::shared_ptr<DataTask> NetworkClient::requestBytes(RequestMethod method, const std::string& hostname,
                                                      const std::string& path, const QueryParameters& parameters,
                                                      const std::shared_ptr<UrlSession>& session, float priority,
                                                      const QJsonObject& body, Completion<std::string> completion) {
    const std::optional<std::string> url = makeServerUrl(hostname, path, parameters);
    if (!url) {
        completion(
            Failure{NetworkClientError::internal("Could not create URL using hostname: " + hostname +
                                                 ", path: " + path + ", parameters: " + describeParameters(parameters)),
                    std::nullopt});
        return nullptr;
    }
    brv::http::Request request = makeRequest(method, *url);
    request.headers.set("Content-Type", kJsonContentType);
    // A JSON object always encodes; there is no encoding failure to report.
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
    // An empty object still sends the two bytes {}, and a GET carries its body too.
    request.body =
        brv::http::RequestBody::fromBytes(std::string(json.constData(), static_cast<std::size_t>(json.size())));
    return execute(std::move(request), session, priority, defaultSuccessfulResponseStatusCodes(), /*sendCookies=*/true,
                   std::move(completion));
}

std::shared_ptr<DataTask> NetworkClient::execute(brv::http::Request request, const std::shared_ptr<UrlSession>& session,
                                                 float priority, const StatusCodes& successfulResponseStatusCodes,
                                                 bool sendCookies, Completion<std::string> completion) {
    // The status codes are copied into the closure because the caller's list may be gone when the
    // task ends.
    auto task = session->dataTask(std::move(request), sendCookies,
                                  [codes = successfulResponseStatusCodes, completion = std::move(completion)](
                                      DataTask::Outcome outcome) { completion(interpret(std::move(outcome), codes)); });
    task->setPriority(priority);
    task->resume();
    return task;
}

// The order of the checks matters: cancellation outranks an error, and an error outranks the
// status, so a transfer that broke off after a 200 is still a failure.
NetworkResult<std::string> NetworkClient::interpret(DataTask::Outcome outcome,
                                                    const StatusCodes& successfulResponseStatusCodes) {
    if (outcome.cancelled) return Cancelled{};
    brv::http::Response& response = outcome.result.response;
    if (outcome.result.error) {
        const brv::Error& error = *outcome.result.error;
        // libcurl's "aborted by callback": a transfer stopped on our side.
        if (error.domain() == brv::http::kErrorDomain && error.code() == 42) return Cancelled{};
        std::optional<brv::http::Response> partial;
        // Status 0 means that no reply head arrived. Otherwise the partial reply goes along, so a
        // failure may carry a response with status 200.
        if (response.status != 0) partial = std::move(response);
        return Failure{NetworkClientError::network(error), std::move(partial)};
    }
    if (response.status == 0)
        return Failure{NetworkClientError::internal("Unexpected response type: nil"), std::nullopt};
    const bool accepted = std::find(successfulResponseStatusCodes.begin(), successfulResponseStatusCodes.end(),
                                    response.status) != successfulResponseStatusCodes.end();
    if (!accepted) {
        // Copied, not moved: the error and the response in the failure each keep the body.
        std::string body = response.body;
        const long status = response.status;
        return Failure{NetworkClientError::unsuccessfulStatus(status, std::move(body)), std::move(response)};
    }
    std::string body = std::move(response.body);
    // A moved-from string has an unspecified value, so it is emptied explicitly; on success the
    // body is found only in the result's value.
    response.body.clear();
    return Success<std::string>{std::move(body), std::move(response)};
}

}  // namespace brivarod
