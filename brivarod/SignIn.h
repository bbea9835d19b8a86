#pragma once

// The upload API's sign-in, shared by the recording and log uploaders: the
// cookie every server call of their session carries, and the token of a
// saved uploader.

#include <memory>
#include <string>

#include <QJsonObject>

namespace brivarod {

class TokenStore;
class UrlSession;

// Puts the ".ASPXAUTH" cookie for `hostname` into the session's cookie
// storage. Without a session, a cookie storage, a token or a usable host
// there is none to give; the server's refusal then fails the upload like any
// other failure.
void putSignInCookie(const std::shared_ptr<UrlSession>& session, const std::string& hostname,
                     const std::string& authToken);

// The token of a saved uploader. An entry of the old form carries the token
// itself in "authToken": it moves into `tokens` (under `account`) and is not
// written back. Otherwise `tokens` holds it; "" when nothing does.
std::string restoreAuthToken(const QJsonObject& saved, TokenStore* tokens, const std::string& account);

}  // namespace brivarod
