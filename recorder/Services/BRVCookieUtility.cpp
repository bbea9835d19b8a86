/*
 * Converts between the cookies in the shared jar and a JSON array of property records. Reading is
 * limited to what the configured server would be sent, while restoring goes by the domain in each
 * record and clearing affects the whole jar, so neither of these looks at the server.
 */
#include "recorder/Services/BRVCookieUtility.h"

#include <QJsonObject>

#include "Groundwork/BRVAssert.h"
#include "http/CookieJar.h"

namespace brivaro {

BRVCookieUtility::BRVCookieUtility(std::optional<std::string> server, std::shared_ptr<brv::http::CookieJar> jar)
    : server_(std::move(server)), jar_(std::move(jar)) {
    BRV_ASSERT(jar_, "the cookie utility needs the application's cookie jar");
}

QJsonArray BRVCookieUtility::cookieProperties() const {
    QJsonArray properties;
    if (!server_ || server_->empty()) return properties;
    // Asks for the root path over https, so secure cookies can be included, but a cookie
    // restricted to a deeper path does not match.
    for (const auto& cookie : jar_->cookiesForUrl("https://" + *server_ + "/")) {
        QJsonObject record{
            {"Name", QString::fromStdString(cookie.name)},
            {"Value", QString::fromStdString(cookie.value)},
            {"Domain", QString::fromStdString(cookie.domain)},
            {"Path", QString::fromStdString(cookie.path)},
            {"Secure", cookie.secure},
            {"HttpOnly", cookie.httpOnly},
        };
        // The key is left out for a cookie without an expiry, and restoring such a record leaves
        // the expiry unset again.
        if (cookie.expires) record["Expires"] = *cookie.expires;
        properties.append(record);
    }
    return properties;
}

void BRVCookieUtility::setCookiesFromCookieProperties(const QJsonArray& properties) const {
    for (const auto& element : properties) {
        if (!element.isObject()) continue;
        const QJsonObject record = element.toObject();
        // Name, value and domain must be strings, though they may be empty. One bad record does
        // not stop those after it.
        if (!record["Name"].isString() || !record["Value"].isString() || !record["Domain"].isString()) continue;
        brv::http::Cookie cookie;
        cookie.name = record["Name"].toString().toStdString();
        cookie.value = record["Value"].toString().toStdString();
        cookie.domain = record["Domain"].toString().toStdString();
        // Optional keys fall back when missing or of the wrong type: the path to the root, Secure
        // to true, so that an incomplete record is not sent over plain http, and HttpOnly to
        // false.
        cookie.path = record["Path"].toString("/").toStdString();
        if (record["Expires"].isDouble()) cookie.expires = record["Expires"].toDouble();
        cookie.secure = record["Secure"].toBool(true);
        cookie.httpOnly = record["HttpOnly"].toBool(false);
        jar_->setCookie(std::move(cookie));
    }
}

void BRVCookieUtility::deleteCookies() const { jar_->deleteAllCookies(); }

}  // namespace brivaro
