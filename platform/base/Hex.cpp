/*
 * Writes bytes as hexadecimal digits, high half first, so 0x4f becomes "4f".
 */
#include "base/Hex.h"

namespace brv {

std::string hexLower(const unsigned char* bytes, std::size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0xf]);
    }
    return text;
}

std::string hexLower(std::string_view bytes) {
    // Where char is signed, shifting a byte above 0x7f would give a negative table index.
    return hexLower(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace brv
