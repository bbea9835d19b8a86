/*
 * Turns an HTTP request into a checked SOAP 1.1 call and builds the envelopes that answer it.
 * readSoapRequest takes the envelope from a plain or an MTOM body, parses it and hands back the
 * operation element with any MTOM parts; includedBytes later resolves an xop:Include against those
 * parts. A failed check fills the caller's SoapFault and returns nothing, and refuseCall or
 * sendFault can then send that fault. Results are wrapped by resultEnvelope or replyEnvelope and
 * go out through sendReply.
 */
#include "devserver/soap/SoapMessage.h"

#include "Groundwork/BRVLog.h"
#include "xml/XMLEscape.h"

#include <algorithm>
#include <cctype>

using namespace groundwork;

namespace devserver::soap {
namespace {

using brv::xml::XMLDocument;
using brv::xml::XMLElement;

std::string lower(std::string text) {
    // std::tolower is undefined for negative values other than EOF, so the lambda takes unsigned
    // char; bytes from 0x80 up would be negative where char is signed.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The nullopt_t result converts to any optional, so one helper serves functions with different
// return types. With a null `fault` the call is still refused and only the reason is lost.
std::nullopt_t refuse(SoapFault* fault, SoapFault why) {
    if (fault) *fault = std::move(why);
    return std::nullopt;
}

bool inEnvelopeNamespace(const XMLElement& element, const char* localName) {
    return element.localName() == localName && element.namespaceURI() == std::optional<std::string>(kEnvelopeNamespace);
}

// The envelope's bytes: the whole body of a plain request, the root part of
// an MTOM request.
std::optional<std::string_view> envelopeBytes(const Request& request, std::optional<MtomRequest>& mtom,
                                              SoapFault* fault) {
    const std::string contentType = request.get_header_value("Content-Type");
    std::string reason;
    const std::optional<MediaType> mediaType = parseMediaType(contentType, &reason);
    if (!mediaType) return refuse(fault, SoapFault::client("Unsupported content type: " + contentType));
    if (mediaType->type == "text/xml") {
        // A text/xml body without a charset parameter is accepted; one that names a charset must
        // say UTF-8, in any letter case.
        const std::string* charset = mediaType->parameter("charset");
        if (charset && lower(*charset) != "utf-8")
            return refuse(fault, SoapFault::client("Unsupported charset: " + *charset));
        return std::string_view(request.body);
    }
    if (mediaType->type == "multipart/related") {
        // The parts stay in the caller's `mtom`: the envelope is taken from it here, and
        // includedBytes needs its attachments later.
        mtom = MtomRequest::parse(*mediaType, request.body, &reason);
        if (!mtom) return refuse(fault, SoapFault::client("Malformed MTOM request: " + reason));
        return mtom->envelope();
    }
    return refuse(fault, SoapFault::client("Unsupported content type: " + contentType));
}

}  // namespace

std::optional<SoapRequest> readSoapRequest(const Request& request, const SoapContract& contract, SoapFault* fault) {
    if (request.body.size() > kMaxRequestBytes) return refuse(fault, SoapFault::client("Request too large"));

    // Filled only for multipart/related, so an empty `mtom` in the finished SoapRequest marks a
    // plain text/xml call.
    std::optional<MtomRequest> mtom;
    const auto bytes = envelopeBytes(request, mtom, fault);
    if (!bytes) return std::nullopt;

    // SOAP 1.1 requires the header; its value is a quoted URI.
    if (!request.has_header("SOAPAction")) return refuse(fault, SoapFault::client("Missing SOAPAction header"));
    const std::string quotedAction = request.get_header_value("SOAPAction");
    // The size test comes first because front() and back() need a non-empty string, and a lone
    // quote would count as both ends. An empty pair of quotes passes here but fails the comparison
    // with the method's action below.
    if (quotedAction.size() < 2 || quotedAction.front() != '"' || quotedAction.back() != '"')
        return refuse(fault, SoapFault::client("SOAPAction is not a quoted URI: " + quotedAction));
    const std::string action = quotedAction.substr(1, quotedAction.size() - 2);

    brv::Error parseError;
    auto document = XMLDocument::parse(*bytes, &parseError, kMaxRequestBytes);
    if (!document) return refuse(fault, SoapFault::client("Request is not well-formed XML"));
    const XMLElement envelope = document->rootElement();
    // The local name is tested apart from the namespace to choose the fault: a root that is no
    // Envelope is a soap:Client error, while an Envelope from another namespace, such as SOAP
    // 1.2's, is a soap:VersionMismatch.
    if (envelope.localName() != "Envelope")
        return refuse(fault, SoapFault::client("Root element is not a SOAP Envelope"));
    if (!inEnvelopeNamespace(envelope, "Envelope"))
        return refuse(fault, {"soap:VersionMismatch", "Envelope is not in the SOAP 1.1 envelope namespace"});

    const auto parts = envelope.children();
    // With Header and Body the index is 1 and two children are required; with Body alone it is 0
    // and one is required. An empty Envelope fails the size comparison (0 against 1) before
    // parts[bodyIndex] is read, and so does a Header without a Body (1 against 2).
    std::size_t bodyIndex = (!parts.empty() && inEnvelopeNamespace(parts[0], "Header")) ? 1 : 0;
    if (parts.size() != bodyIndex + 1 || !inEnvelopeNamespace(parts[bodyIndex], "Body"))
        return refuse(fault, SoapFault::client("Envelope must hold one soap:Body (after an optional soap:Header)"));
    const auto operations = parts[bodyIndex].children();
    if (operations.size() != 1)
        return refuse(fault, SoapFault::client("soap:Body must hold exactly one operation element"));
    const XMLElement& operation = operations[0];
    const std::string method = operation.localName();
    if (operation.namespaceURI().value_or("") != kServiceNamespace)
        return refuse(fault, SoapFault::client("Operation " + method + " is not in namespace " + kServiceNamespace));
    // The prefix is used as it stands, so it must bring its own closing slash: prefix "p/" and
    // body element "Ping" require the action "p/Ping", in the same letter case.
    if (action != contract.actionPrefix + method)
        return refuse(fault, SoapFault::client("Server did not recognize the value of HTTP Header SOAPAction: " +
                                               action + " (the body calls " + method + ")"));
    return SoapRequest{method, *document, operation, std::move(mtom)};
}

std::optional<std::string> includedBytes(const SoapRequest& request, const XMLElement& element, SoapFault* fault) {
    const auto children = element.children();
    if (children.size() != 1 || children[0].localName() != "Include" ||
        children[0].namespaceURI().value_or("") != kXopNamespace)
        return refuse(fault, SoapFault::client("<" + element.name() + "> must hold one xop:Include"));
    if (!request.mtom) return refuse(fault, SoapFault::client("xop:Include in a request that is not MTOM"));
    const std::string href = children[0].attribute("href").value_or("");
    // rfind from position 0 can match only at the very start, which makes this a prefix test;
    // "cid:part1" then leaves "part1" as the id.
    if (href.rfind("cid:", 0) != 0) return refuse(fault, SoapFault::client("xop:Include href is not a cid: URI"));
    const std::string id = href.substr(4);
    std::string reason;
    const MimePart* part = request.mtom->attachment(id, &reason);
    if (!part) return refuse(fault, SoapFault::client("No MTOM attachment for Content-ID " + id + ": " + reason));
    // The part is a view into the request's body; the copy lets the result outlive the request.
    return std::string(part->body);
}

namespace {
// Opens Envelope and Body, which kEnvelopeTail closes in reverse order, so the two must change
// together.
const std::string kEnvelopeHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
    "<soap:Body>";
const std::string kEnvelopeTail = "</soap:Body></soap:Envelope>";
}  // namespace

// Both arguments go in unescaped, so `method` must be a valid element name. The xmlns is a default
// namespace: unprefixed elements in the content fall into it too, unless they declare their own.
std::string replyEnvelope(const std::string& method, const std::string& responseContent) {
    return kEnvelopeHead + "<" + method + "Response xmlns=\"" + kServiceNamespace + "\">" + responseContent + "</" +
           method + "Response>" + kEnvelopeTail;
}

// For method "Ping" the content ends up in PingResult inside PingResponse. It is not escaped here,
// so plain text must be escaped by the caller.
std::string resultEnvelope(const std::string& method, const std::string& resultContent) {
    return replyEnvelope(method, "<" + method + "Result>" + resultContent + "</" + method + "Result>");
}

std::string faultEnvelope(const SoapFault& fault) {
    // A fault string can quote the request, such as its SOAPAction, and some messages here contain
    // angle brackets; unescaped, they would break the envelope.
    return kEnvelopeHead + "<soap:Fault><faultcode>" + brv::xml::escapeXMLText(fault.faultcode) +
           "</faultcode><faultstring>" + brv::xml::escapeXMLText(fault.faultstring) + "</faultstring></soap:Fault>" +
           kEnvelopeTail;
}

void sendReply(Response& response, const std::string& envelope) {
    response.status = 200;
    response.set_content(envelope, "text/xml; charset=utf-8");
}

void sendFault(Response& response, const SoapFault& fault) {
    response.status = 500;
    response.set_content(faultEnvelope(fault), "text/xml; charset=utf-8");
}

// The same faultstring goes to the console, the exchange's note and the client, so its wording
// must suit all three.
void refuseCall(const char* what, const SoapFault& fault, Response& response, devserver::Exchange& exchange) {
    BRVLog("devserver soap: refused %s: %s", what, fault.faultstring.c_str());
    exchange.note("soapFault", fault.faultstring);
    sendFault(response, fault);
}

// Returns the first match across the Cookie headers, comparing names by exact letter case. In
// "a=1; id=x=y" the second pass cuts out " id=x=y", drops the leading space and splits at the
// first '=', so the value is "x=y". A pair without '=' is skipped.
std::optional<std::string> cookieValue(const Request& request, const std::string& name) {
    const std::size_t count = request.get_header_value_count("Cookie");
    for (std::size_t i = 0; i < count; ++i) {
        const std::string header = request.get_header_value("Cookie", i);
        std::size_t at = 0;
        while (at < header.size()) {
            std::size_t end = header.find(';', at);
            // The last pair has no semicolon after it; with end at the header's size, at = end + 1
            // ends the loop.
            if (end == std::string::npos) end = header.size();
            std::string pair = header.substr(at, end - at);
            const auto first = pair.find_first_not_of(' ');
            pair = first == std::string::npos ? std::string() : pair.substr(first);
            const std::size_t equals = pair.find('=');
            if (equals != std::string::npos && pair.substr(0, equals) == name) {
                std::string value = pair.substr(equals + 1);
                while (!value.empty() && value.back() == ' ') value.pop_back();
                return value;
            }
            at = end + 1;
        }
    }
    return std::nullopt;
}

}  // namespace devserver::soap
