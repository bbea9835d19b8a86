/*
 * Makes byte strings for tests and hashes them, keeping no state between calls.
 */
#include "tests/support/TestBytes.h"

#include <openssl/evp.h>

#include "base/Hex.h"

namespace brv::test {

std::string md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    return brv::hexLower(digest, length);
}

std::string patternedBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned value = seed;
    for (char& c : bytes) {
        value = value * 1103515245u + 12345u;
        // The top byte of the 32-bit state is used because the low bits of a generator of this
        // kind repeat after very short periods.
        c = static_cast<char>(value >> 24);
    }
    return bytes;
}

std::string bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (unsigned value : values) out.push_back(static_cast<char>(value));
    return out;
}

}  // namespace brv::test
