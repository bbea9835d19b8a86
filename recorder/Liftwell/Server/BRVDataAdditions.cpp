#include "BRVDataAdditions.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "BRVCrypto.h"

namespace liftwell {

std::string md5Digest(std::string_view data) { return groundwork::md5Digest(data); }

std::string base64String(std::string_view data) { return groundwork::base64EncodedString(data); }

std::optional<std::string> md5DigestOfFile(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
    if (!file) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
    char buffer[1024];
    while (true) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
        if (n > 0) EVP_DigestUpdate(context.get(), buffer, n);
        if (n < sizeof buffer) break;
    }
    if (std::ferror(file.get())) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace liftwell
