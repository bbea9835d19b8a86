// Reading a SOAP 1.1 request and writing replies and faults, for the services
// that the project's SimpleSoapCaller calls.
#pragma once

#include <optional>
#include <string>

#include "devserver/Service.h"
#include "devserver/core/MtomRequest.h"
#include "xml/XMLDocument.h"

namespace devserver::soap {

inline constexpr const char* kEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char* kXopNamespace = "http://www.w3.org/2004/08/xop/include";
// The namespace both services declare; operation elements carry it with one
// trailing "/".
inline constexpr const char* kServiceNamespace = "http://tempuri.org/";
// Bodies beyond this are refused before parsing; a manifest is a few kB.
inline constexpr std::size_t kMaxRequestBytes = 8 * 1024 * 1024;

// A refused call: answered with HTTP 500 and a soap:Fault.
struct SoapFault {
    std::string faultcode;    // "soap:Client", "soap:Server" or "soap:VersionMismatch"
    std::string faultstring;  // why, for the client's log; never a secret

    static SoapFault client(std::string why) { return {"soap:Client", std::move(why)}; }
    static SoapFault server(std::string why) { return {"soap:Server", std::move(why)}; }
};

// One accepted request: its operation element and, for an MTOM request, the
// parts its xop:Include elements point at. Those parts are views into the
// request's body: use the SoapRequest only while that request lives.
struct SoapRequest {
    std::string method;
    brv::xml::XMLDocument document;
    brv::xml::XMLElement operation;
    std::optional<MtomRequest> mtom;
};

// Where an operation's SOAPAction lies: "<namespace>/<extension>/<method>",
// with the extension left out when empty.
struct SoapContract {
    std::string actionPrefix;  // e.g. "http://tempuri.org/" or "http://tempuri.org/IAuth/"
};

// Checks the content type, the envelope (SOAP 1.1, one operation element in
// the service namespace) and that the quoted SOAPAction names the same
// operation. The method is the operation element's local name.
std::optional<SoapRequest> readSoapRequest(const Request& request, const SoapContract& contract, SoapFault* fault);

// The bytes of an xop:Include's part: `element` must hold exactly one
// xop:Include child whose href is "cid:" and the Content-ID of a part.
std::optional<std::string> includedBytes(const SoapRequest& request, const brv::xml::XMLElement& element,
                                         SoapFault* fault);

// The reply envelope with `responseContent` (already XML) inside
// <MethodResponse xmlns="http://tempuri.org/">.
std::string replyEnvelope(const std::string& method, const std::string& responseContent);
// `resultContent` inside <MethodResult>; an empty text gives an empty element.
std::string resultEnvelope(const std::string& method, const std::string& resultContent);
std::string faultEnvelope(const SoapFault& fault);

void sendReply(Response& response, const std::string& envelope);
void sendFault(Response& response, const SoapFault& fault);
// Answers a refused call with its fault, and says why in the console and in
// the request log ("soapFault"). `what` names the call, e.g. "an auth call".
void refuseCall(const char* what, const SoapFault& fault, Response& response, devserver::Exchange& exchange);

// The value of one cookie of the request's Cookie headers; nothing when absent.
std::optional<std::string> cookieValue(const Request& request, const std::string& name);

}  // namespace devserver::soap
