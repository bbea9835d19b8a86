/*
 * Holds the credentials of the next sign-in and ties them to the site and user in the settings.
 * Changes made through this class end in settingsChanged(), which compares the settings with the
 * pair it last saw and purges what belonged to the old one. choosePath() then picks cookies,
 * password or launch link for a call, and the remaining methods pass the current pair on to the
 * keychain store.
 */
#include "recorder/Services/SignInCredentials.h"

#include "Groundwork/BRVLog.h"
#include "dispatch/MainThread.h"
#include "recorder/Services/BRVServiceSettings.h"
#include "recorder/Services/SettingsKeys.h"
#include "settings/UserDefaults.h"

namespace brivaro {

// server() and user() read `settings_`, which is declared, and so initialized, before the known
// pair.
SignInCredentials::SignInCredentials(brv::UserDefaults& settings, BRVKeychainHelper& keychain,
                                     std::shared_ptr<brv::http::CookieJar> jar)
    : settings_(settings), saved_(keychain, std::move(jar)), knownServer_(server()), knownUser_(user()) {}

std::optional<std::string> SignInCredentials::server() const {
    auto value = settings_.stringForKey(settingkeys::kServer);
    // Empty counts as unset, so going from a missing value to an empty one is no change to
    // settingsChanged().
    if (value && value->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> SignInCredentials::user() const {
    auto value = settings_.stringForKey(settingkeys::kLogin);
    if (value && value->empty()) return std::nullopt;
    return value;
}

std::string SignInCredentials::normalizedServer() {
    const std::string typed = server().value_or("");
    const std::string plain = normalizedSite(typed);
    if (plain != typed) {
        settings_.setString(settingkeys::kServer, plain);
        // The change rule runs before the password is read, so a password
        // typed for the old site is not sent to the new one.
        settingsChanged();
    }
    return plain;
}

void SignInCredentials::setServer(const std::string& site) {
    settings_.setString(settingkeys::kServer, site);
    settingsChanged();
}

void SignInCredentials::forgetUser() {
    settings_.removeObjectForKey(settingkeys::kLogin);
    // Cleared here directly because purge() returns before its own reset when no site is set.
    password_.reset();
    settingsChanged();
}

// For user "jo" and a site going from "a" to "b", the first purge gets ("jo", "a"). The known pair
// is updated last, as both purges need the old values. A first site or user has no predecessor, so
// nothing is purged for it.
void SignInCredentials::settingsChanged() {
    const auto site = server();
    const auto name = user();
    if (site != knownServer_) purge(name, knownServer_);
    if (name != knownUser_) purge(knownUser_, site);
    knownServer_ = site;
    knownUser_ = name;
}

void SignInCredentials::purge(const std::optional<std::string>& name, const std::optional<std::string>& site) {
    if (!name || !site) return;
    // The pair now in the settings keeps its saved item and its password.
    if (name == user() && site == server()) return;
    saved_.remove(*name, *site);
    password_.reset();
}

void SignInCredentials::setPassword(std::optional<std::string> password) {
    // A change of Server or Login written in this same turn reaches
    // settingsChanged() only in a later one, where it would forget the
    // password given now for the new pair. Catch up first.
    settingsChanged();
    password_ = std::move(password);
}

void SignInCredentials::launchLinkServed() {
    settings_.removeObjectForKey(settingkeys::kOAuthURL);
    launchLink_.reset();
}

// Has to run before launchLinkServed(), which drops the link read here. A link without a user key
// leaves "Login" as it was.
void SignInCredentials::takeUserFromLaunchLink() {
    if (!launchLink_) return;
    const auto name = userNameOfLaunchLink(*launchLink_);
    if (!name) return;
    settings_.setString(settingkeys::kLogin, *name);
    settingsChanged();
}

// An empty password still counts, since only its presence is tested.
bool SignInCredentials::haveFreshCredentials() const { return launchLink_ || (user() && password_); }

// Restored cookies win over a typed password, and a password over a launch link. When none of them
// applies, `call.path` keeps the value it came with.
void SignInCredentials::choosePath(SignInCall& call, bool cookiesRestored) const {
    if (cookiesRestored) {
        call.path = SignInCall::Path::Cookie;
        return;
    }
    if (!call.user.empty() && password_) {
        // Without a prepared text the password is not sent in another form; control falls through
        // to the launch link.
        if (auto prepared = encryptedPasswordForSignIn(*password_)) {
            call.path = SignInCall::Path::Password;
            call.credential = std::move(*prepared);
            return;
        }
        groundwork::BRVLog("The password cipher is not configured; the password cannot be sent");
    }
    if (launchLink_) {
        call.path = SignInCall::Path::OAuth;
        call.credential = *launchLink_;
    }
}

void SignInCredentials::hasSaved(Answer answer) const {
    const auto name = user();
    const auto site = server();
    if (!name || !site) {
        // Posted to the queue rather than called at once, so the answer comes in a later turn here
        // too and the caller is not re-entered.
        brv::dispatch::mainQueue().async([answer = std::move(answer)] { answer(false); });
        return;
    }
    saved_.exists(*name, *site, std::move(answer));
}

void SignInCredentials::hasSavedFor(const std::string& name, Answer answer) const {
    const auto site = server();
    if (!site) {
        brv::dispatch::mainQueue().async([answer = std::move(answer)] { answer(false); });
        return;
    }
    saved_.exists(name, *site, std::move(answer));
}

// Takes the pair from the caller, not from the settings, so it can differ from the current one.
void SignInCredentials::restoreSaved(const std::string& name, const std::string& site, Answer restored) const {
    saved_.restoreCookies(name, site, std::move(restored));
}

void SignInCredentials::save() const {
    const auto name = user();
    const auto site = server();
    if (name && site) saved_.saveCookies(*name, *site);
}

void SignInCredentials::removeSaved() const {
    const auto name = user();
    const auto site = server();
    // Only the keychain item goes; unlike purge(), this leaves the password in memory.
    if (name && site) saved_.remove(*name, *site);
}

}  // namespace brivaro
