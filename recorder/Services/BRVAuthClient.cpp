/*
 * Requests signed page addresses over SOAP, with a separate caller object for each request. The
 * caller is kept in a map under its own address until its reply arrives, while the two callbacks
 * travel with the request as its state. Either reply handler first takes the caller out of the map
 * and then runs the matching callback.
 */
#include "recorder/Services/BRVAuthClient.h"

#include "Groundwork/BRVAssert.h"
#include "Groundwork/SOAP/SimpleSoapCaller.h"
#include "base/Url.h"
#include "recorder/Services/BRVServiceSettings.h"

namespace brivaro {

BRVAuthClient::BRVAuthClient(ServerProvider server, BRVAsyncSoapOptions options)
    : server_(std::move(server)), options_(std::move(options)) {
    BRV_ASSERT(options_.clock && options_.cookieJar, "an auth client needs the program's clock and cookie jar");
}

BRVAuthClient::~BRVAuthClient() {
    // Detaches the callers before the map destroys them, so none can report to a client that is
    // going away.
    for (auto& [key, caller] : callers_) caller->setCallback(nullptr);
}

void BRVAuthClient::fetchSignedUrlForUrl(const std::string& pageUrl, Success success, Failure failure) {
    groundwork::SimpleSoapCaller::Options callerOptions;
    callerOptions.caBundlePath = options_.caBundlePath;
    callerOptions.logSoap = options_.logSoap;
    auto caller = std::make_unique<groundwork::SimpleSoapCaller>(*options_.clock, callerOptions);
    caller->setCookieJar(options_.cookieJar);
    caller->setURL(authServiceUrl(server_ ? server_() : std::string()));
    caller->setCallback(this);
    // The pointer is saved before ownership moves into the map. The entry must exist before the
    // call starts, since the reply handlers look the caller up there.
    groundwork::SimpleSoapCaller* raw = caller.get();
    callers_.emplace(raw, std::move(caller));
    raw->callSoapMethod("GetAuthenticatedUrl", kAuthServiceNamespace, kAuthServiceNamespaceExtension, {"targetUrl"},
                        {pageUrl}, CallState{std::move(success), std::move(failure)});
}

// Hands ownership to the reply handler, or returns null for a caller that is not in the map.
std::unique_ptr<groundwork::SimpleSoapCaller> BRVAuthClient::takeCaller(groundwork::ISoapCaller* caller) {
    const auto it = callers_.find(caller);
    if (it == callers_.end()) return nullptr;
    auto owned = std::move(it->second);
    callers_.erase(it);
    return owned;
}

void BRVAuthClient::onSoapData(const groundwork::SoapDictionary& data, groundwork::ISoapCaller* caller,
                               const std::any& state) {
    // Keeps the caller alive until the handler returns, while its entry is already gone:
    // callsInFlight no longer counts this call when the callback runs. No member is touched after
    // the callback.
    const auto done = takeCaller(caller);
    const auto* call = std::any_cast<CallState>(&state);
    if (!call || !call->success) return;
    // Stays empty when the response is absent, has no text, does not parse or lacks a scheme, as
    // with a bare path. That still counts as success, so the callback must handle an empty result.
    std::optional<std::string> url;
    const auto response = data.find("response");
    if (response != data.end() && response->second.text())
        if (const auto parsed = brv::Url::parse(*response->second.text()); parsed && !parsed->scheme().empty())
            url = parsed->absoluteString();
    call->success(url);
}

void BRVAuthClient::onSoapError(const brv::Error& error, groundwork::ISoapCaller* caller, const std::any& state) {
    const auto done = takeCaller(caller);
    const auto* call = std::any_cast<CallState>(&state);
    if (call && call->failure) call->failure(error);
}

}  // namespace brivaro
