#include "devserver/Service.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace devserver {

namespace {

// Equal-length compare whose time does not depend on where the texts differ.
// The length itself may leak; passwords of the fixture are not secrets worth
// hiding their length.
bool sameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string urlSafeBase64(const unsigned char* bytes, size_t length) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (size_t i = 0; i < length; ++i) {
        value = (value << 8) | bytes[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(alphabet[(value >> bits) & 0x3f]);
        }
    }
    if (bits > 0) out.push_back(alphabet[(value << (6 - bits)) & 0x3f]);
    return out;
}

}  // namespace

std::optional<User> Accounts::findUser(const std::string& userName) const {
    for (const User& user : users_) {
        if (user.userName == userName) return user;
    }
    return std::nullopt;
}

std::optional<User> Accounts::checkPassword(const std::string& userName, const std::string& password) const {
    // Walk every user and compare every password so that neither an unknown
    // name nor a near miss answers faster than a wrong password.
    std::optional<User> match;
    for (const User& user : users_) {
        const bool nameMatches = user.userName == userName;
        const bool passwordMatches = sameText(user.password, password);
        if (nameMatches && passwordMatches && !match) match = user;
    }
    return match;
}

std::string Accounts::issueToken(const User& user) {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a token");
    std::string token = urlSafeBase64(bytes, sizeof bytes);
    std::lock_guard lock(mutex_);
    tokenToUserId_[token] = user.userId;
    return token;
}

std::optional<User> Accounts::userForToken(const std::string& token) const {
    std::string userId;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [known, id] : tokenToUserId_) {
            // Keep walking after a hit: the time must not tell which token matched.
            if (sameText(known, token)) userId = id;
        }
    }
    if (userId.empty()) return std::nullopt;
    for (const User& user : users_) {
        if (user.userId == userId) return user;
    }
    return std::nullopt;
}

void Accounts::revokeToken(const std::string& token) {
    std::lock_guard lock(mutex_);
    tokenToUserId_.erase(token);
}

}  // namespace devserver
