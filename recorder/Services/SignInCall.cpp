/*
 * Makes one prepared sign-in call on a worker and turns its outcome, reply or exception, into a
 * value that can be handed back to another thread. The text helpers beside it reduce a typed site
 * to host and port, and work out the user name a launch link stands for.
 */
#include "recorder/Services/SignInCall.h"

#include <cctype>

#include "Groundwork/BRVStringAdditions.h"
#include "Groundwork/SOAP/BrivaroSoapException.h"
#include "base/Url.h"
#include "recorder/Services/BRVServiceSettings.h"
#include "recorder/Services/RecorderService.h"

namespace brivaro {

namespace {

constexpr const char* kInternalConsumerKey = "brivarointernal";

// Only `text` is lowered, so `prefix` must already be in lower case.
bool startsWithCaseInsensitive(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// Borrows the URL parser: the text becomes the path of a URL with the dummy scheme "x" and is read
// back from there. Text that does not parse is returned unchanged.
std::string percentDecoded(const std::string& text) {
    const auto url = brv::Url::parse("x:" + text);
    return url ? url->path() : text;
}

}  // namespace

std::shared_ptr<SignInReply> performSignInCall(const SignInCall& call, std::shared_ptr<RecorderService> service,
                                               bool trustRejected, const std::function<MachineInfo()>& machineInfo,
                                               const std::string& recorderVersion) {
    auto reply = std::make_shared<SignInReply>();
    reply->service = service;
    try {
        // Must come before the login, since it decides which certificate the next calls accept.
        service->setIgnoreCertificateErrors(trustRejected);
        // Gathered inside the try block, so a standard exception from the callback also becomes a
        // failure in the reply.
        const MachineInfo info = machineInfo ? machineInfo() : MachineInfo::current();
        if (call.path == SignInCall::Path::Cookie) {
            reply->result = service->loginWithCookieUserName(call.user, recorderVersion, info);
        } else if (call.path == SignInCall::Path::Password) {
            reply->result = service->loginWithPasswordWithUser(call.user, call.credential, recorderVersion, info);
        } else {
            reply->result = service->loginWithOAuthURI(call.credential, recorderVersion, info);
        }
    } catch (const groundwork::BrivaroSoapException& exception) {
        // The error carried by the exception is preferred; without one, the reason is wrapped with
        // code 0 so that `failure` is still set.
        reply->failure =
            exception.error().value_or(brv::Error(kBrivaroErrorDomain, 0, exception.reason(), std::nullopt));
    } catch (const std::exception& exception) {
        reply->failure = brv::Error(kBrivaroErrorDomain, 0, std::string(exception.what()), std::nullopt);
    }
    return reply;
}

std::string normalizedSite(const std::string& typed) {
    std::string site = typed;
    for (const std::string scheme : {"http://", "https://"})
        if (startsWithCaseInsensitive(site, scheme)) site.erase(0, scheme.size());
    // The cut must follow the removal of the scheme, whose own slashes would otherwise end the
    // text at "https:". "host:8443/app" gives "host:8443"; with no slash the whole text stays.
    return site.substr(0, site.find('/'));
}

std::optional<std::string> userNameOfLaunchLink(const std::string& link) {
    const std::size_t query = link.find('?');
    // The test for npos matters: npos + 1 wraps to 0, and the whole link would be read as its
    // query.
    const auto parameters = groundwork::queryParameters(query == std::string::npos ? "" : link.substr(query + 1));
    const auto userKey = parameters.find("userkey");
    if (userKey == parameters.end()) return std::nullopt;
    const auto consumer = parameters.find("oauth_consumer_key");
    const std::string user = percentDecoded(userKey->second);
    // Consumer "acme" with user key "jo" gives "acme\jo"; with the internal consumer, or none
    // named, the result is "jo".
    if (consumer != parameters.end() && percentDecoded(consumer->second) != kInternalConsumerKey)
        return percentDecoded(consumer->second) + "\\" + user;
    return user;
}

}  // namespace brivaro
