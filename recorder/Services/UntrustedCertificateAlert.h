#pragma once

// The question a sign-in asks when the site's certificate did not verify:
// "Don't connect" (the default), "Connect anyway" and "Details", which shows
// the certificate's SHA-256 fingerprint and connects nowhere.

#include <functional>
#include <string>

#include "base/Error.h"
#include "recorder/Services/SignInHost.h"

namespace brivaro {

class UntrustedCertificateAlert {
public:
    // Asks about `site`; `connectAnyway` runs for that button, then
    // `answered` for any button.
    static void run(SignInHost& host, const std::string& site, const brv::Error& error,
                    std::function<void()> connectAnyway, std::function<void()> answered);

    static SignInAlert question(const std::string& site);
    static SignInAlert details(const brv::Error& error);
};

}  // namespace brivaro
