#pragma once

#include <QJsonArray>

#include <memory>
#include <optional>
#include <string>

namespace brv::http {
class CookieJar;
}

namespace brivaro {

// Turns one site's cookies of the application's cookie storage into property
// records (saved as JSON in the keychain) and back, and clears the storage.
// Property keys: "Name", "Value", "Domain", "Path", "Expires" (seconds since
// 1970 with their fraction, a JSON number), "Secure", "HttpOnly".
class BRVCookieUtility {
public:
    // `jar` is required.
    BRVCookieUtility(std::optional<std::string> server, std::shared_ptr<brv::http::CookieJar> jar);

    const std::optional<std::string>& server() const { return server_; }
    void setServer(std::optional<std::string> server) { server_ = std::move(server); }

    // The cookies a request to "https://" + server would carry; empty when no
    // such URL can be made.
    QJsonArray cookieProperties() const;
    // Puts each record from which a cookie can be made into the storage,
    // replacing a kept cookie of the same name, host and path; other elements
    // are skipped.
    void setCookiesFromCookieProperties(const QJsonArray& properties) const;
    // Removes every cookie of every site.
    void deleteCookies() const;

private:
    std::optional<std::string> server_;
    std::shared_ptr<brv::http::CookieJar> jar_;
};

}  // namespace brivaro
