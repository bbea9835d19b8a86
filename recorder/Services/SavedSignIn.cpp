/*
 * Moves a site's cookies between the shared cookie storage and a per-user keychain item. Saving
 * turns the storage's cookies into a compact JSON array and hands it to the keychain; restoring
 * parses that text and puts the cookies back. Keychain results arrive through callbacks, so
 * callers go on before a save or a restore has finished.
 */
#include "recorder/Services/SavedSignIn.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "Groundwork/BRVLog.h"
#include "recorder/Services/BRVCookieUtility.h"
#include "recorder/Services/BRVKeychainHelper.h"

namespace brivaro {

using groundwork::BRVLog;

SavedSignIn::SavedSignIn(BRVKeychainHelper& keychain, std::shared_ptr<brv::http::CookieJar> jar)
    : keychain_(keychain), jar_(std::move(jar)) {}

void SavedSignIn::exists(const std::string& user, const std::string& server, Answer answer) const {
    keychain_.passwordForUser(
        user, server, [answer = std::move(answer)](std::optional<std::string> saved) { answer(saved.has_value()); });
}

void SavedSignIn::restoreCookies(const std::string& user, const std::string& server, Answer restored) const {
    // The callback holds its own reference to the storage instead of `this`, so it still works if
    // this object is gone when the keychain answers.
    keychain_.passwordForUser(
        user, server, [jar = jar_, server, restored = std::move(restored)](std::optional<std::string> saved) {
            if (!saved) return restored(false);
            // Text that is not valid JSON gives a null document, which the array test below also
            // turns away.
            const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(*saved));
            if (!document.isArray()) {
                BRVLog("The saved cookies of the site could not be read; signing in without them");
                return restored(false);
            }
            BRVCookieUtility(server, jar).setCookiesFromCookieProperties(document.array());
            // True says the item was readable, not that it held a cookie: a saved "[]" also ends
            // here.
            restored(true);
        });
}

void SavedSignIn::saveCookies(const std::string& user, const std::string& server) const {
    const QJsonArray cookies = BRVCookieUtility(server, jar_).cookieProperties();
    const std::string json = QJsonDocument(cookies).toJson(QJsonDocument::Compact).toStdString();
    keychain_.savePassword(json, user, server, [](std::optional<brv::Error> error) {
        if (error) BRVLog("The site's cookies could not be saved in the keychain: %s", error->message().c_str());
    });
}

void SavedSignIn::remove(const std::string& user, const std::string& server) const {
    keychain_.deletePasswordForUser(user, server);
}

void SavedSignIn::deleteAllCookies() const { BRVCookieUtility(std::nullopt, jar_).deleteCookies(); }

}  // namespace brivaro
