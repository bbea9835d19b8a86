/*
 * Sends one HTTP request with an optional JSON body and reports either the parsed reply or an
 * error. performRequestSuccess stores the callbacks and starts the connection and a timeout;
 * finish judges the result, and fail reports errors. From the start until an ending the object
 * owns itself through self_, so the caller need not hold it. Each ending goes through clear, which
 * drops the callbacks, the timer and that self reference, so a late result or timer finds nothing
 * to report to.
 */
#include "recorder/Library/BRVJSONRequest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include "Groundwork/BRVAssert.h"
#include "dispatch/Dispatch.h"
#include "http/HttpClient.h"

namespace recorder {

std::shared_ptr<BRVJSONRequest> BRVJSONRequest::initWithURL(const std::string& url, const std::string& method,
                                                            std::optional<QJsonValue> body, brv::Clock& clock) {
    return std::shared_ptr<BRVJSONRequest>(new BRVJSONRequest(url, method, std::move(body), clock));
}

BRVJSONRequest::BRVJSONRequest(std::string url, std::string method, std::optional<QJsonValue> body, brv::Clock& clock)
    : url_(std::move(url)), method_(std::move(method)), body_(std::move(body)), clock_(clock) {}

BRVJSONRequest::~BRVJSONRequest() = default;

void BRVJSONRequest::performRequestSuccess(Success success, Failure failure) {
    BRV_ASSERT(brv::dispatch::mainQueue().isCurrent(), "BRVJSONRequest must be called from the main thread");
    self_ = shared_from_this();
    successBlock_ = std::move(success);
    failureBlock_ = std::move(failure);

    brv::http::Request request;
    request.method = method_;
    request.url = url_;
    for (const auto& [field, value] : headers_) request.headers.add(field, value);
    if (body_) {
        // Only an object or an array is a JSON text; anything else is refused
        // before a byte is sent.
        if (!body_->isObject() && !body_->isArray()) {
            brv::Error error(kJSONErrorDomain, QJsonParseError::IllegalValue,
                             "The request body is not a JSON object or array", std::nullopt);
            // The refusal is queued, so the failure callback runs after this method has returned,
            // as it does for a network error. No connection or timer exists yet.
            brv::dispatch::mainQueue().async([self = self_, error] { self->fail(error, std::nullopt); });
            return;
        }
        QJsonDocument document = body_->isObject() ? QJsonDocument(body_->toObject()) : QJsonDocument(body_->toArray());
        request.body = brv::http::RequestBody::fromBytes(document.toJson(QJsonDocument::Compact).toStdString());
    }
    // self_ alone keeps the request alive; the connection and the timer, which it owns, get weak
    // references so that they don't prolong its life after clear.
    std::weak_ptr<BRVJSONRequest> weak = self_;
    connection_ = brv::http::start(std::move(request), clock_, brv::http::deliverOn(brv::dispatch::mainQueue()),
                                   [weak](brv::http::Result result) {
                                       if (auto self = weak.lock()) self->finish(result.response, result.error);
                                   });
    timeout_ =
        brv::dispatch::scheduleOnce(clock_, brv::Clock::Seconds(timeoutInterval_), brv::dispatch::mainQueue(), [weak] {
            auto self = weak.lock();
            // An ended request has no connection left, so a timer that fires late does nothing.
            if (!self || !self->connection_) return;
            // Cancelling must come first, because fail releases the connection.
            self->connection_->cancel();
            self->fail(
                brv::Error(brv::http::kErrorDomain, brv::http::kErrorTimedOut, "The request timed out.", std::nullopt),
                std::nullopt);
        });
}

void BRVJSONRequest::finish(const brv::http::Response& response, const std::optional<brv::Error>& transportError) {
    if (transportError) {
        // A status of 0 means that no reply arrived, so none is passed on; otherwise the failure
        // callback also gets what was received.
        fail(transportError, response.status ? std::optional(response) : std::nullopt);
        return;
    }
    // 400 and above fail here. Lower statuses must still bring JSON: a 204 with an empty body ends
    // as a parse failure below.
    if (response.status > 399) {
        fail(brv::Error(kErrorDomain, kHTTPStatusErrorCode, {{kHTTPStatusCodeKey, std::to_string(response.status)}}),
             response);
        return;
    }
    QJsonParseError parseError{};
    QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(response.body), &parseError);
    if (parseError.error != QJsonParseError::NoError || (!document.isObject() && !document.isArray())) {
        QString reason = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                      : QStringLiteral("not a JSON object or array");
        fail(brv::Error(kJSONErrorDomain, parseError.error, "The reply is not JSON: " + reason.toStdString(),
                        std::nullopt),
             response);
        return;
    }
    Success success = successBlock_;
    QJsonValue value = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    // self_ may be the last reference, so `keep` holds the object until the callback returns.
    // Clearing comes before the call so that a callback which starts this request again does not
    // have its new state wiped.
    auto keep = self_;
    clear();
    if (success) success(value, response);
}

void BRVJSONRequest::fail(const std::optional<brv::Error>& error, const std::optional<brv::http::Response>& response) {
    // Copied out before clear empties the member; the order is the same as in finish.
    Failure failure = failureBlock_;
    auto keep = self_;
    clear();
    if (failure) failure(error, response);
}

// Ends the request without running either callback. A refused body whose failure is still queued
// also stays silent, because the callback is gone by then.
void BRVJSONRequest::cancel() {
    if (connection_) connection_->cancel();
    auto keep = self_;
    clear();
}

// URL, method, headers and body stay, so the request can be performed again. Emptying the
// callbacks also releases whatever they captured.
void BRVJSONRequest::clear() {
    if (timeout_) timeout_->stop();
    timeout_.reset();
    connection_.reset();
    successBlock_ = nullptr;
    failureBlock_ = nullptr;
    self_.reset();
}

}  // namespace recorder
