/*
 * Sends one SOAP call as a single HTTP POST and hands back a reply dictionary or an error.
 * callRemoteMethod serializes the parameters into an envelope, wraps it in a request, with a byte
 * parameter as a second MIME part, and starts an operation whose completion parses the reply. An
 * operation reports at most one outcome: cancel and the transfer's completion compete for a flag
 * under a mutex, and the loser stays silent. The completion holds the operation only weakly, so
 * the returned pointer must be kept until the outcome arrives.
 */
#include "recorder/Liftwell/Server/BRVSOAPMethodCaller.h"

#include <regex.h>
#include <sys/utsname.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "Groundwork/BRVLog.h"
#include "base/Bundle.h"
#include "dispatch/Dispatch.h"
#include "recorder/Liftwell/Server/BRVSOAPXMLAccumulator.h"
#include "xml/XMLEscape.h"

using namespace groundwork;

namespace liftwell {

namespace {

const char* const kXopNamespace = "http://www.w3.org/2004/08/xop/include";

// Strips slashes from both ends only: "/a/b/" gives "a/b". Text made of slashes alone gives an
// empty string, and past that check the last non-slash surely exists, so the length cannot wrap.
std::string trimmedSlashes(const std::string& text) {
    const auto first = text.find_first_not_of('/');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of('/') - first + 1);
}

// Part 0 is the envelope and part 1 the bytes. The xop:Include reference and the part's Content-ID
// header both take their id from here, because the receiver finds the attachment by matching them.
std::string contentID(int part) {
    return std::string(BRVSOAPMethodCaller::kContentIDBase) + "/" + std::to_string(part);
}

bool isBlankText(const std::string& text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

// to_chars ignores the process locale, so a real never gets a decimal comma, and it writes the
// shortest digits that read back to the same value. No int64, uint64 or double comes near 64
// characters in that form, which is why the error result is dropped.
template <class Number>
std::string decimal(Number value) {
    char buffer[64];
    const auto [end, ignored] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, end);
}

}  // namespace

BRVCallbackQueue mainCallbackQueue() {
    return [](std::function<void()> task) { brv::dispatch::mainQueue().async(std::move(task)); };
}

BRVCallbackQueue globalCallbackQueue() {
    return [](std::function<void()> task) { brv::dispatch::globalAsync(std::move(task)); };
}

BRVSOAPNumber BRVSOAPNumber::int32(std::int32_t value) { return {Kind::Int32, decimal(value)}; }
BRVSOAPNumber BRVSOAPNumber::int64(std::int64_t value) { return {Kind::Int64, decimal(value)}; }
BRVSOAPNumber BRVSOAPNumber::uint64(std::uint64_t value) { return {Kind::UInt64, decimal(value)}; }
BRVSOAPNumber BRVSOAPNumber::real(double value) { return {Kind::Double, decimal(value)}; }
BRVSOAPNumber BRVSOAPNumber::boolean(bool value) { return {Kind::Bool, value ? "1" : "0"}; }

std::string BRVHTTPClient::urlForPath(const std::string& servicePath) const {
    std::string base = baseURL;
    const auto scheme = base.find("://");
    const auto pathStart = scheme == std::string::npos ? std::string::npos : base.find('/', scheme + 3);
    // back() needs a non-empty string, which a found path slash guarantees.
    if (pathStart != std::string::npos && base.back() != '/') base += '/';
    return base + servicePath;
}

// An empty executable name falls back to the bundle identifier and an empty short version to the
// build version. If uname fails the release is left blank and the header is still built.
std::string BRVHTTPClient::defaultUserAgent() {
    const brv::BundleInfo info = brv::Bundle::main().info();
    const std::string name = !info.executableName.empty() ? info.executableName : info.identifier;
    const std::string version = !info.shortVersion.empty() ? info.shortVersion : info.buildVersion;
    struct utsname system {};
    const std::string release = ::uname(&system) == 0 ? system.release : "";
    return name + "/" + version + " (Linux " + release + ")";
}

std::string BRVHTTPClient::acceptLanguageFor(const std::vector<std::string>& languages) {
    std::string header;
    double q = 1.0;
    for (const std::string& language : languages) {
        char weight[16];
        // One significant digit prints the weights as 1, 0.9, 0.8 and so on.
        std::snprintf(weight, sizeof weight, "%0.1g", q);
        header += (header.empty() ? "" : ", ") + language + ";q=" + weight;
        // Repeated subtraction of 0.1 lands slightly above 0.5, so the small tolerance is what
        // makes the loop stop there. The sixth language is therefore the last one written; without
        // the tolerance a seventh would follow with 0.4.
        if (q <= 0.5 + 1e-9) break;
        q -= 0.1;
    }
    return header;
}

// Traced for "en_GB.UTF-8:fr": the first item loses its ".UTF-8" suffix and becomes "en-GB", the
// second stays "fr", and the header reads "en-GB;q=1, fr;q=0.9".
std::string BRVHTTPClient::acceptLanguageForLocale(const std::string& locale) {
    std::vector<std::string> languages;
    const std::string& list = locale;
    std::size_t start = 0;
    while (start <= list.size()) {
        const auto colon = list.find(':', start);
        std::string item = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // The suffix goes before the comparison below, so "C.UTF-8" is recognised as "C" and
        // skipped. Empty items, as from a trailing colon, are skipped too.
        item = item.substr(0, item.find_first_of(".@"));
        for (char& c : item)
            if (c == '_') c = '-';
        if (!item.empty() && item != "C" && item != "POSIX") languages.push_back(item);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (languages.empty()) languages.push_back("en");
    return acceptLanguageFor(languages);
}

// Several transport codes fold into one URL error, for example 18 and 56 both become a lost
// connection, and a code not listed becomes unknown. The original number stays readable under
// "transportcode".
brv::Error urlErrorFromTransportError(const brv::Error& transport) {
    long code = kURLErrorUnknown;
    switch (transport.code()) {
    case 28: code = kURLErrorTimedOut; break;
    case 6:
    case 5: code = kURLErrorCannotFindHost; break;
    case 7: code = kURLErrorCannotConnectToHost; break;
    case 16:
    case 18:
    case 52:
    case 55:
    case 56: code = kURLErrorNetworkConnectionLost; break;
    default: break;
    }
    brv::Error error(kURLErrorDomain, code, transport.localizedDescription(), transport.localizedFailureReason(),
                     transport.details());
    error.details()["transportcode"] = std::to_string(transport.code());
    return error;
}

BRVHTTPRequestOperation::BRVHTTPRequestOperation(BRVCallbackQueue queue, Success success, Failure failure)
    : queue_(std::move(queue)), success_(std::move(success)), failure_(std::move(failure)) {}

// weak_from_this yields a usable pointer only when a shared_ptr already owns the operation, so
// create it with make_shared before calling this.
void BRVHTTPRequestOperation::start(brv::http::Request request, brv::Clock& clock) {
    // The completion does not keep the operation: whoever started it holds it
    // for as long as the outcome is wanted (the blocking caller until its next
    // call), and a request is freed with its body once nobody does.
    auto transfer =
        brv::http::start(std::move(request), clock, queue_, [weak = weak_from_this()](brv::http::Result result) {
            if (auto self = weak.lock()) self->finish(std::move(result));
        });
    // The transfer is already running here, so a cancel or the completion may have come first. In
    // that case nobody else would stop or release this transfer, so it is cancelled instead of
    // stored.
    std::lock_guard lock(mutex_);
    if (cancelled_ || finished_) {
        transfer->cancel();
        return;
    }
    transfer_ = std::move(transfer);
}

bool BRVHTTPRequestOperation::claim() {
    // Declared before the lock so that it is destroyed after it: if this is the last reference,
    // the transfer is torn down with the mutex already released.
    std::shared_ptr<brv::http::Transfer> transfer;
    std::lock_guard lock(mutex_);
    if (finished_) return false;
    finished_ = true;
    // The transfer's completion holds this operation: letting go of the
    // transfer here breaks the cycle, or every request (and its body) would
    // stay in memory for the life of the process.
    transfer = std::move(transfer_);
    return true;
}

void BRVHTTPRequestOperation::cancel() {
    std::shared_ptr<brv::http::Transfer> transfer;
    {
        // The lock covers only the flag and the copy of the pointer. Calling into the transfer
        // while holding it could deadlock if its completion ran and tried to claim.
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        transfer = transfer_;
    }
    if (transfer) transfer->cancel();
    // A completion that claimed first has its own outcome to deliver, so no cancellation failure
    // is added. A second cancel also ends here.
    if (!claim()) return;
    // Only the claim's winner touches the block, so moving it out needs no lock. The queued task
    // owns the block rather than the operation, and the cancellation is still delivered if the
    // operation is dropped meanwhile.
    Failure failure = std::move(failure_);
    queue_([failure] {
        failure(brv::Error(kURLErrorDomain, kURLErrorCancelled, "cancelled", std::nullopt), std::nullopt);
    });
}

bool BRVHTTPRequestOperation::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void BRVHTTPRequestOperation::finish(brv::http::Result result) {
    if (!claim()) return;
    if (result.error) {
        failure_(urlErrorFromTransportError(*result.error), std::nullopt);
        return;
    }
    BRVHTTPResponse response{result.response.status, result.response.headers};
    // Redirects are not followed, so a 302 also ends here as a failure. Unlike a transport error,
    // this one passes the response along, which lets callRemoteMethod read the server's error
    // header.
    if (response.status < 200 || response.status > 299) {
        brv::Error error(kHTTPClientErrorDomain, kHTTPClientBadServerResponse,
                         "Request failed: " + std::to_string(response.status), std::nullopt,
                         {{kHTTPStatusKey, std::to_string(response.status)}});
        failure_(error, response);
        return;
    }
    success_(response, result.response.body);
}

// Results go to the main queue unless setCallbackQueue changes that. Each operation copies the
// queue when its call is made, so a change affects later calls only.
BRVSOAPMethodCaller::BRVSOAPMethodCaller(std::string soapNamespace, std::string soapNamespaceExtension,
                                         brv::Clock& clock)
    : soapNamespace_(std::move(soapNamespace)),
      soapNamespaceExtension_(std::move(soapNamespaceExtension)),
      clock_(clock),
      callbackQueue_(mainCallbackQueue()) {}

std::string BRVSOAPMethodCaller::combineNamespace(const std::string& ns, const std::string& extension,
                                                  const std::string& soapAction) {
    std::string joined = trimmedSlashes(ns);
    if (!extension.empty()) joined += "/" + trimmedSlashes(extension);
    if (!soapAction.empty()) return joined + "/" + trimmedSlashes(soapAction);
    return joined + "/";
}

std::string BRVSOAPMethodCaller::serializeCharacters(const std::string& text) {
    return brv::xml::escapeXMLText(text, brv::xml::EscapedQuotes::Both);
}

// Reached for numbers nested in a dictionary or array; a number that is itself a parameter is
// written without a type tag by createSOAPBodyFromMethod.
std::string BRVSOAPMethodCaller::serializeNumber(const BRVSOAPNumber& number) {
    switch (number.kind) {
    case BRVSOAPNumber::Kind::Int32: return "<int>" + number.text + "</int>";
    case BRVSOAPNumber::Kind::Double: return number.text;
    default: return "<double>" + number.text + "</double>";
    }
}

// Recurses through dictionaries and arrays. Dictionary keys become element names, while array
// elements are simply joined with no wrapper of their own. Null and byte values contribute no
// text.
std::string BRVSOAPMethodCaller::serializeObject(const BRVSOAPParameter& value) {
    struct Visitor {
        std::string operator()(const BRVSOAPNull&) const { return {}; }
        std::string operator()(const std::string& text) const { return serializeCharacters(text); }
        std::string operator()(const BRVSOAPNumber& number) const { return serializeNumber(number); }
        std::string operator()(const BRVSOAPDictionary& dictionary) const {
            std::string out;
            for (const auto& [key, element] : dictionary)
                out += "<" + key + ">" + serializeObject(element) + "</" + key + ">";
            return out;
        }
        std::string operator()(const BRVSOAPArray& array) const {
            std::string out;
            for (const BRVSOAPParameter& element : array) out += serializeObject(element);
            return out;
        }
        std::string operator()(const BRVGuid& guid) const { return guid.soapParameterValue(); }
        std::string operator()(const BRVSOAPData&) const { return {}; }
    };
    return std::visit(Visitor{}, value.value());
}

int BRVSOAPMethodCaller::bufferIndex(const std::vector<BRVSOAPParameter>& parameters) {
    int index = -1;
    for (std::size_t i = 0; i < parameters.size(); ++i)
        if (parameters[i].data()) index = static_cast<int>(i);
    return index;
}

// Names and values pair up by position, and the loop stops at the shorter list. A null parameter
// leaves out its element altogether, whereas an empty string still writes an empty one.
std::string BRVSOAPMethodCaller::createSOAPBodyFromMethod(const std::string& method,
                                                          const std::vector<std::string>& parameterNames,
                                                          const std::vector<BRVSOAPParameter>& parameters,
                                                          int bufferIndex) const {
    std::string body;
    for (std::size_t i = 0; i < parameters.size() && i < parameterNames.size(); ++i) {
        const BRVSOAPParameter& value = parameters[i];
        if (value.isNull()) continue;
        std::string content;
        // The bytes stay out of the XML; this reference points to the second MIME part that
        // requestWithEnvelope writes.
        if (static_cast<int>(i) == bufferIndex)
            content =
                std::string("<xop:Include xmlns:xop=\"") + kXopNamespace + "\" href=\"cid:" + contentID(1) + "\"/>";
        else if (const auto* number = std::get_if<BRVSOAPNumber>(&value.value()))
            content = number->text;
        else
            content = serializeObject(value);
        body += "<" + parameterNames[i] + ">" + content + "</" + parameterNames[i] + ">";
    }
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns=\"" +
           soapNamespace_ + "\"><soap:Body><" + method + " xmlns=\"" + combineNamespace(soapNamespace_, "", "") +
           "\">" + body + "</" + method + "></soap:Body></soap:Envelope>";
}

brv::http::Request BRVSOAPMethodCaller::requestWithEnvelope(const std::string& envelope, const BRVSOAPData* buffer,
                                                            const std::string& soapMethod) const {
    brv::http::Request request;
    request.method = "POST";
    request.url = client_.urlForPath(servicePath_);
    request.caBundlePath = client_.caBundlePath;
    request.idleTimeout = std::chrono::seconds(60);
    request.followRedirects = false;
    request.headers.add("User-Agent", client_.userAgent);
    request.headers.add("Accept-Language", client_.acceptLanguage);
    if (!buffer) {
        request.headers.add("Content-Type", "text/xml; charset=utf-8");
        request.body = brv::http::RequestBody::fromBytes(envelope);
    } else {
        const std::string boundary = kMTOMBoundary;
        // A null byte pointer is sent as an empty attachment. The conditional yields a temporary
        // string, which the reference keeps alive to the end of this block.
        const std::string& data = buffer->bytes ? *buffer->bytes : std::string();
        std::string body;
        // The extra 512 bytes cover the boundaries and part headers, so a large chunk is not
        // copied again by a growing string.
        body.reserve(envelope.size() + data.size() + 512);
        body += "--" + boundary + "\r\n";
        body += "Content-Type: application/xop+xml; charset=UTF-8; type=\"text/xml\"\r\n";
        body += "Content-ID: <" + contentID(0) + ">\r\n\r\n";
        body += envelope;
        // The line break before each boundary belongs to the delimiter, not to the part, so the
        // attachment's bytes arrive unchanged.
        body += "\r\n--" + boundary + "\r\n";
        body += "Content-Type: application/octet-stream\r\n";
        body += "Content-Transfer-Encoding: binary\r\n";
        body += "Content-ID: <" + contentID(1) + ">\r\n\r\n";
        body += data;
        body += "\r\n--" + boundary + "--\r\n";
        request.headers.add("Content-Type", "multipart/related;type=\"application/xop+xml\";boundary=" + boundary +
                                                ";start=\"" + contentID(0) + "\";start-info=\"text/xml\"");
        request.body = brv::http::RequestBody::fromBytes(std::move(body));
    }
    // The action includes the namespace extension, but the method element's namespace in the
    // envelope does not.
    request.headers.add("SOAPAction",
                        "\"" + combineNamespace(soapNamespace_, soapNamespaceExtension_, soapMethod) + "\"");
    return request;
}

std::optional<SoapDictionary> BRVSOAPMethodCaller::soapResultsFromData(const std::string& body,
                                                                       const std::string& method,
                                                                       const std::optional<std::string>& boundary,
                                                                       brv::Error* error, bool logSoap) {
    std::string xml = body;
    // A multipart reply is read as one part: the XML runs from the first blank line to the closing
    // delimiter.
    if (boundary) {
        const auto blank = body.find("\r\n\r\n");
        // The closing delimiter is a line break, two dashes, the boundary and two dashes, which
        // makes the boundary's length plus 6. If another line break follows it, the cut leaves one
        // line break after the XML, which is harmless there.
        const std::size_t trailer = boundary->size() + 6;
        // The sizes are unsigned, so the length is compared with the trailer before subtracting. A
        // reply too short to hold a part becomes empty XML.
        if (blank == std::string::npos || body.size() < trailer || body.size() - trailer < blank + 4)
            xml.clear();
        else
            xml = body.substr(blank + 4, body.size() - trailer - (blank + 4));
    }
    if (logSoap) BRVLog("%s", xml.c_str());
    BRVSOAPXMLAccumulator accumulator(method + "Response", method + "Result");
    brv::xml::SaxParser parser(accumulator);
    parser.parse(xml);
    const std::optional<SoapDictionary> accumulated = accumulator.finalValue();
    if (!accumulated) {
        brv::assignError(error,
                         brv::Error(kBrivaroErrorDomain, 87, "Webservice Failure",
                                    "Failed to parse server response for method " + method, {{kResponseBodyKey, xml}}));
        return std::nullopt;
    }
    const auto response = accumulated->find("response");
    if (response != accumulated->end()) {
        // Lifts the result up one level: a "response" holding "UploadResult" becomes a "response"
        // holding that result's value. An empty dictionary is replaced by a default SoapValue, and
        // a reply without a result element is returned as accumulated.
        if (const SoapValue* result = response->second.find(method + "Result")) {
            const auto* asDictionary = result->dictionary();
            return SoapDictionary{{"response", asDictionary && asDictionary->empty() ? SoapValue() : *result}};
        }
    }
    return accumulated;
}

std::shared_ptr<BRVHTTPRequestOperation> BRVSOAPMethodCaller::callRemoteMethod(
    const std::string& method, const std::vector<std::string>& parameterNames,
    const std::vector<BRVSOAPParameter>& parameters, Success success, Failure failure) {
    const int dataIndex = bufferIndex(parameters);
    const std::string envelope = createSOAPBodyFromMethod(method, parameterNames, parameters, dataIndex);
    if (logSoap_) BRVLog("Calling SOAP method with XML: %s", envelope.c_str());
    const BRVSOAPData* data = dataIndex >= 0 ? parameters[static_cast<std::size_t>(dataIndex)].data() : nullptr;
    brv::http::Request request = requestWithEnvelope(envelope, data, method);
    // Copied so that the blocks do not refer to this caller and may run after it is gone.
    const bool logSoap = logSoap_;
    auto operation = std::make_shared<BRVHTTPRequestOperation>(
        callbackQueue_,
        [method, success, failure, logSoap](const BRVHTTPResponse& response, const std::string& body) {
            std::optional<std::string> boundary;
            // A missing or blank content type, or one without a boundary, leaves this unset and
            // the whole body is parsed as XML.
            if (auto type = response.headers.value("Content-Type"); type && !isBlankText(*type))
                boundary = MTOMBoundary(type);
            brv::Error error;
            std::optional<SoapDictionary> reply = soapResultsFromData(body, method, boundary, &error, logSoap);
            if (!reply) {
                failure(error, response);
                return;
            }
            success(*reply, response);
        },
        [failure](const brv::Error& error, const std::optional<BRVHTTPResponse>& response) {
            BRVLog("%s", error.localizedDescription().c_str());
            brv::Error copy = error;
            // A cancellation or transport failure has no response, and so no server code to copy.
            if (response)
                if (auto code = response->headers.value(kServerErrorCodeKey))
                    copy.details()[kServerErrorCodeKey] = *code;
            failure(copy, response);
        });
    operation->start(std::move(request), clock_);
    return operation;
}

// For `multipart/related; boundary="abc"; type=x` the group captures up to the semicolon, quotes
// included, and the trim leaves abc. No boundary parameter gives nothing, while one made only of
// quotes gives an empty string.
std::optional<std::string> MTOMBoundary(const std::optional<std::string>& contentType) {
    if (!contentType) return std::nullopt;
    regex_t expression;
    if (regcomp(&expression, "boundary=([^;]*);?", REG_EXTENDED) != 0) return std::nullopt;
    regmatch_t groups[2];
    std::optional<std::string> result;
    if (regexec(&expression, contentType->c_str(), 2, groups, 0) == 0 && groups[1].rm_so >= 0)
        result = contentType->substr(static_cast<std::size_t>(groups[1].rm_so),
                                     static_cast<std::size_t>(groups[1].rm_eo - groups[1].rm_so));
    regfree(&expression);
    if (!result) return std::nullopt;
    const auto first = result->find_first_not_of('"');
    if (first == std::string::npos) return std::string();
    return result->substr(first, result->find_last_not_of('"') - first + 1);
}

// Positions 0 to 63 map to the base64 alphabet, for example 26 to 'a' and 62 to '+'; anything
// outside gives a null character instead of reading past the table.
char b64char(int position) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return position >= 0 && position < 64 ? alphabet[position] : '\0';
}

}  // namespace liftwell
