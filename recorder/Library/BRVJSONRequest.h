#pragma once

#include <QJsonValue>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/Error.h"
#include "http/HttpRequest.h"

namespace brv::http {
class Transfer;
}

namespace recorder {

// One HTTP exchange whose body, if any, is JSON and whose answer is read as
// JSON, started and answered on the main thread. The running exchange holds
// the request, so callers need not keep it.
class BRVJSONRequest : public std::enable_shared_from_this<BRVJSONRequest> {
public:
    // Domain and code of an answer with a status above 399; the status is under
    // kHTTPStatusCodeKey.
    static constexpr const char* kErrorDomain = "Brivaro";
    static constexpr long kHTTPStatusErrorCode = 101;
    static constexpr const char* kHTTPStatusCodeKey = "HTTP_STATUS_CODE";
    // Domain of bodies that cannot be encoded or answers that are not JSON.
    static constexpr const char* kJSONErrorDomain = "BRVJSONErrorDomain";

    using Success = std::function<void(const QJsonValue& json, const brv::http::Response& response)>;
    using Failure =
        std::function<void(const std::optional<brv::Error>& error, const std::optional<brv::http::Response>& response)>;

    // `clock` times the exchange out (timeoutInterval seconds, 30 unless changed).
    static std::shared_ptr<BRVJSONRequest> initWithURL(const std::string& url, const std::string& method,
                                                       std::optional<QJsonValue> body, brv::Clock& clock);
    ~BRVJSONRequest();

    const std::string& url() const { return url_; }
    const std::string& method() const { return method_; }
    double timeoutInterval() const { return timeoutInterval_; }
    // Read when the request starts.
    void setTimeoutInterval(double seconds) { timeoutInterval_ = seconds; }
    // A header sent with the request (the daemon's access token); set before
    // the start.
    void setValueForHTTPHeaderField(const std::string& value, const std::string& field) {
        headers_.emplace_back(field, value);
    }

    // Starts the exchange; exactly one of the callbacks runs once, later, on
    // the main thread, unless the request is cancelled first. Main thread only.
    void performRequestSuccess(Success success, Failure failure);
    // Stops the exchange; no callback runs afterwards.
    void cancel();

private:
    BRVJSONRequest(std::string url, std::string method, std::optional<QJsonValue> body, brv::Clock& clock);
    void finish(const brv::http::Response& response, const std::optional<brv::Error>& transportError);
    void fail(const std::optional<brv::Error>& error, const std::optional<brv::http::Response>& response);
    void clear();

    std::string url_;
    std::string method_;
    std::optional<QJsonValue> body_;
    brv::Clock& clock_;
    double timeoutInterval_ = 30.0;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::shared_ptr<brv::http::Transfer> connection_;
    std::unique_ptr<brv::Timer> timeout_;
    // Holds the request while its exchange runs.
    std::shared_ptr<BRVJSONRequest> self_;
    Success successBlock_;
    Failure failureBlock_;
};

}  // namespace recorder
