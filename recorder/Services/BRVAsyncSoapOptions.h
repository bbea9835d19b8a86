#pragma once

#include <memory>
#include <optional>
#include <string>

namespace brv {
class Clock;
}

namespace brv::http {
class CookieJar;
}

namespace brivaro {

// How the asynchronous clients make the SOAP caller of each call.
struct BRVAsyncSoapOptions {
    // Required: the cookie storage of the signed-in application, which every
    // server call of it shares.
    std::shared_ptr<brv::http::CookieJar> cookieJar;
    // Required: the program's one clock, which times every call out.
    brv::Clock* clock = nullptr;
    std::optional<std::string> caBundlePath;
    std::optional<bool> logSoap;
};

}  // namespace brivaro
