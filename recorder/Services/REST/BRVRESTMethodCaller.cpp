/*
 * Sends GET requests and turns the replies into parsed JSON or an error. callRemoteMethod builds
 * the address with pathForMethod, adds the cookies and starts a transfer; on completion the
 * handler drops the transfer from the in-flight table, stores the reply's cookies, runs parseReply
 * and calls success or failure. Calls, completions and the destructor share that table under its
 * own mutex. setClient must supply a cookie jar and a clock before the first call.
 */
#include "recorder/Services/REST/BRVRESTMethodCaller.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>

#include <cstdio>

#include "Groundwork/BRVAssert.h"
#include "Groundwork/BRVStringAdditions.h"
#include "Groundwork/BRVVersionInfo.h"
#include "dispatch/Dispatch.h"
#include "http/CookieJar.h"
#include "http/HttpClient.h"

namespace brivaro {

namespace {

// Compares the media type alone: whatever follows ";" is cut off, blanks are trimmed and case is
// ignored, so "Application/JSON; charset=utf-8" passes. A missing or blank field fails.
bool acceptableContentType(const std::optional<std::string>& field) {
    if (!field) return false;
    std::string type = field->substr(0, field->find(';'));
    const auto first = type.find_first_not_of(" \t");
    if (first == std::string::npos) return false;
    type = type.substr(first, type.find_last_not_of(" \t") - first + 1);
    for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return type == "application/json" || type == "text/json" || type == "text/javascript";
}

}  // namespace

BRVRESTMethodCaller::BRVRESTMethodCaller(std::optional<std::string> endpointName)
    : endpointName_(std::move(endpointName)) {}

std::string BRVRESTMethodCaller::acceptLanguageHeader(const std::vector<std::string>& languages) {
    std::string header;
    double quality = 1.0;
    for (const auto& language : languages) {
        // Subtracting 0.1 repeatedly is not exact in binary, so the small margin keeps the sixth
        // language even if its quality lands just under 0.5. The list ends there; "en" and "de"
        // give "en;q=1, de;q=0.9".
        if (quality < 0.5 - 1e-9) break;
        char q[16];
        std::snprintf(q, sizeof q, "%0.1g", quality);
        if (!header.empty()) header += ", ";
        header += language + ";q=" + q;
        quality -= 0.1;
    }
    return header;
}

brv::http::Headers BRVRESTMethodCaller::defaultHeaders() {
    std::vector<std::string> languages;
    for (const QString& language : QLocale::system().uiLanguages()) languages.push_back(language.toStdString());
    brv::http::Headers headers;
    headers.add("Accept-Language", acceptLanguageHeader(languages));
    headers.add("User-Agent", "Brivaro/" + groundwork::BRVVersionInfo::appVersionString() + " (Mac OS X " +
                                  groundwork::BRVVersionInfo::osVersionString() + ")");
    return headers;
}

std::string BRVRESTMethodCaller::pathForMethod(const std::string& method,
                                               const std::vector<std::string>& parameterNames,
                                               const std::vector<std::string>& parameters) const {
    // The method goes into the path unencoded, so its caller must encode any free text in it, as
    // getFolderWithName does. Names and values are encoded here.
    std::string path = servicePath_ + "/";
    if (endpointName_) path += *endpointName_ + "/";
    path += method;
    // A name without a value, or a value without a name, is dropped rather than read past the end
    // of the shorter list.
    const std::size_t count = std::min(parameterNames.size(), parameters.size());
    for (std::size_t i = 0; i < count; ++i) {
        path += i == 0 ? "?" : "&";
        path += groundwork::urlEncode(parameterNames[i]) + "=" + groundwork::urlEncode(parameters[i]);
    }
    return path;
}

// Checks the status first, then the content type, then the body, so an HTML error page with status
// 500 is reported as a bad status and not as a wrong content type. The errors made here carry the
// status in their details.
std::optional<QJsonValue> BRVRESTMethodCaller::parseReply(const brv::http::Response& response, brv::Error* error) {
    const brv::Error::Details details{{kStatusKey, std::to_string(response.status)}};
    if (response.status < 200 || response.status > 299) {
        brv::assignError(
            error, brv::Error(kErrorDomain, kErrorBadStatus,
                              "Request failed with status " + std::to_string(response.status), std::nullopt, details));
        return std::nullopt;
    }
    if (!acceptableContentType(response.headers.value("Content-Type"))) {
        brv::assignError(error, brv::Error(kErrorDomain, kErrorUnacceptableContentType,
                                           "Request failed: unacceptable content type " +
                                               response.headers.value("Content-Type").value_or("(none)"),
                                           std::nullopt, details));
        return std::nullopt;
    }
    // Wrapped in an array so that a bare null, number or text parses too.
    QJsonParseError parseError{};
    const QByteArray wrapped = "[" + QByteArray::fromStdString(response.body) + "]";
    const QJsonDocument document = QJsonDocument::fromJson(wrapped, &parseError);
    // The size check covers what the wrapping lets through: an empty body becomes "[]" with no
    // element and "1,2" becomes "[1,2]" with two, and both are refused.
    if (parseError.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1) {
        brv::assignError(error, brv::Error(kErrorDomain, kErrorMalformedJSON,
                                           std::string("The reply is not valid JSON"), std::nullopt, details));
        return std::nullopt;
    }
    return document.array().at(0);
}

std::shared_ptr<brv::http::Transfer> BRVRESTMethodCaller::callRemoteMethod(
    const std::string& method, const std::vector<std::string>& parameterNames,
    const std::vector<std::string>& parameters, int timeoutSeconds, Success success, Failure failure) {
    brv::http::Request request;
    request.method = "GET";
    request.url = client_.baseUrl + pathForMethod(method, parameterNames, parameters);
    request.headers = client_.defaultHeaders;
    BRV_ASSERT(client_.cookieJar && client_.clock, "a REST call needs the application's cookie jar and clock");
    const auto jar = client_.cookieJar;
    if (auto cookies = jar->cookieHeaderForUrl(request.url)) request.headers.set("Cookie", std::move(*cookies));
    // Both limits get the same value, so the timeout bounds the request as a whole and not just
    // its pauses.
    request.idleTimeout = std::chrono::seconds(timeoutSeconds);
    request.totalTimeout = std::chrono::seconds(timeoutSeconds);
    request.caBundlePath = client_.caBundlePath;

    // The queue is chosen when the request starts; a later setCallbackQueue affects later requests
    // only.
    brv::dispatch::Queue& queue = callbackQueue_ ? *callbackQueue_ : brv::dispatch::mainQueue();
    // The caller keeps each request until it ends: the HTTP client cancels a
    // transfer whose handle nobody holds.
    std::lock_guard lock(inFlight_->mutex);
    // The lock stays held until the transfer is in the table. Otherwise a completion on another
    // thread could erase its id before the entry was added, and the finished transfer would stay
    // there.
    const std::uint64_t id = inFlight_->nextId++;
    auto transfer =
        brv::http::start(std::move(request), *client_.clock, brv::http::deliverOn(queue),
                         [jar, id, inFlight = std::weak_ptr<InFlight>(inFlight_), success = std::move(success),
                          failure = std::move(failure)](brv::http::Result result) {
                             // The handler holds the table weakly, so it neither keeps the table
                             // alive after the caller is gone nor forms a cycle through the stored
                             // transfer. The lock ends before the callbacks run, so a callback can
                             // start another request.
                             if (const auto requests = inFlight.lock()) {
                                 std::lock_guard lock(requests->mutex);
                                 requests->transfers.erase(id);
                             }
                             // On a transport error the response is passed on only if a status had
                             // arrived; a status of 0 gives nullptr.
                             if (result.error) {
                                 if (failure)
                                     failure(*result.error, result.response.status ? &result.response : nullptr);
                                 return;
                             }
                             // Cookies are stored before the reply is judged, so those sent with a
                             // failing status are kept as well, and a callback that starts a new
                             // request already finds them in the jar.
                             jar->storeFromResponse(result.response.url, result.response.headers);
                             brv::Error error;
                             const auto body = parseReply(result.response, &error);
                             if (!body) {
                                 if (failure) failure(error, &result.response);
                                 return;
                             }
                             if (success) success(QJsonObject{{"response", *body}}, result.response);
                         });
    inFlight_->transfers.emplace(id, transfer);
    return transfer;
}

BRVRESTMethodCaller::~BRVRESTMethodCaller() {
    // The transfers are moved out under the lock and cancelled after it is released, so that
    // cancelling does not hold the mutex a completion needs.
    std::map<std::uint64_t, std::shared_ptr<brv::http::Transfer>> transfers;
    {
        std::lock_guard lock(inFlight_->mutex);
        transfers.swap(inFlight_->transfers);
    }
    for (auto& [id, transfer] : transfers) transfer->cancel();
}

}  // namespace brivaro
