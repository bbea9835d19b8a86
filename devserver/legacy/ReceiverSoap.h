// The SOAP 1.1 side of the legacy upload receiver: reading a request envelope
// into its operation and parameters, and writing replies and faults in the
// shape the upload daemon's reply parser reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace devserver::legacy {

inline constexpr const char* kSoapEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char* kXopIncludeNamespace = "http://www.w3.org/2004/08/xop/include";

// One parameter element: its text, or the reference of the XOP include that
// stands in for it ("cid:..." as written).
struct ReceiverParameter {
    std::string name;
    std::string text;
    std::optional<std::string> xopHref;
};

struct ReceiverCall {
    std::string method;
    std::vector<ReceiverParameter> parameters;  // in document order
};

enum class EnvelopeProblem { None, NotXml, VersionMismatch, Malformed, WrongNamespace };

// Reads a request envelope: a soap:Envelope (SOAP 1.1) whose soap:Body holds
// exactly one operation element in `serviceNamespace`, whose children are the
// parameters (each text only, or one XOP include). No DTD, no entities.
std::optional<ReceiverCall> parseReceiverEnvelope(std::string_view xml, const std::string& serviceNamespace,
                                                  EnvelopeProblem* problem, std::string* why);

// "cid:" reference to the Content-ID it names (percent escapes decoded);
// nothing when it is not a cid URL.
std::optional<std::string> contentIdFromCidUrl(const std::string& href);

// The successful reply: <method>Response in the service namespace (default
// namespace, no prefix) holding <method>Result with `result`.
std::string receiverReplyEnvelope(const std::string& method, const std::string& serviceNamespace,
                                  const std::string& result);

// A SOAP 1.1 fault with the given code ("s:Client", "s:Server",
// "s:VersionMismatch") and text.
std::string soapFaultEnvelope(const std::string& faultCode, const std::string& faultString);

}  // namespace devserver::legacy
