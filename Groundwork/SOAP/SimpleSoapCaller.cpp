/*
 * Turns a method name and its parameters into an HTTP POST and turns the outcome into one call on
 * the owner's callback. callSoapMethod writes the envelope, wraps it as multipart when a parameter
 * is a byte buffer, and starts a transfer whose result comes back through a Qt object on the
 * calling thread. didReceiveResult then splits the outcome: transport errors go to
 * connectionDidFail, every HTTP status to connectionDidFinishLoading. The URL and callback have to
 * be set before a call. The response fields, method name and state belong to the latest call
 * alone, which is why a new call first cancels the one in flight.
 */
#include "Groundwork/SOAP/SimpleSoapCaller.h"

#include <QObject>
#include <QThread>

#include "Groundwork/BRVLog.h"
#include "Groundwork/BRVVersionInfo.h"
#include "Groundwork/HTTPError.h"
#include "Groundwork/LocalizedFormat.h"
#include "Groundwork/SOAP/MTOMHelpers.h"
#include "Groundwork/SOAP/SoapLogMasking.h"
#include "Groundwork/SOAP/SoapXMLAccumulator.h"
#include "base/Bundle.h"
#include "base/Url.h"
#include "base/Utf8.h"
#include "dispatch/QtHandOver.h"
#include "http/CookieJar.h"
#include "settings/UserDefaults.h"
#include "xml/XMLEscape.h"

namespace groundwork {

namespace {

struct SharedTexts {
    std::string webserviceFailure;
    std::string parseFailureFormat;
};

// The texts are looked up once, on first use, and kept for the life of the process.
const SharedTexts& sharedTexts() {
    static const SharedTexts texts{
        brv::Bundle::main().localizedString("Webservice Failure"),
        brv::Bundle::main().localizedString("Failed to parse server response for method %1$@"),
    };
    return texts;
}

// Two entries a and b give "{ a = 1; b = 2; }"; no entries give "{ }".
std::string detailsForLog(const brv::Error::Details& details) {
    std::string out = "{";
    for (const auto& [key, value] : details) out += " " + key + " = " + value + ";";
    return out + " }";
}

}  // namespace

SimpleSoapCaller::SimpleSoapCaller(brv::Clock& clock, Options options)
    : clock_(clock), caBundlePath_(std::move(options.caBundlePath)) {
    // An explicit option wins, even when false; the user default is read only when the option is
    // absent.
    logSoap_ = options.logSoap ? *options.logSoap : brv::UserDefaults::standard().boolForKey("LogSoap");
}

SimpleSoapCaller::~SimpleSoapCaller() {
    stopSpinner();
    // The transfer's handler captures this object, so the transfer is cancelled before the members
    // go away.
    cancelRequest();
    // Deferred: the caller may be released from inside a callback that the
    // context itself is delivering.
    if (deliveryContext_) deliveryContext_->deleteLater();
}

void SimpleSoapCaller::setURL(const std::string& url) { urlToCall_ = url; }

void SimpleSoapCaller::setCallback(ISoapCallback* callback) {
    // The callback is read when the outcome arrives, so swapping in another non-null one during a
    // call redirects that call's outcome to it.
    callback_ = callback;
    if (!callback_) {
        cancelRequest();
        stopSpinner();
    }
}

void SimpleSoapCaller::setIgnoreCertificateErrors(bool ignore) {
    ignoreCertificateErrors_ = ignore;
    if (ignore) {
        // Without a rejected certificate on record there is nothing to pin, and the flag alone
        // changes no request. Turning the flag off drops the pin but keeps the record, so turning
        // it on again pins the same certificate.
        if (lastRejectedCertificate_) pinnedCertificate_ = lastRejectedCertificate_;
    } else {
        pinnedCertificate_.reset();
    }
}

void SimpleSoapCaller::setSpinnerController(std::unique_ptr<ISpinnerController> controller) {
    spinnerController_ = std::move(controller);
}

// Slashes go from both ends and inner ones stay; text made only of slashes becomes empty.
std::string SimpleSoapCaller::trimSlash(const std::string& text) {
    const auto first = text.find_first_not_of('/');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of('/') - first + 1);
}

std::string SimpleSoapCaller::combineNamespace(const std::string& namespace_, const std::string& extension,
                                               const std::string& soapAction) {
    std::string combined = trimSlash(namespace_);
    if (!extension.empty()) combined += "/" + trimSlash(extension);
    if (!soapAction.empty()) return combined + "/" + trimSlash(soapAction);
    return combined + "/";
}

std::string SimpleSoapCaller::escapeCharacters(const std::string& text) { return brv::xml::escapeXMLText(text); }

// A 32-bit integer is wrapped in an int element and a double is written bare; each other kind is
// wrapped in a double element.
std::string SimpleSoapCaller::escapeNumber(const SoapNumber& number) {
    switch (number.kind()) {
    case SoapNumber::Kind::Int32: return "<int>" + number.text() + "</int>";
    case SoapNumber::Kind::Double: return number.text();
    default: return "<double>" + number.text() + "</double>";
    }
}

// Keys become element names exactly as given, so they must already be valid XML names; only the
// values are escaped.
std::string SimpleSoapCaller::escapeDictionary(const SoapParameter::Dictionary& dictionary) {
    std::string out;
    for (const auto& [key, value] : dictionary) out += "<" + key + ">" + escapeObject(value) + "</" + key + ">";
    return out;
}

// Items follow one another with no element around each, so an array of strings runs together into
// one text.
std::string SimpleSoapCaller::escapeArray(const SoapParameter::Array& array) {
    std::string out;
    for (const SoapParameter& value : array) out += escapeObject(value);
    return out;
}

// Arrays and dictionaries come back here for their contents, so nesting may go to any depth. A
// buffer inside one of them ends up as empty text, since only top-level buffers are made into
// attachments.
std::string SimpleSoapCaller::escapeObject(const SoapParameter& value) {
    if (const std::string* text = value.text()) return escapeCharacters(*text);
    if (const auto* dictionary = value.dictionary()) return escapeDictionary(*dictionary);
    if (const SoapNumber* number = value.number()) return escapeNumber(*number);
    if (const auto* array = value.array()) return escapeArray(*array);
    if (const Guid* guid = value.guid()) return guid->soapParameterValue();
    // Byte buffers travel only as the attachment.
    return {};
}

std::string SimpleSoapCaller::createSOAPBodyFromMethod(const std::string& method, const std::string& namespace_,
                                                       const std::string& namespaceExtension,
                                                       const std::vector<std::string>& parameterNames,
                                                       const std::vector<SoapParameter>& parameters,
                                                       std::optional<std::size_t> bufferIndex) {
    std::string parameterText;
    // Names and values are paired up to the shorter list; whatever is left over in the longer one
    // is not sent.
    const std::size_t count = std::min(parameterNames.size(), parameters.size());
    for (std::size_t i = 0; i < count; ++i) {
        // Parameter names go in unescaped, so they too must be valid XML names.
        const std::string& name = parameterNames[i];
        // The include element stands in the envelope as it is.
        const std::string content = (bufferIndex && *bufferIndex == i && parameters[i].text())
                                        ? *parameters[i].text()
                                        : escapeObject(parameters[i]);
        parameterText += "<" + name + ">" + content + "</" + name + ">";
    }
    // The method element's namespace always ends in a slash, while the envelope's default
    // namespace below is used just as it was passed.
    const std::string methodElement =
        "<" + method + " xmlns=\"" + combineNamespace(namespace_, "", "") + "\">" + parameterText + "</" + method + ">";
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
           " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
           " xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""
           " xmlns=\"" +
           namespace_ + "\"><soap:Body>" + methodElement + "</soap:Body></soap:Envelope>";
}

std::string SimpleSoapCaller::userAgent() {
    return "Brivaro/" + BRVVersionInfo::buildVersionString() + " CFNetOSX/ Darwin/ Mac OS X/" +
           BRVVersionInfo::osVersionString();
}

QObject* SimpleSoapCaller::deliveryContext() {
    // A Qt object receives its events on the thread it lives on. When the caller has moved to
    // another thread, the old receiver is left for its own thread to delete and a new one is made
    // here.
    if (deliveryContext_ && deliveryContext_->thread() != QThread::currentThread()) {
        deliveryContext_->deleteLater();
        deliveryContext_ = nullptr;
    }
    if (!deliveryContext_) deliveryContext_ = new brv::dispatch::TaskReceiver();
    return deliveryContext_;
}

void SimpleSoapCaller::callSoapMethod(const std::string& method, const std::string& namespace_,
                                      const std::string& namespaceExtension,
                                      const std::vector<std::string>& parameterNames,
                                      const std::vector<SoapParameter>& parameters, std::any state) {
    // One call at a time: an earlier call still in flight ends silently.
    cancelRequest();
    method_ = method;

    SoapData buffer;
    std::size_t bufferIndex = 0;
    const std::string bufferId = MTOMHelpers::bufferID();
    // The buffer is copied out and its index recorded; an empty result means a plain XML request.
    std::optional<std::vector<SoapParameter>> mtomParameters =
        MTOMHelpers::MTOMParametersWithIDForBuffer(bufferId, parameters, &buffer, &bufferIndex);
    const bool hasAttachment = mtomParameters.has_value();

    const std::string envelope = createSOAPBodyFromMethod(
        method, namespace_, namespaceExtension, parameterNames, hasAttachment ? *mtomParameters : parameters,
        hasAttachment ? std::optional<std::size_t>(bufferIndex) : std::nullopt);
    if (logSoap_) BRVLog("Calling SOAP method with XML: %s", maskSecretsForLog(envelope).c_str());

    brv::http::Request request;
    request.method = "POST";
    request.url = urlToCall_;
    request.headers.add("User-Agent", userAgent());
    if (hasAttachment) {
        std::string boundary;
        const std::string startID = MTOMHelpers::startID();
        // The body must be built before the content type header, because libcurl picks the
        // boundary while laying out the body.
        request.body = brv::http::RequestBody::fromBytes(
            MTOMHelpers::MTOMBodyFromEnvelope(envelope, buffer, startID, bufferId, &boundary));
        request.headers.add("Content-Type", MTOMHelpers::MTOMContentTypeWithBoundary(boundary, startID));
    } else {
        request.body = brv::http::RequestBody::fromBytes(envelope);
        request.headers.add("Content-Type", "text/xml; charset=utf-8");
    }
    // The action is sent in quotes and includes the namespace extension, which the method
    // element's namespace does not.
    request.headers.add("SOAPAction", "\"" + combineNamespace(namespace_, namespaceExtension, method) + "\"");
    if (cookieJar_)
        if (auto cookies = cookieJar_->cookieHeaderForUrl(urlToCall_))
            request.headers.add("Cookie", std::move(*cookies));
    // 60.0 seconds become 60000 milliseconds. This limits idle time, so a long transfer that keeps
    // moving may last longer.
    request.idleTimeout = std::chrono::milliseconds(static_cast<long long>(kRequestTimeoutSeconds * 1000));
    request.followRedirects = true;
    request.caBundlePath = caBundlePath_;
    // The pin holds for one host: after setURL points to another host, the request goes out
    // without it.
    if (pinnedCertificate_ && brv::http::hostOfUrl(urlToCall_) == pinnedCertificate_->host)
        request.pinnedCertificateSha256 = pinnedCertificate_->sha256;

    // Everything left from the previous reply is cleared before the transfer starts, so a call
    // that fails early cannot show an older status or boundary.
    responseData_.clear();
    responseCode_ = 0;
    headerErrorCode_.reset();
    responseBoundary_.reset();
    state_ = std::move(state);

    // The handle is kept so that a later call, a null callback or the destructor can cancel this
    // transfer.
    conn_ = brv::http::start(std::move(request), clock_, brv::http::deliverOn(deliveryContext()),
                             [this](brv::http::Result result) { didReceiveResult(std::move(result)); });

    // A call that replaced one in flight finds the spinner still running, as cancelRequest does
    // not stop it. The flag keeps start and stop calls paired, and is set even when no controller
    // is attached.
    if (!spinning_) {
        if (spinnerController_) spinnerController_->startSpinning();
        spinning_ = true;
    }
}

void SimpleSoapCaller::didReceiveResult(brv::http::Result result) {
    // Cleared first, because the callback reached from here may start a new call: that call must
    // not cancel a finished transfer, and its own handle must not be wiped afterwards.
    conn_.reset();
    if (result.error) {
        connectionDidFail(*result.error);
        return;
    }
    responseCode_ = static_cast<int>(result.response.status);
    if (cookieJar_) cookieJar_->storeFromResponse(result.response.url, result.response.headers);
    // Headers are read before the body is moved out. The header error code is used only if the
    // status turns out to be a failure.
    headerErrorCode_ = result.response.headers.value(HTTPError::kHeaderErrorCodeKey);
    responseBoundary_ = MTOMHelpers::MTOMBoundaryFromContentType(result.response.headers.value("Content-Type"));
    responseData_ = std::move(result.response.body);
    connectionDidFinishLoading();
}

void SimpleSoapCaller::connectionDidFinishLoading() {
    if (logSoap_) BRVLog("Server response loaded %s", "SimpleSoapCaller::connectionDidFinishLoading");
    // Stopped before the callback runs, so that a call started from inside the callback can start
    // the spinner again.
    stopSpinner();

    // The callback may start the next call or release this caller: hand it
    // copies and touch nothing afterwards.
    ISoapCallback* callback = callback_;
    const std::any state = state_;

    if (responseCode_ >= 200 && responseCode_ <= 299) {
        // With a boundary, the XML is cut from the multipart body; without one, the whole body is
        // the XML. If the cut fails, nothing is parsed and the raw body goes into the error
        // instead.
        std::optional<std::string> xml =
            responseBoundary_ ? MTOMHelpers::XMLFromMultipartReply(responseData_, *responseBoundary_) : responseData_;
        const std::string& xmlBytes = xml ? *xml : responseData_;
        // Read as UTF-8 text, like the failed-status body below: bytes that are
        // not text are logged as "(null)".
        if (logSoap_) BRVLog("%s", brv::isValidUtf8(xmlBytes) ? maskSecretsForLog(xmlBytes).c_str() : "(null)");
        std::optional<SoapDictionary> reply;
        if (xml) reply = SoapXMLAccumulator::replyDictionaryFromXML(*xml, method_);
        if (!callback) return;
        if (reply) {
            callback->onSoapData(*reply, this, state);
        } else {
            // A success status with an unreadable reply is still an error for the owner, with the
            // method name in its message and the received bytes in its details.
            const SharedTexts& texts = sharedTexts();
            brv::Error error(kErrorDomain, kParseFailureCode, texts.webserviceFailure,
                             fillLocalizedFormat(texts.parseFailureFormat, {method_}), {{kResponseBodyKey, xmlBytes}});
            callback->onSoapError(error, this, state);
        }
        return;
    }

    // Every other final status ends the call with an error: 400 and above as
    // the server's fault, and a final 1xx or 3xx (a redirect not followed) too,
    // so that no owner waits for ever.
    std::optional<std::string> text;
    if (brv::isValidUtf8(responseData_)) text = responseData_;
    if (logSoap_) BRVLog("HTTP %i: %s ", responseCode_, text ? maskSecretsForLog(*text).c_str() : "(null)");
    // Body text that is not valid UTF-8 is passed as absent, not as damaged text.
    HTTPError error(responseCode_, HTTPError::reasonPhrase(responseCode_), text, headerErrorCode_);
    if (callback) callback->onSoapError(error, this, state);
}

void SimpleSoapCaller::connectionDidFail(const brv::Error& error) {
    if (logSoap_)
        BRVLog("Connection Failed.  Error %s (%s) %s",
               (error.domain() + " " + std::to_string(error.code()) + " " + error.message()).c_str(),
               detailsForLog(error.details()).c_str(), "SimpleSoapCaller::connectionDidFail");
    stopSpinner();

    // Remember what the server showed, so that the user's choice to continue
    // trusts exactly that certificate.
    const std::string* host = error.detail(brv::http::kHostKey);
    const std::string* fingerprint = error.detail(brv::http::kPeerCertificateSha256Key);
    // Recording a certificate does not trust it; that takes a call to
    // setIgnoreCertificateErrors(true) and then a new request. Failures lacking either detail
    // leave the earlier record in place.
    if (host && fingerprint) lastRejectedCertificate_ = PinnedCertificate{*host, *fingerprint};

    ISoapCallback* callback = callback_;
    const std::any state = state_;
    if (callback) callback->onSoapError(error, this, state);
}

// Does nothing when no transfer is running, so it may be called at any time. The spinner is left
// to the caller, since a new call may follow at once.
void SimpleSoapCaller::cancelRequest() {
    if (conn_) {
        conn_->cancel();
        conn_.reset();
    }
}

void SimpleSoapCaller::stopSpinner() {
    // The flag makes repeated stops harmless: only the first one after a start reaches the
    // controller.
    if (!spinning_) return;
    if (spinnerController_) spinnerController_->stopSpinning();
    spinning_ = false;
}

}  // namespace groundwork
