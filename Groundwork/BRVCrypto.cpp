#include "Groundwork/BRVCrypto.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <climits>
#include <memory>
#include <vector>

#include "Groundwork/BRVLog.h"

namespace groundwork {

namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out, &length, md, nullptr) != 1) return {};
    return std::string(reinterpret_cast<const char*>(out), length);
}

// DES lives in OpenSSL 3's legacy provider, which the default library
// context does not load. A private context keeps that choice away from every
// other OpenSSL user in the process (libcurl's TLS included).
struct LegacyDES {
    OSSL_LIB_CTX* context = nullptr;
    EVP_CIPHER* cipher = nullptr;

    LegacyDES() {
        context = OSSL_LIB_CTX_new();
        if (!context) return;
        if (!OSSL_PROVIDER_load(context, "legacy") || !OSSL_PROVIDER_load(context, "default")) return;
        cipher = EVP_CIPHER_fetch(context, "DES-CBC", nullptr);
    }
    // Kept for the life of the process: the cipher is used until exit, and
    // tearing providers down during static destruction races other threads.
};

const EVP_CIPHER* desCipher() {
    static LegacyDES des;
    return des.cipher;
}

BRVCryptoStatus encryptDES(std::string_view data, std::string_view key, std::string_view iv, std::string& out) {
    if (key.size() != 8 || iv.size() != 8) return BRVCryptoStatus::ParamError;
    if (data.size() > static_cast<size_t>(INT_MAX) - 8) return BRVCryptoStatus::ParamError;
    const EVP_CIPHER* cipher = desCipher();
    if (!cipher) return BRVCryptoStatus::Unimplemented;

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return BRVCryptoStatus::MemoryFailure;
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
    const auto* ivBytes = reinterpret_cast<const unsigned char*>(iv.data());
    if (EVP_EncryptInit_ex2(ctx.get(), cipher, keyBytes, ivBytes, nullptr) != 1) return BRVCryptoStatus::ParamError;

    // One block more than the input holds the padding.
    out.assign(data.size() + 8, '\0');
    auto* outBytes = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    int finalWritten = 0;
    if (EVP_EncryptUpdate(ctx.get(), outBytes, &written, reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size())) != 1)
        return BRVCryptoStatus::DecodeError;
    if (EVP_EncryptFinal_ex(ctx.get(), outBytes + written, &finalWritten) != 1) return BRVCryptoStatus::DecodeError;
    out.resize(static_cast<size_t>(written) + static_cast<size_t>(finalWritten));
    return BRVCryptoStatus::Success;
}

}  // namespace

std::string md5Digest(std::string_view data) { return digest(EVP_md5(), data); }

std::string sha1hash(std::string_view data) { return digest(EVP_sha1(), data); }

std::string base64EncodedString(std::string_view data) {
    // EVP_EncodeBlock counts in int; whole groups of 3 bytes per call keep
    // the chunks joinable without padding in the middle.
    constexpr size_t kChunk = 3 * 16 * 1024;
    std::string text;
    text.reserve(4 * ((data.size() + 2) / 3));
    std::vector<unsigned char> encoded(4 * (kChunk / 3) + 1);
    for (size_t at = 0; at < data.size(); at += kChunk) {
        std::string_view chunk = data.substr(at, kChunk);
        int length = EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(chunk.data()),
                                     static_cast<int>(chunk.size()));
        text.append(reinterpret_cast<const char*>(encoded.data()), static_cast<size_t>(length));
    }
    return text;
}

std::optional<std::string> encryptDESWithKey(std::string_view data, std::string_view key, std::string_view iv) {
    std::string out;
    BRVCryptoStatus status = encryptDES(data, key, iv, out);
    if (status != BRVCryptoStatus::Success) {
        BRVLog("[ERROR] failed to encrypt|CCCryptoStatus: %d", static_cast<int>(status));
        return std::nullopt;
    }
    return out;
}

}  // namespace groundwork
