// Checks of a text's shape for tests, where a regular expression would be
// overkill (and the regex header is slow to compile).
#pragma once

#include <cstddef>
#include <string_view>

namespace brv::test {

// Whether `text` has `shape`, one character for one. In `shape`, '#' stands
// for a decimal digit, 'H' for an upper-case hexadecimal digit and '~' for a
// sign ('+' or '-'); every other character stands for itself.
inline bool hasShape(std::string_view text, std::string_view shape) {
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        switch (shape[i]) {
        case '#':
            if (!digit) return false;
            break;
        case 'H':
            if (!digit && !(c >= 'A' && c <= 'F')) return false;
            break;
        case '~':
            if (c != '+' && c != '-') return false;
            break;
        default:
            if (c != shape[i]) return false;
        }
    }
    return true;
}

// The log files' time stamp, "yyyy-MM-dd HH:mm:ss.SSSZ" (Z as +hhmm).
inline constexpr std::string_view kLogStampShape = "####-##-## ##:##:##.###~####";

// Whether `text` is a non-empty run of characters from `alphabet`.
inline bool consistsOf(std::string_view text, std::string_view alphabet) {
    return !text.empty() && text.find_first_not_of(alphabet) == std::string_view::npos;
}

}  // namespace brv::test
