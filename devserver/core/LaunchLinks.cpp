/*
 * Signs the query of a sign-in link and later checks the link that comes back. signedQuery joins
 * the members and appends the hex MAC of the full link text; verify recomputes that MAC over the
 * received text up to the last signature member and reads the fields only once it matches. Both
 * depend on the key drawn in the constructor, so a link has to be verified by the object that
 * signed it. The mutex guards the used nonces, which verify alone touches.
 */
#include "devserver/core/LaunchLinks.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

namespace devserver {
namespace {

constexpr const char* kScheme = "brivaro://";
constexpr const char* kPath = "/recorderlaunch";
constexpr const char* kSignatureMember = "&signature=";

std::string hex(const unsigned char* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0xf]);
    }
    return text;
}

std::string randomBytes(std::size_t size) {
    std::string bytes(size, '\0');
    // RAND_bytes returns 1 only on success. Throwing otherwise keeps the zero-filled string from
    // going out as a key or a nonce.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(size)) != 1)
        throw std::runtime_error("no random bytes for the launch link key");
    return bytes;
}

// The members of a decoded query; a piece without exactly one "=" is kept
// under its own text so that it fails the checks below.
std::map<std::string, std::string> members(const std::string& query) {
    std::map<std::string, std::string> result;
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string piece = query.substr(start, end - start);
        const std::size_t equals = piece.find('=');
        // Splits at the first "=", so "a=b=c" gives a the value "b=c". A repeated name keeps its
        // last value; signedQuery writes the choice first, so its own userkey and expires override
        // pairs of the same name there.
        if (equals != std::string::npos) result[piece.substr(0, equals)] = piece.substr(equals + 1);
        start = end + 1;
    }
    return result;
}

}  // namespace

LaunchLinks::LaunchLinks(brv::Clock& clock) : clock_(clock), key_(randomBytes(32)) {}

std::string LaunchLinks::mac(const std::string& text) const {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), digest, &size);
    return hex(digest, size);
}

std::string LaunchLinks::signedQuery(const std::string& site,
                                     const std::vector<std::pair<std::string, std::string>>& choice,
                                     const std::string& userName) {
    const auto expires =
        std::chrono::duration_cast<std::chrono::seconds>((clock_.wallNow() + kValidFor).time_since_epoch()).count();
    const std::string nonce = randomBytes(16);
    std::string query;
    for (const auto& [name, value] : choice) query += name + "=" + value + "&";
    query += "userkey=" + userName + "&oauth_consumer_key=" + kConsumerKey + "&expires=" + std::to_string(expires) +
             "&nonce=" + hex(reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size());
    // The MAC covers scheme, site and path too, so verify must be given the site spelled exactly
    // as it was here.
    const std::string text = std::string(kScheme) + site + kPath + "?" + query;
    return query + kSignatureMember + mac(text);
}

std::optional<std::string> LaunchLinks::verify(const std::string& uri, const std::string& site, std::string* why) {
    auto refuse = [why](const char* reason) -> std::optional<std::string> {
        if (why) *why = reason;
        return std::nullopt;
    };
    const std::string prefix = std::string(kScheme) + site + kPath + "?";
    if (uri.compare(0, prefix.size(), prefix) != 0) return refuse("not a launch link of this site");
    const std::size_t signatureAt = uri.rfind(kSignatureMember);
    if (signatureAt == std::string::npos || signatureAt < prefix.size()) return refuse("not signed");
    const std::string given = uri.substr(signatureAt + std::string(kSignatureMember).size());
    const std::string expected = mac(uri.substr(0, signatureAt));
    // CRYPTO_memcmp reads the same count from both buffers, so the sizes must match first; its
    // time does not depend on where the bytes differ.
    if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0)
        return refuse("bad signature");

    const auto fields = members(uri.substr(prefix.size(), signatureAt - prefix.size()));
    auto field = [&fields](const char* name) {
        const auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
    };
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_.wallNow().time_since_epoch()).count();
    long long expires = 0;
    // With expires at 1300, a clock at 1300 still passes and 1301 is refused. A missing member
    // reads as "", which sscanf cannot convert.
    if (std::sscanf(field("expires").c_str(), "%lld", &expires) != 1 || expires < now) return refuse("expired");
    if (field("oauth_consumer_key") != kConsumerKey || field("userkey").empty()) return refuse("no user");
    std::lock_guard lock(mutex_);
    // Runs after the other checks, so a link refused by them does not use up its nonce. The insert
    // tests and records in one step under the lock, so of two concurrent calls with one link just
    // one succeeds.
    if (!usedNonces_.insert(field("nonce")).second) return refuse("used before");
    return field("userkey");
}

}  // namespace devserver
