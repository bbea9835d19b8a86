#include "StringUtil.h"

#include <cstdint>

namespace {

// The byte length of the well-formed UTF-8 character at the start of
// `bytes`, or 0 when it is not one.
size_t utf8Length(std::string_view bytes) {
    auto b = static_cast<unsigned char>(bytes[0]);
    size_t length;
    uint32_t cp;
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) { length = 2; cp = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { length = 3; cp = b & 0x0F; }
    else if ((b & 0xF8) == 0xF0) { length = 4; cp = b & 0x07; }
    else return 0;
    if (bytes.size() < length) return 0;
    for (size_t k = 1; k < length; ++k) {
        auto cont = static_cast<unsigned char>(bytes[k]);
        if ((cont & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cont & 0x3F);
    }
    static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return length;
}

bool isReplacedControl(char c) {
    switch (c) {
    case 7: case 8: case 27: case 12: case 10: case 13: case 9: case 11:
        return true;
    default:
        return false;
    }
}

}  // namespace

std::string StringUtil::sanitizeSessionName(std::string_view name) {
    std::string result;
    result.reserve(name.size());
    size_t characters = 0;
    size_t at = 0;
    while (at < name.size() && characters < kMaxSessionNameCharacters) {
        size_t length = utf8Length(name.substr(at));
        if (length == 0) {
            result += "\xEF\xBF\xBD";
            length = 1;
        } else if (length == 1 && isReplacedControl(name[at])) {
            result += ' ';
        } else {
            result.append(name.substr(at, length));
        }
        at += length;
        ++characters;
    }
    return result;
}
