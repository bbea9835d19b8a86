#pragma once

// The checksums of the upload: MD5 digests and their Base64 text.

#include <optional>
#include <string>
#include <string_view>

namespace liftwell {

// The 16-byte MD5 digest of the bytes.
std::string md5Digest(std::string_view data);
// RFC 4648 Base64 with "=" padding and no line breaks.
std::string base64String(std::string_view data);

}  // namespace liftwell
