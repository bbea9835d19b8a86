#pragma once

#include <memory>
#include <optional>
#include <string>

namespace brv::http {
class CookieJar;
}

namespace brivaro::app {

// The site the application is signed in to, and how it reaches it: every
// server call of the application sends from and keeps into the one cookie jar,
// so the sign-in's .ASPXAUTH reaches the session, the finalize and the daemons.
struct AppConnection {
    std::string server;  // "host:port"
    // A CA bundle trusted besides the system's (tests, the demo).
    std::optional<std::string> caBundlePath;
    std::shared_ptr<brv::http::CookieJar> cookieJar;
};

}  // namespace brivaro::app
