/*
 * Keeps HTTP cookies in memory and picks the ones to send with a request. Set-Cookie fields of a
 * response are parsed into cookies scoped by host and path, and a later request URL is matched
 * against that scope to build its Cookie header. Only https URLs take part in either direction.
 * Name, domain and path together identify a cookie, so storing one replaces its equal. One mutex
 * guards the list, and a cookie whose expiry equals the current time already counts as expired.
 */
#include "http/CookieJar.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "base/Url.h"

namespace brv::http {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative char values, which
// bytes above 127 can be.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The https URL's host and path; nothing for any other URL.
bool httpsHostAndPath(const std::string& url, std::string* host, std::string* path) {
    const auto parsed = Url::parse(url);
    if (!parsed || lower(parsed->scheme()) != "https" || parsed->host().empty()) return false;
    *host = lower(parsed->host());
    *path = parsed->percentEncodedPath().empty() ? "/" : parsed->percentEncodedPath();
    return true;
}

// The cookie's default path: the request path up to its last "/".
std::string defaultPath(const std::string& requestPath) {
    // "/a/b" gives "/a", while "/a" gives "/".
    if (requestPath.empty() || requestPath[0] != '/') return "/";
    const auto slash = requestPath.rfind('/');
    if (slash == 0) return "/";
    return requestPath.substr(0, slash);
}

// A prefix counts only where a path segment ends: "/docs" covers "/docs/x" but not "/docsearch".
// The cookie path must not be empty, since its last character is read.
bool pathMatches(const std::string& requestPath, const std::string& cookiePath) {
    if (requestPath == cookiePath) return true;
    if (requestPath.rfind(cookiePath, 0) != 0) return false;
    return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

}  // namespace

CookieJar::CookieJar(Clock& clock) : clock_(clock) {}

double CookieJar::nowSeconds() const {
    // Wall time, since an Expires date is calendar time and has to compare with it.
    return std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count();
}

std::optional<Cookie> CookieJar::parseSetCookie(const std::string& field, const std::string& host,
                                                const std::string& requestPath, double nowSeconds) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // With <=, even an empty field yields one part, so parts.front() below is valid.
    while (start <= field.size()) {
        const auto end = field.find(';', start);
        parts.push_back(field.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    const auto equals = parts.front().find('=');
    if (equals == std::string::npos) return std::nullopt;
    Cookie cookie;
    cookie.name = trim(parts.front().substr(0, equals));
    cookie.value = trim(parts.front().substr(equals + 1));
    if (cookie.name.empty()) return std::nullopt;
    // A Domain attribute is not read below, so the cookie goes back to exactly this host and not
    // to its subdomains.
    cookie.domain = lower(host);
    cookie.path = defaultPath(requestPath);
    cookie.secure = false;

    std::optional<double> maxAgeExpiry;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const auto attributeEquals = parts[i].find('=');
        const std::string name = lower(trim(parts[i].substr(0, attributeEquals)));
        const std::string value =
            attributeEquals == std::string::npos ? "" : trim(parts[i].substr(attributeEquals + 1));
        if (name == "path") {
            cookie.path = (!value.empty() && value[0] == '/') ? value : defaultPath(requestPath);
        } else if (name == "expires") {
            const time_t when = curl_getdate(value.c_str(), nullptr);
            // A date curl cannot read leaves the expiry as it was; with none set, the cookie has
            // no end time.
            if (when != -1) cookie.expires = static_cast<double>(when);
        } else if (name == "max-age") {
            char* end = nullptr;
            const long long seconds = std::strtoll(value.c_str(), &end, 10);
            // The whole value must be a number: "60" at time 1000 expires at 1060, "60x" is
            // ignored, and 0 or less expires at once.
            if (!value.empty() && end && *end == '\0') maxAgeExpiry = nowSeconds + static_cast<double>(seconds);
        } else if (name == "secure") {
            cookie.secure = true;
        } else if (name == "httponly") {
            cookie.httpOnly = true;
        }
    }
    // Max-Age wins over Expires, whichever came first in the field.
    if (maxAgeExpiry) cookie.expires = maxAgeExpiry;
    return cookie;
}

void CookieJar::storeFromResponse(const std::string& url, const Headers& headers) {
    std::string host, path;
    if (!httpsHostAndPath(url, &host, &path)) return;
    const double now = nowSeconds();
    std::lock_guard lock(mutex_);
    for (const auto& [name, value] : headers.fields()) {
        if (!Headers::namesEqual(name, "Set-Cookie")) continue;
        auto cookie = parseSetCookie(value, host, path, now);
        if (!cookie) continue;
        // Removal comes before the expiry test, so a server deletes a cookie by sending it again
        // already expired.
        std::erase_if(cookies_, [&](const Cookie& kept) {
            return kept.name == cookie->name && kept.domain == cookie->domain && kept.path == cookie->path;
        });
        if (!cookie->expires || *cookie->expires > now) cookies_.push_back(std::move(*cookie));
    }
}

bool CookieJar::setCookie(Cookie cookie) {
    cookie.domain = lower(cookie.domain);
    if (cookie.name.empty() || cookie.domain.empty()) return false;
    if (cookie.path.empty() || cookie.path[0] != '/') cookie.path = "/";
    // An expired cookie is refused before the list is touched.
    if (cookie.expires && *cookie.expires <= nowSeconds()) return false;
    std::lock_guard lock(mutex_);
    std::erase_if(cookies_, [&](const Cookie& kept) {
        return kept.name == cookie.name && kept.domain == cookie.domain && kept.path == cookie.path;
    });
    cookies_.push_back(std::move(cookie));
    return true;
}

std::vector<Cookie> CookieJar::cookiesForUrl(const std::string& url) const {
    std::string host, path;
    if (!httpsHostAndPath(url, &host, &path)) return {};
    const double now = nowSeconds();
    std::vector<Cookie> matching;
    {
        std::lock_guard lock(mutex_);
        // The secure flag needs no test here, because only https URLs get this far.
        for (const auto& cookie : cookies_)
            if (cookie.domain == host && pathMatches(path, cookie.path) && !(cookie.expires && *cookie.expires <= now))
                matching.push_back(cookie);
    }
    // Longer paths go first; the stable sort keeps equal lengths in stored order.
    std::stable_sort(matching.begin(), matching.end(),
                     [](const Cookie& a, const Cookie& b) { return a.path.size() > b.path.size(); });
    return matching;
}

std::optional<std::string> CookieJar::cookieHeaderForUrl(const std::string& url) const {
    const auto cookies = cookiesForUrl(url);
    // No match gives no value rather than an empty header; two matches give "a=1; b=2".
    if (cookies.empty()) return std::nullopt;
    std::string header;
    for (const auto& cookie : cookies) {
        if (!header.empty()) header += "; ";
        header += cookie.name + "=" + cookie.value;
    }
    return header;
}

void CookieJar::deleteAllCookies() {
    std::lock_guard lock(mutex_);
    cookies_.clear();
}

std::vector<Cookie> CookieJar::allCookies() const {
    const double now = nowSeconds();
    std::lock_guard lock(mutex_);
    auto copy = cookies_;
    // Expired cookies are dropped from the copy only; the jar itself stays unchanged.
    std::erase_if(copy, [now](const Cookie& c) { return c.expires && *c.expires <= now; });
    return copy;
}

}  // namespace brv::http
