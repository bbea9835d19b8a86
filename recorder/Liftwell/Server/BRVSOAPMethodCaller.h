#pragma once

// The daemon's own SOAP 1.1 client for the server's upload receiver: writes
// the envelope of a method call, sends a byte parameter as an MTOM/XOP
// attachment, turns the reply into the SOAP reply dictionary and copies the
// server's "X-BRVErrorCode" header into failures.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Groundwork/SOAP/SoapValue.h"
#include "base/Error.h"
#include "http/HttpClient.h"
#include "recorder/Liftwell/Server/BRVSOAPParameter.h"

namespace brv {
class Clock;
}

namespace liftwell {

using groundwork::SoapDictionary;
using groundwork::SoapValue;

// Runs a task where a caller's results belong (a queue, the global pool).
using BRVCallbackQueue = std::function<void(std::function<void()>)>;
BRVCallbackQueue mainCallbackQueue();
BRVCallbackQueue globalCallbackQueue();

// The HTTP side every request of one client shares.
struct BRVHTTPClient {
    std::string baseURL;
    std::optional<std::string> caBundlePath;  // the process's default when unset
    std::string userAgent = defaultUserAgent();
    std::string acceptLanguage = acceptLanguageForLocale("");

    // The base URL (with "/" added to a non-empty path that lacks one)
    // followed by the service path.
    std::string urlForPath(const std::string& servicePath) const;

    // "<executable>/<version> (Linux <release>)".
    static std::string defaultUserAgent();
    // The user's languages as LANGUAGE ("en_GB:fr") or LANG ("en_GB.UTF-8")
    // give them, as "en-GB;q=1, fr;q=0.9", down to the first with q <= 0.5;
    // English without any.
    static std::string acceptLanguageForLocale(const std::string& locale);
    static std::string acceptLanguageFor(const std::vector<std::string>& languages);
};

struct BRVHTTPResponse {
    long status = 0;
    brv::http::Headers headers;
};

// One request in flight. cancel() ends it with a cancellation failure, once.
// Dropping the last reference stops the request without an outcome.
class BRVHTTPRequestOperation : public std::enable_shared_from_this<BRVHTTPRequestOperation> {
public:
    using Success = std::function<void(const BRVHTTPResponse& response, const std::string& body)>;
    using Failure = std::function<void(const brv::Error& error, const std::optional<BRVHTTPResponse>& response)>;

    BRVHTTPRequestOperation(BRVCallbackQueue queue, Success success, Failure failure);
    // The request's idle time-out is measured on `clock`, which outlives it.
    void start(brv::http::Request request, brv::Clock& clock);
    void cancel();
    bool isCancelled() const;

private:
    void finish(brv::http::Result result);
    // True for the one caller that gets to end the operation.
    bool claim();

    BRVCallbackQueue queue_;
    Success success_;
    Failure failure_;
    mutable std::mutex mutex_;
    std::shared_ptr<brv::http::Transfer> transfer_;
    bool finished_ = false;
    bool cancelled_ = false;
};

class BRVSOAPMethodCaller {
public:
    using Success = std::function<void(const SoapDictionary& reply, const BRVHTTPResponse& response)>;
    using Failure = std::function<void(const brv::Error& error, const std::optional<BRVHTTPResponse>& response)>;

    // The content ids of the two MTOM parts are this base followed by "/0" and "/1".
    static constexpr const char* kContentIDBase = "http://tempuri.org";
    // Long and odd enough never to occur inside a chunk's bytes by chance.
    static constexpr const char* kMTOMBoundary = "Liftwell-MTOM-7c3f9a1e5b2d48a6";

    // Each request's idle time-out is measured on `clock`, which outlives the caller.
    BRVSOAPMethodCaller(std::string soapNamespace, std::string soapNamespaceExtension, brv::Clock& clock);

    // One POST; exactly one of the blocks later runs, on the callback queue,
    // never inside this call. Returns the operation, for cancelling.
    std::shared_ptr<BRVHTTPRequestOperation> callRemoteMethod(const std::string& method,
                                                              const std::vector<std::string>& parameterNames,
                                                              const std::vector<BRVSOAPParameter>& parameters,
                                                              Success success, Failure failure);

    // The pieces, public for their tests.
    static std::string combineNamespace(const std::string& ns, const std::string& extension,
                                        const std::string& soapAction);
    static std::string serializeObject(const BRVSOAPParameter& value);
    static std::string serializeNumber(const BRVSOAPNumber& number);
    static std::string serializeCharacters(const std::string& text);
    // Index of the last byte parameter, or -1.
    static int bufferIndex(const std::vector<BRVSOAPParameter>& parameters);
    std::string createSOAPBodyFromMethod(const std::string& method, const std::vector<std::string>& parameterNames,
                                         const std::vector<BRVSOAPParameter>& parameters, int bufferIndex) const;
    brv::http::Request requestWithEnvelope(const std::string& envelope, const BRVSOAPData* buffer,
                                           const std::string& soapMethod) const;
    // Success: the reply dictionary. Error 87 when the response element is missing.
    static std::optional<SoapDictionary> soapResultsFromData(const std::string& body, const std::string& method,
                                                             const std::optional<std::string>& boundary,
                                                             brv::Error* error, bool logSoap = false);

    const std::string& soapNamespace() const { return soapNamespace_; }
    const std::string& servicePath() const { return servicePath_; }
    void setServicePath(std::string path) { servicePath_ = std::move(path); }
    BRVHTTPClient& client() { return client_; }
    void setClient(BRVHTTPClient client) { client_ = std::move(client); }
    void setCallbackQueue(BRVCallbackQueue queue) { callbackQueue_ = std::move(queue); }
    bool logSoap() const { return logSoap_; }
    void setLogSoap(bool on) { logSoap_ = on; }

private:
    std::string soapNamespace_;
    std::string soapNamespaceExtension_;
    brv::Clock& clock_;
    std::string servicePath_;
    BRVHTTPClient client_;
    BRVCallbackQueue callbackQueue_;
    bool logSoap_ = false;
};

// The boundary parameter of a multipart content type, quotes trimmed.
std::optional<std::string> MTOMBoundary(const std::optional<std::string>& contentType);
char b64char(int position);

// A transport failure as a URL loading error (cancellation, time-out and
// lost connections keep the numbers the job service looks for).
brv::Error urlErrorFromTransportError(const brv::Error& transport);

}  // namespace liftwell
