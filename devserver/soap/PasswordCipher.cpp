/*
 * Turns the Base64 text of an encrypted password back into plain bytes, and hexadecimal text into
 * bytes. Decryption checks sizes and encoding before it touches OpenSSL, then runs one DES-CBC
 * pass with a cipher that is fetched once and shared by later calls. Each failure gives the same
 * empty result, so a caller cannot tell a bad key from bad text.
 */
#include "devserver/soap/PasswordCipher.h"

#include <QByteArray>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <climits>
#include <memory>

namespace devserver::soap {
namespace {

// The encrypted password is a few blocks; refuse anything much larger.
constexpr std::size_t kMaxCipherBytes = 4096;

// DES is in OpenSSL 3's legacy provider; a private library context keeps it
// away from the TLS of the server itself.
const EVP_CIPHER* desCipher() {
    // Initialised once, even with concurrent first calls. A failed load is remembered too, so
    // later calls return null without another try. The default provider is loaded by name because
    // loading one explicitly turns off OpenSSL's automatic fallback to it.
    static const EVP_CIPHER* cipher = [] {
        OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
        if (!context || !OSSL_PROVIDER_load(context, "legacy") || !OSSL_PROVIDER_load(context, "default"))
            return static_cast<EVP_CIPHER*>(nullptr);
        return EVP_CIPHER_fetch(context, "DES-CBC", nullptr);
    }();
    return cipher;
}

}  // namespace

std::optional<std::string> decryptPassword(const std::string& base64Text, const std::string& key,
                                           const std::string& iv) {
    // The limit is 8192 characters, which decode to at most 6144 bytes, so the later cast to int
    // cannot overflow.
    if (key.size() != 8 || iv.size() != 8 || base64Text.size() > 2 * kMaxCipherBytes) return std::nullopt;
    const auto result =
        QByteArray::fromBase64Encoding(QByteArray::fromStdString(base64Text), QByteArray::AbortOnBase64DecodingErrors);
    if (!result) return std::nullopt;
    const QByteArray* decoded = &result.decoded;
    // Padding always adds at least one byte, so even an empty password takes one 8-byte block and
    // an empty input is not valid.
    if (decoded->isEmpty() || decoded->size() % 8 != 0) return std::nullopt;
    const EVP_CIPHER* cipher = desCipher();
    if (!cipher) return std::nullopt;

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher, reinterpret_cast<const unsigned char*>(key.data()),
                                    reinterpret_cast<const unsigned char*>(iv.data()), nullptr) != 1)
        return std::nullopt;
    // OpenSSL may write up to one block more than it is given, hence the 8 spare bytes.
    std::string plain(static_cast<std::size_t>(decoded->size()) + 8, '\0');
    int written = 0;
    int finalWritten = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    if (EVP_DecryptUpdate(ctx.get(), out, &written, reinterpret_cast<const unsigned char*>(decoded->constData()),
                          static_cast<int>(decoded->size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + written, &finalWritten) != 1)
        return std::nullopt;
    // For a 10-character password the input is 16 bytes: the update writes 8, the final step 2
    // after removing the padding, and the string shrinks from 24 to 10.
    plain.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(finalWritten));
    return plain;
}

std::optional<std::string> bytesFromHex(const std::string& hex) {
    // Checked here because QByteArray::fromHex skips characters that are not hexadecimal instead
    // of failing. Empty text passes and gives an empty string.
    if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return std::nullopt;
    return QByteArray::fromHex(QByteArray::fromStdString(hex)).toStdString();
}

}  // namespace devserver::soap
