/*
 * Decodes the character at the front of a byte string and reports its length, which isValidUtf8()
 * uses to step through a whole text. Empty text is valid there, though decoding it gives none.
 */
#include "base/Utf8.h"

namespace brv {

std::optional<Utf8Character> decodeUtf8Character(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    const auto b = static_cast<unsigned char>(bytes[0]);
    if (b < 0x80) return Utf8Character{b, 1};
    std::size_t length;
    uint32_t cp;
    if ((b & 0xE0) == 0xC0) {
        length = 2;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        length = 3;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        length = 4;
        cp = b & 0x07;
    } else
        return std::nullopt;
    if (bytes.size() < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        const auto cont = static_cast<unsigned char>(bytes[k]);
        if ((cont & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (cont & 0x3F);
    }
    // Indexed by length: a smaller value was written with more bytes than it needs. C0 80 decodes
    // to 0, below 0x80, and is refused, as are surrogates and values past 0x10FFFF.
    static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return Utf8Character{cp, length};
}

bool isValidUtf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto c = decodeUtf8Character(bytes);
        if (!c) return false;
        bytes.remove_prefix(c->length);
    }
    return true;
}

}  // namespace brv
