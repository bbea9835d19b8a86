/*
 * Turns a token into a session cookie and recovers a saved uploader's token. The steps are
 * separate: restoring a token leaves the cookie to the caller.
 */
#include "brivarod/SignIn.h"

#include <QJsonValue>
#include <QString>

#include "brivarod/Networking/ServerUrl.h"
#include "brivarod/Networking/UrlSession.h"
#include "brivarod/TokenStore.h"

namespace brivarod {

void putSignInCookie(const std::shared_ptr<UrlSession>& session, const std::string& hostname,
                     const std::string& authToken) {
    if (!session || authToken.empty()) return;
    const auto& storage = session->configuration().cookieStorage;
    if (!storage) return;
    // A cookie's domain carries no port.
    const auto domain = hostWithoutPort(hostname);
    if (!domain || domain->empty()) return;
    Cookie cookie;
    cookie.name = ".ASPXAUTH";
    cookie.value = authToken;
    cookie.domain = *domain;
    cookie.path = "/";
    cookie.secure = true;
    storage->setCookie(std::move(cookie));
}

std::string restoreAuthToken(const QJsonObject& saved, TokenStore* tokens, const std::string& account) {
    const QJsonValue legacy = saved.value("authToken");
    // A non-empty legacy token wins over a stored one and replaces it; the "" that newer saves
    // write falls through to the store. Without a store the legacy token is still returned.
    if (legacy.isString() && !legacy.toString().isEmpty()) {
        std::string token = legacy.toString().toStdString();
        if (tokens) tokens->set(account, token);
        return token;
    }
    if (tokens) return tokens->token(account).value_or("");
    return {};
}

}  // namespace brivarod
