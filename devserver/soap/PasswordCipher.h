// The password sign-in carries the password DES-encrypted (CBC, PKCS#7) under
// a key and initialisation vector shared with the client as configuration,
// then Base64-encoded. This undoes that on the server side.
#pragma once

#include <optional>
#include <string>

namespace devserver::soap {

// Nothing when the text is not strict Base64, the key or vector is not 8
// bytes, the padding is wrong or DES is not available.
std::optional<std::string> decryptPassword(const std::string& base64Text, const std::string& key,
                                           const std::string& iv);

// Bytes of even-length hexadecimal text; nothing for anything else.
std::optional<std::string> bytesFromHex(const std::string& hex);

}  // namespace devserver::soap
