#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace groundwork {

// Digests, Base64 and the DES cipher over byte strings, through OpenSSL 3.

// The status a cipher failure is logged with; the numbers are the ones the
// server-side tooling and older logs know.
enum class BRVCryptoStatus : int {
    Success = 0,
    ParamError = -4300,
    BufferTooSmall = -4301,
    MemoryFailure = -4302,
    AlignmentError = -4303,
    DecodeError = -4304,
    Unimplemented = -4305,
};

// The 16-byte MD5 digest.
std::string md5Digest(std::string_view data);
// The 20-byte SHA-1 digest.
std::string sha1hash(std::string_view data);
// Standard Base64 with padding and no line breaks.
std::string base64EncodedString(std::string_view data);

// DES in CBC mode with PKCS#7 padding under an 8-byte key and an 8-byte
// initialisation vector (raw bytes). The result is always longer than the
// input (a full padding block for input that fills whole blocks). Nothing on
// failure (a key or vector of another length, no DES in this OpenSSL), with
// "[ERROR] failed to encrypt|CCCryptoStatus: %d" logged.
std::optional<std::string> encryptDESWithKey(std::string_view data, std::string_view key, std::string_view iv);

}  // namespace groundwork
