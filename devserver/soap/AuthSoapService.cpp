/*
 * Answers one SOAP call, GetAuthenticatedUrl, which turns an https page address of this site into
 * the same address with a sign-in token added. A request passes through parsing, the operation's
 * name, its parameter, the caller's cookie and the target's host in that order, and the first
 * failure ends it with a fault. A token is issued only after all of these have passed.
 */
#include "devserver/soap/AuthSoapService.h"

#include <QUrl>
#include <QUrlQuery>

#include "Groundwork/BRVLog.h"
#include "devserver/Services.h"
#include "devserver/soap/RecorderSoapService.h"
#include "devserver/soap/SoapMessage.h"
#include "devserver/soap/SoapParameters.h"
#include "xml/XMLEscape.h"

using namespace groundwork;

namespace devserver::soap {
namespace {

// The auth contract's actions carry the interface name between namespace and method.
const SoapContract kContract{std::string(kServiceNamespace) + "IAuth/"};

}  // namespace

void AuthSoapService::registerRoutes(Router& router) {
    router.post("/Brivaro/PublicAPI/4\\.2/Auth\\.svc", "soap.auth",
                [this](const Request& request, Response& response, Exchange& exchange) {
                    handle(request, response, exchange);
                });
}

void AuthSoapService::handle(const Request& request, Response& response, Exchange& exchange) {
    // Gives every failure the same exit; as it returns nothing, handle() can leave with "return
    // refuse(...)".
    auto refuse = [&](const SoapFault& fault) { refuseCall("an auth call", fault, response, exchange); };
    // Shared by the readers below: each fills it when it yields no value, and it is sent only
    // then.
    SoapFault fault;
    const auto soap = readSoapRequest(request, kContract, &fault);
    if (!soap) return refuse(fault);
    exchange.note("soapMethod", soap->method);
    if (soap->method != "GetAuthenticatedUrl") return refuse(SoapFault::client("Unknown operation " + soap->method));

    const auto parameters = SoapParameters::read(soap->operation, {"targetUrl"}, &fault);
    if (!parameters) return refuse(fault);
    const auto target = parameters->nonEmptyText("targetUrl", &fault);
    if (!target) return refuse(fault);

    const auto token = cookieValue(request, kAuthCookie);
    // A missing cookie and a token the accounts do not know end in the same fault.
    const auto user = token ? context_.accounts.userForToken(*token) : std::nullopt;
    if (!user) return refuse(SoapFault::client("Not signed in: no valid " + std::string(kAuthCookie) + " cookie"));

    // Only pages of this site get signed: anything else would hand the
    // user's sign-in to another host.
    const QUrl url(QString::fromStdString(*target), QUrl::StrictMode);
    const QUrl base(QString::fromStdString(context_.baseUrl));
    // Default ports are filled in before comparing, so an address without a port equals a base URL
    // that spells out 443. StrictMode above makes a malformed address invalid where the tolerant
    // mode would repair it.
    if (!url.isValid() || url.scheme() != "https" || url.host() != base.host() || url.port(443) != base.port(443))
        return refuse(SoapFault::client("targetUrl is not an https page of this site"));

    QUrl signedUrl = url;
    // Starts from the target's own query, so existing items stay and the token is appended:
    // "?id=7" becomes "?id=7&authToken=...".
    QUrlQuery query(url);
    query.addQueryItem("authToken", QString::fromStdString(context_.accounts.issueToken(*user)));
    signedUrl.setQuery(query);
    // The two encodings serve different layers: percent-encoding for the URL, then XML escaping,
    // because the "&" between query items may not stand bare in the envelope.
    sendReply(response, resultEnvelope("GetAuthenticatedUrl",
                                       brv::xml::escapeXMLText(signedUrl.toString(QUrl::FullyEncoded).toStdString())));
}

}  // namespace devserver::soap

namespace devserver {
std::unique_ptr<Service> makeAuthSoapService(ServiceContext& context) {
    return std::make_unique<soap::AuthSoapService>(context);
}
}  // namespace devserver
