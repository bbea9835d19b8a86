#pragma once

// Cookies that a program's server calls share: kept from the Set-Cookie fields
// of https replies and sent back only to the host that set them, only over
// https. Every cookie is host-only: a Domain attribute never widens it to
// other hosts. Nothing here logs a cookie's value.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "http/Headers.h"

namespace brv::http {

struct Cookie {
    std::string name;
    std::string value;
    std::string domain;  // the host that set it, lower-case
    std::string path = "/";
    // Seconds since 1970-01-01 00:00:00 UTC; nothing for a session cookie.
    std::optional<double> expires;
    bool secure = true;
    bool httpOnly = false;

    bool operator==(const Cookie&) const = default;
};

class CookieJar {
public:
    explicit CookieJar(Clock& clock);

    // Takes every Set-Cookie field of a reply that came from `url`. Replies
    // over plain http set nothing. A cookie already expired removes the kept
    // cookie of the same name, host and path.
    void storeFromResponse(const std::string& url, const Headers& headers);
    // The Cookie field's value for a request to `url`; nothing when no kept
    // cookie belongs to it (always nothing for plain http).
    std::optional<std::string> cookieHeaderForUrl(const std::string& url) const;

    // The unexpired cookies that a request to `url` would carry, longer paths first.
    std::vector<Cookie> cookiesForUrl(const std::string& url) const;
    // Keeps the cookie, replacing one of the same name, host and path. A
    // cookie without a name or host, or already expired, is refused.
    bool setCookie(Cookie cookie);
    void deleteAllCookies();
    std::vector<Cookie> allCookies() const;

    // One Set-Cookie field read for a reply from `host` at `requestPath`
    // (which gives the default path); nothing when it names no cookie.
    static std::optional<Cookie> parseSetCookie(const std::string& field, const std::string& host,
                                                const std::string& requestPath, double nowSeconds);

private:
    double nowSeconds() const;

    Clock& clock_;
    mutable std::mutex mutex_;
    std::vector<Cookie> cookies_;
};

}  // namespace brv::http
