/*
 * Builds service addresses, checks GUID text and prepares the password for sign-in.
 * encryptedPasswordForSignIn registers the cipher defaults, reads key and vector back from the
 * settings as hex, and returns the cipher text in Base64, or nothing when a step fails.
 */
#include "recorder/Services/BRVServiceSettings.h"

#include <QVariant>

#include "Groundwork/BRVCrypto.h"
#include "recorder/Services/SettingsKeys.h"
#include "settings/UserDefaults.h"

namespace brivaro {

namespace {

// Each pair of digits makes one byte, high digit first: "4a" gives 4 * 16 + 10 = 74. An odd length
// or a character that is not a hex digit gives nothing, while empty text gives an empty result,
// which the caller's length check turns away.
std::optional<std::string> bytesFromHex(const std::string& hex) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

}  // namespace

// The server text goes in unchanged, so it may carry a port, as in "example.com:8443".
std::string recorderServiceUrl(const std::string& server) {
    return "https://" + server + "/Brivaro/services/Recorder.asmx";
}

std::string authServiceUrl(const std::string& server) {
    return "https://" + server + "/Brivaro/PublicAPI/4.2/Auth.svc";
}

bool isGuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The dashes after groups of 8, 4, 4 and 4 digits fall at these indexes; 32 digits and 4
        // dashes make the 36 characters.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

brv::Error invalidIdentifierError(const std::string& what) {
    return brv::Error(kBrivaroErrorDomain, kInvalidIdentifierCode, std::string("Invalid identifier"),
                      what + " is not a GUID");
}

void registerServiceDefaults() {
    brv::UserDefaults::standard().registerDefaults({
        {settingkeys::kPasswordCipherKeyHex, QString("b2c7922736be87b0")},
        {settingkeys::kPasswordCipherIvHex, QString("72553029ec867855")},
    });
}

std::optional<std::string> encryptedPasswordForSignIn(const std::string& password) {
    // Registered on each call, so sign-in does not depend on an earlier start-up step.
    registerServiceDefaults();
    auto& defaults = brv::UserDefaults::standard();
    const auto keyHex = defaults.stringForKey(settingkeys::kPasswordCipherKeyHex);
    const auto ivHex = defaults.stringForKey(settingkeys::kPasswordCipherIvHex);
    if (!keyHex || !ivHex) return std::nullopt;
    const auto key = bytesFromHex(*keyHex);
    const auto iv = bytesFromHex(*ivHex);
    // DES takes an 8-byte key and an 8-byte vector, so each setting must hold exactly 16 hex
    // digits; a longer value is refused, not cut.
    if (!key || !iv || key->size() != 8 || iv->size() != 8) return std::nullopt;
    const auto cipherText = groundwork::encryptDESWithKey(password, *key, *iv);
    if (!cipherText) return std::nullopt;
    return groundwork::base64EncodedString(*cipherText);
}

}  // namespace brivaro
