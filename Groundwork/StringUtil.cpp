#include "Groundwork/StringUtil.h"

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

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The digit run at `at`, without its leading zeros; `at` moves past it.
std::string_view digitRun(std::string_view text, size_t& at) {
    size_t start = at;
    while (at < text.size() && isDigit(text[at])) ++at;
    size_t significant = start;
    while (significant + 1 < at && text[significant] == '0') ++significant;
    return text.substr(significant, at - significant);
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

int StringUtil::compareNumerically(std::string_view a, std::string_view b) {
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            // Compared as text once leading zeros are gone: no run can
            // overflow an integer, however long.
            std::string_view x = digitRun(a, i);
            std::string_view y = digitRun(b, j);
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
            continue;
        }
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[j]);
        if (x != y) return x < y ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

}  // namespace groundwork
