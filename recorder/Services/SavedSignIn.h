#pragma once

// What a Remember Me sign-in leaves behind: the site's cookies as JSON in the
// keychain item "Brivaro-<site>" of the user, never a password, and the
// cookie storage they are restored into. Main queue only; the answers that
// need the keychain come in a later turn of it.

#include <functional>
#include <memory>
#include <string>

namespace brv::http {
class CookieJar;
}

namespace brivaro {

class BRVKeychainHelper;

class SavedSignIn {
public:
    SavedSignIn(BRVKeychainHelper& keychain, std::shared_ptr<brv::http::CookieJar> jar);

    using Answer = std::function<void(bool)>;
    void exists(const std::string& user, const std::string& server, Answer answer) const;
    // Puts the saved cookies into the storage. False when there is no item or
    // it does not hold a JSON array (logged without its content).
    void restoreCookies(const std::string& user, const std::string& server, Answer restored) const;
    // Saves the cookies the storage holds for the site.
    void saveCookies(const std::string& user, const std::string& server) const;
    void remove(const std::string& user, const std::string& server) const;
    // Empties the cookie storage, every site's cookies.
    void deleteAllCookies() const;

private:
    BRVKeychainHelper& keychain_;
    std::shared_ptr<brv::http::CookieJar> jar_;
};

}  // namespace brivaro
