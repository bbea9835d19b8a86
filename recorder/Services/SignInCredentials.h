#pragma once

// What a sign-in is made with, and the rule that keeps each of it to one site
// and user: the "Server" and "Login" settings, the password (memory only), the
// launch link of the next attempt (memory only), and the Remember Me item of
// the keychain. When the site or the user changes, the saved item and the
// password of the pair left behind go.
//
// Main queue only; the answers that need the keychain come in a later turn.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "recorder/Services/SavedSignIn.h"
#include "recorder/Services/SignInCall.h"

namespace brv {
class UserDefaults;
}

namespace brivaro {

class SignInCredentials {
public:
    using Answer = std::function<void(bool)>;

    SignInCredentials(brv::UserDefaults& settings, BRVKeychainHelper& keychain,
                      std::shared_ptr<brv::http::CookieJar> jar);

    // The settings, nothing when unset or empty.
    std::optional<std::string> server() const;
    std::optional<std::string> user() const;
    // The site as "Server" holds it, made plain ("https://" and paths gone)
    // and written back when that changed it.
    std::string normalizedServer();
    void setServer(const std::string& site);
    // Forgets the user and the password.
    void forgetUser();
    // The change rule; runs whenever "Server" or "Login" may have changed.
    void settingsChanged();

    const std::optional<std::string>& password() const { return password_; }
    void setPassword(std::optional<std::string> password);
    void forgetPassword() { password_.reset(); }

    void setLaunchLink(std::string decodedLink) { launchLink_ = std::move(decodedLink); }
    // The link served its one attempt; an earlier version's setting that held one goes too.
    void launchLinkServed();
    // After a launch link signed in: its user becomes "Login".
    void takeUserFromLaunchLink();

    // A launch link, or a user with a password: a sign-in needs no saved item.
    bool haveFreshCredentials() const;
    // The way `call` signs in: the restored cookies, the password, or the launch link.
    void choosePath(SignInCall& call, bool cookiesRestored) const;

    // The Remember Me item of the current pair (of `user` on the current site).
    void hasSaved(Answer answer) const;
    void hasSavedFor(const std::string& user, Answer answer) const;
    void restoreSaved(const std::string& user, const std::string& server, Answer restored) const;
    void save() const;
    void removeSaved() const;
    void deleteAllCookies() const { saved_.deleteAllCookies(); }

private:
    void purge(const std::optional<std::string>& user, const std::optional<std::string>& server);

    brv::UserDefaults& settings_;
    SavedSignIn saved_;
    std::optional<std::string> password_;
    std::optional<std::string> launchLink_;
    // The pair the change rule last saw.
    std::optional<std::string> knownServer_;
    std::optional<std::string> knownUser_;
};

}  // namespace brivaro
