#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brv {

// Bytes as lower-case hexadecimal text, two digits per byte: the form digests,
// certificate fingerprints and random names take in file names, logs and
// protocol fields.
std::string hexLower(std::string_view bytes);
std::string hexLower(const unsigned char* bytes, std::size_t length);

}  // namespace brv
