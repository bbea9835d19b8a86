#include "StringUtil.h"

#include <cstdint>

#include "base/Utf8.h"

namespace groundwork {

namespace {

// The byte length of the well-formed UTF-8 character at the start of
// `bytes`, or 0 when it is not one.
size_t utf8Length(std::string_view bytes) {
    const auto c = brv::decodeUtf8Character(bytes);
    return c ? c->length : 0;
}

bool isReplacedControl(char c) {
    switch (c) {
    case 7:
    case 8:
    case 27:
    case 12:
    case 10:
    case 13:
    case 9:
    case 11: return true;
    default: return false;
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

}  // namespace groundwork
