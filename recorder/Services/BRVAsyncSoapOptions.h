#pragma once

#include <memory>
#include <optional>
#include <string>

namespace brv::http {
class CookieJar;
}

namespace brivaro {

// How the asynchronous clients make the SOAP caller of each call.
struct BRVAsyncSoapOptions {
    // nullptr: the application's shared cookie storage.
    std::shared_ptr<brv::http::CookieJar> cookieJar;
    std::optional<std::string> caBundlePath;
    std::optional<bool> logSoap;
};

}  // namespace brivaro
