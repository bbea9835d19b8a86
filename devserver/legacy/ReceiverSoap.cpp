/*
 * Turns a SOAP 1.1 request envelope into an operation name with its parameters, and builds reply
 * and fault envelopes as strings. Reading goes from the outside in: envelope, body, the single
 * operation, then its parameters, and the first broken rule ends it with a problem kind and a text
 * for the caller. A parameter that is an XOP include yields just its href; contentIdFromCidUrl
 * turns such a reference into a Content-ID in a separate step. No state is kept between calls.
 */
#include "devserver/legacy/ReceiverSoap.h"

#include "xml/XMLDocument.h"
#include "xml/XMLEscape.h"

#include <cctype>
#include <set>

namespace devserver::legacy {

namespace {

// Limit handed to the XML parser for one envelope: 64 * 1024 = 65536 bytes. Content referenced
// through an XOP include lies outside this text and does not count.
constexpr std::size_t kMaxEnvelopeBytes = 64 * 1024;

// Either pointer may be null. The constant false lets readParameter return the call directly;
// parseReceiverEnvelope ignores it and returns nullopt itself.
bool fail(EnvelopeProblem* problem, std::string* why, EnvelopeProblem kind, std::string text) {
    if (problem) *problem = kind;
    if (why) *why = std::move(text);
    return false;
}

// A node that reports no namespace fails the test, whatever `uri` is.
bool inNamespace(const brv::xml::XMLNode& node, const std::string& uri) {
    const std::optional<std::string> ns = node.namespaceURI();
    return ns && *ns == uri;
}

bool readParameter(const brv::xml::XMLElement& element, const std::string& serviceNamespace, ReceiverParameter* out,
                   EnvelopeProblem* problem, std::string* why) {
    if (!inNamespace(element, serviceNamespace))
        return fail(problem, why, EnvelopeProblem::WrongNamespace,
                    "parameter " + element.localName() + " outside the service namespace");
    out->name = element.localName();
    // Without child elements the parameter is taken as text and xopHref stays unset, which is how
    // a caller tells the two forms apart.
    const std::vector<brv::xml::XMLElement> children = element.children();
    if (children.empty()) {
        out->text = element.stringValue();
        return true;
    }
    const brv::xml::XMLElement& include = children.front();
    if (children.size() != 1 || include.localName() != "Include" || !inNamespace(include, kXopIncludeNamespace))
        return fail(problem, why, EnvelopeProblem::Malformed, "parameter " + out->name + " holds elements");
    const std::optional<std::string> href = include.attribute("href");
    if (!href) return fail(problem, why, EnvelopeProblem::Malformed, "XOP include without href");
    out->xopHref = *href;
    return true;
}

}  // namespace

std::optional<ReceiverCall> parseReceiverEnvelope(std::string_view xml, const std::string& serviceNamespace,
                                                  EnvelopeProblem* problem, std::string* why) {
    // Reset first, so a caller that reuses the variable does not see an earlier failure. `why` is
    // left alone and has a meaning only after nullopt.
    if (problem) *problem = EnvelopeProblem::None;
    brv::Error parseError;
    const std::optional<brv::xml::XMLDocument> document =
        brv::xml::XMLDocument::parse(xml, &parseError, kMaxEnvelopeBytes);
    if (!document) {
        fail(problem, why, EnvelopeProblem::NotXml, "envelope is not well-formed XML");
        return std::nullopt;
    }
    const brv::xml::XMLElement root = document->rootElement();
    if (root.localName() != "Envelope") {
        fail(problem, why, EnvelopeProblem::Malformed, "root element is not an Envelope");
        return std::nullopt;
    }
    // Tested after the local name, so that an Envelope of another SOAP version is told apart from
    // a root that is no Envelope at all.
    if (!inNamespace(root, kSoapEnvelopeNamespace)) {
        fail(problem, why, EnvelopeProblem::VersionMismatch, "envelope is not in the SOAP 1.1 namespace");
        return std::nullopt;
    }

    std::optional<brv::xml::XMLElement> body;
    // `body` enforces the order: once it is set, neither branch below takes a child, so a second
    // Body or a Header after the Body ends as Malformed.
    for (const brv::xml::XMLElement& child : root.children()) {
        const bool isHeader = child.localName() == "Header" && inNamespace(child, kSoapEnvelopeNamespace);
        const bool isBody = child.localName() == "Body" && inNamespace(child, kSoapEnvelopeNamespace);
        if (isHeader && !body) continue;  // a header is allowed before the body; this receiver reads none
        if (isBody && !body) {
            body = child;
            continue;
        }
        fail(problem, why, EnvelopeProblem::Malformed, "unexpected element " + child.name() + " in the envelope");
        return std::nullopt;
    }
    if (!body) {
        fail(problem, why, EnvelopeProblem::Malformed, "envelope without a Body");
        return std::nullopt;
    }
    const std::vector<brv::xml::XMLElement> operations = body->children();
    if (operations.size() != 1) {
        fail(problem, why, EnvelopeProblem::Malformed, "Body must hold exactly one operation element");
        return std::nullopt;
    }
    const brv::xml::XMLElement& operation = operations.front();
    if (!inNamespace(operation, serviceNamespace)) {
        fail(problem, why, EnvelopeProblem::WrongNamespace,
             "operation " + operation.localName() + " is not in " + serviceNamespace);
        return std::nullopt;
    }

    ReceiverCall call;
    call.method = operation.localName();
    std::set<std::string> seen;
    for (const brv::xml::XMLElement& child : operation.children()) {
        ReceiverParameter parameter;
        if (!readParameter(child, serviceNamespace, &parameter, problem, why)) return std::nullopt;
        // Local names are enough to detect a repeat, because readParameter has already required
        // the service namespace.
        if (!seen.insert(parameter.name).second) {
            fail(problem, why, EnvelopeProblem::Malformed, "parameter " + parameter.name + " given twice");
            return std::nullopt;
        }
        call.parameters.push_back(std::move(parameter));
    }
    return call;
}

std::optional<std::string> contentIdFromCidUrl(const std::string& href) {
    if (href.size() < 5 || href.compare(0, 4, "cid:") != 0) return std::nullopt;
    std::string result;
    for (std::size_t i = 4; i < href.size(); ++i) {
        if (href[i] != '%') {
            result += href[i];
            continue;
        }
        // In "cid:a%40b" the percent sign is at index 5, so i + 2 = 7 is below the size of 9, and
        // the result is "a@b". A cut-off escape such as "cid:a%4" refuses the whole reference.
        if (i + 2 >= href.size() || !std::isxdigit(static_cast<unsigned char>(href[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(href[i + 2])))
            return std::nullopt;
        result += static_cast<char>(std::stoi(href.substr(i + 1, 2), nullptr, 16));
        // Skips the two digits; the loop's own increment passes the percent sign.
        i += 2;
    }
    return result;
}

namespace {

// The replies leave apostrophes as they are: every value sits in element
// content or a double-quoted attribute.
std::string escapeXmlText(std::string_view text) {
    return brv::xml::escapeXMLText(text, brv::xml::EscapedQuotes::DoubleOnly);
}

}  // namespace

// `method` goes into the tags as it is, so it must be a valid XML name, as one from a parsed
// envelope is. For "Close" the result sits in CloseResult inside CloseResponse.
std::string receiverReplyEnvelope(const std::string& method, const std::string& serviceNamespace,
                                  const std::string& result) {
    return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>") + "<s:Envelope xmlns:s=\"" +
           kSoapEnvelopeNamespace + "\"><s:Body><" + method + "Response xmlns=\"" + escapeXmlText(serviceNamespace) +
           "\"><" + method + "Result>" + escapeXmlText(result) + "</" + method + "Result></" + method +
           "Response></s:Body></s:Envelope>";
}

// A prefix in `faultCode`, as in "s:Client", resolves through the xmlns:s declared on the
// Envelope, so the two must keep the same letter.
std::string soapFaultEnvelope(const std::string& faultCode, const std::string& faultString) {
    return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>") + "<s:Envelope xmlns:s=\"" +
           kSoapEnvelopeNamespace + "\"><s:Body><s:Fault><faultcode>" + escapeXmlText(faultCode) +
           "</faultcode><faultstring xml:lang=\"en-US\">" + escapeXmlText(faultString) +
           "</faultstring></s:Fault></s:Body></s:Envelope>";
}

}  // namespace devserver::legacy
