/*
 * Asks the user about a certificate that did not verify, through the host's alerts, and turns the
 * chosen button into calls of connectAnyway and answered. run() takes its texts from question()
 * and, for the Details button, from details().
 */
#include "recorder/Services/UntrustedCertificateAlert.h"

#include <cstdio>

#include "Groundwork/BRVLocalized.h"
#include "http/HttpClient.h"

namespace brivaro {

namespace {

// Positions in the button list of question(), counted from 0; reordering that list without
// changing these would connect on the wrong button.
constexpr std::size_t kConnectAnywayButton = 1;
constexpr std::size_t kDetailsButton = 2;

}  // namespace

SignInAlert UntrustedCertificateAlert::question(const std::string& site) {
    return SignInAlert{"This site isn't secure",
                       "Your password can be intercepted by signing in to this site. Because " + site +
                           " is using a self-signed certificate (or its root authority is not trusted), it might not "
                           "be the site you're looking for.",
                       {"Don't connect", "Connect anyway", "Details"}};
}

SignInAlert UntrustedCertificateAlert::details(const brv::Error& error) {
    const std::string* fingerprint = error.detail(brv::http::kPeerCertificateSha256Key);
    return SignInAlert{error.localizedDescription(),
                       fingerprint ? "SHA-256 " + *fingerprint : std::string(),
                       {groundwork::BRVLocalizedDismissButtonTitle.str()}};
}

void UntrustedCertificateAlert::run(SignInHost& host, const std::string& site, const brv::Error& error,
                                    std::function<void()> connectAnyway, std::function<void()> answered) {
    // The error is copied into the callback because the answer may come after run() has returned;
    // host is kept by reference and must outlive the alert.
    host.runAlert(question(site), [&host, error, connectAnyway = std::move(connectAnyway),
                                   answered = std::move(answered)](std::size_t button) {
        if (button == kConnectAnywayButton) {
            if (connectAnyway) connectAnyway();
        } else if (button == kDetailsButton) {
            host.runAlert(details(error), [](std::size_t) {});
        }
        if (answered) answered();
    });
}

}  // namespace brivaro
