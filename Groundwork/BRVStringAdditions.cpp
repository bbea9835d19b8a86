/*
 * Stateless helpers for numbers, Base64, query strings, white space and paths in text form. The
 * number parser reduces decimal text to a sign, digits and a power of ten, and the conversions
 * start from that form, so large integers do not lose digits by passing through a double. The
 * blank test rests on the trimming function. The home directory checks rest on path standardising,
 * which works on the text alone and does not look at the disk.
 */
#include "Groundwork/BRVStringAdditions.h"

#include <QUuid>

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "Groundwork/BRVAssert.h"
#include "base/Url.h"

namespace groundwork {

namespace {

bool isBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Empty parts are kept: "a//b" split at '/' gives "a", "" and "b", and an empty text gives one
// empty part. The parts are views, so the text must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// Texts this long are not numbers any server of ours sends.
constexpr size_t kMaxNumberText = 256;
constexpr int64_t kMaxExponent = 1'000'000;

}  // namespace

double BRVDecimalNumber::doubleValue() const {
    // Digits "125" with exponent -2 become "125e-2", which reads as 1.25.
    std::string text = (negative ? "-" : "") + digits + "e" + std::to_string(exponent);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone on overflow and underflow.
        bool huge = static_cast<int64_t>(digits.size()) + exponent > 0;
        // The digit count plus the exponent tells where the decimal point falls. 1e400 gives 401,
        // an overflow, while 1e-400 gives -399, an underflow to zero.
        value = huge ? std::numeric_limits<double>::infinity() : 0.0;
        if (negative) value = -value;
    }
    return value;
}

std::optional<uint64_t> BRVDecimalNumber::uint64Value() const {
    if (!isInteger()) return std::nullopt;
    // Zero is answered before the sign is looked at, so a negative zero would still convert.
    if (digits == "0") return 0;
    if (negative) return std::nullopt;
    // The largest uint64_t has 20 digits. Checking the length first also avoids building a string
    // of up to a million zeros; 20-digit values that are still too large fail in from_chars.
    if (static_cast<int64_t>(digits.size()) + exponent > 20) return std::nullopt;
    std::string whole = digits + std::string(static_cast<size_t>(exponent), '0');
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
    if (ec != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
    return value;
}

std::optional<int64_t> BRVDecimalNumber::int64Value() const {
    if (!isInteger()) return std::nullopt;
    if (digits == "0") return 0;
    // The largest int64_t has 19 digits. The minus sign is parsed together with the digits, so the
    // lowest value, -9223372036854775808, converts too.
    if (static_cast<int64_t>(digits.size()) + exponent > 19) return std::nullopt;
    std::string whole = (negative ? "-" : "") + digits + std::string(static_cast<size_t>(exponent), '0');
    int64_t value = 0;
    auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
    if (ec != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
    return value;
}

// Characters outside the Base64 alphabet, such as line breaks, are skipped rather than refused.
// What is left must be complete groups of four, so a text without its padding gives nothing.
std::optional<std::string> base64DecodedData(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (char c : text)
        if (isBase64Character(c) || c == '=') kept += c;
    if (kept.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    if (!kept.empty() && kept.back() == '=') ++padding;
    // "QUI=" has a padding of 1 and "QQ==" of 2. In "Q=Q=" the last character gives 1, and the
    // search below then finds the earlier sign and refuses the text.
    if (kept.size() >= 2 && kept[kept.size() - 2] == '=') {
        if (padding == 0) return std::nullopt;  // "x=" followed by a letter
        ++padding;
    }
    // Padding only at the very end.
    if (kept.find('=') < kept.size() - padding) return std::nullopt;
    if (kept.empty()) return std::string();

    // Four characters make three bytes. "QQ==" is decoded into three and cut to one by the resize
    // below.
    std::string bytes(kept.size() / 4 * 3, '\0');
    int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(kept.data()), static_cast<int>(kept.size()));
    if (written < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    bytes.resize(static_cast<size_t>(written) - padding);
    return bytes;
}

std::map<std::string, std::string> queryParameters(std::string_view text) {
    std::map<std::string, std::string> parameters;
    for (std::string_view piece : split(text, '&')) {
        auto parts = split(piece, '=');
        // A piece without exactly one '=' is dropped, and a repeated name keeps its last value.
        // "a=1&b&c=2=3&d=" gives a as "1" and d as an empty string. Percent escapes are left as
        // they are.
        if (parts.size() == 2) parameters[std::string(parts[0])] = std::string(parts[1]);
    }
    return parameters;
}

std::string stringWithUUID() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString(); }

std::string urlEncode(std::string_view text) { return brv::percentEncode(text, brv::UrlCharacters::Unreserved); }

// Accepts an optional sign, digits with an optional point, and an optional exponent, with no white
// space around them.
std::optional<BRVDecimalNumber> numberFromServerString(std::string_view text) {
    if (text.empty() || text.size() > kMaxNumberText) return std::nullopt;
    size_t i = 0;
    auto isDigit = [&](size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };

    BRVDecimalNumber number;
    if (text[i] == '+' || text[i] == '-') number.negative = text[i++] == '-';

    std::string integerDigits;
    std::string fractionDigits;
    while (isDigit(i)) integerDigits += text[i++];
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (isDigit(i)) fractionDigits += text[i++];
    }
    // One side of the point may be missing, as in ".5" or "5.", but not both.
    if (integerDigits.empty() && fractionDigits.empty()) return std::nullopt;

    int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
        if (!isDigit(i)) return std::nullopt;
        // Saturated: long before this bound every double has become infinity
        // or zero, and a bounded exponent keeps the sums here and in the
        // integer conversions from overflowing (a 256-character text can
        // spell an exponent far past int64).
        while (isDigit(i)) exponent = std::min(exponent * 10 + (text[i++] - '0'), kMaxExponent);
        if (negativeExponent) exponent = -exponent;
    }
    // Anything left over, such as a unit or a trailing space, makes the whole text invalid.
    if (i != text.size()) return std::nullopt;

    // Normalises the digits so that equal values get the same form. "-0012.500" gives digits
    // "0012500" and exponent -3; dropping the leading zeros leaves "12500", and moving the two
    // trailing zeros into the exponent leaves "125" with -1, which is -12.5.
    std::string digits = integerDigits + fractionDigits;
    exponent -= static_cast<int64_t>(fractionDigits.size());
    size_t firstNonZero = digits.find_first_not_of('0');
    if (firstNonZero == std::string::npos) return BRVDecimalNumber{};  // zero, whatever its sign
    digits.erase(0, firstNonZero);
    size_t lastNonZero = digits.find_last_not_of('0');
    exponent += static_cast<int64_t>(digits.size() - 1 - lastNonZero);
    digits.erase(lastNonZero + 1);

    number.digits = digits;
    number.exponent = exponent;
    return number;
}

// Works on UTF-8 bytes and returns a view into the caller's text, which must outlive the result.
std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    // The length of the white space or line break starting at `at`, 0 if none.
    auto spaceAt = [&](size_t at) -> size_t {
        auto b = [&](size_t k) { return static_cast<unsigned char>(text[at + k]); };
        // The number of bytes left guards each longer pattern, so a character cut off at the end
        // is not read past.
        size_t left = text.size() - at;
        unsigned char c = b(0);
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
        if (left >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // NEL, NBSP
        if (left >= 3 && c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;    // U+1680
        if (left >= 3 && c == 0xE2 && b(1) == 0x80 &&
            ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 ||
             b(2) == 0xAF))  // U+2000-200A, 2028, 2029, 202F
            return 3;
        if (left >= 3 && c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
        if (left >= 3 && c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
        return 0;
    };
    size_t start = 0;
    while (start < text.size()) {
        size_t n = spaceAt(start);
        if (!n) break;
        start += n;
    }
    text.remove_prefix(start);
    // From the end: step back over one UTF-8 character at a time.
    while (!text.empty()) {
        // Steps back over at most three continuation bytes to the first byte of the last
        // character. For "a" followed by U+3000 it stops at 1, where a space of three bytes
        // reaches exactly to the end and is removed.
        size_t begin = text.size() - 1;
        while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 && text.size() - begin < 4)
            --begin;
        // The lengths must match exactly, so a malformed tail is kept and ends the trimming.
        if (spaceAt(begin) != text.size() - begin) break;
        text.remove_suffix(text.size() - begin);
    }
    return text;
}

bool isEmpty(std::string_view text) { return trimWhitespaceAndNewlines(text).empty(); }

std::string trimSlash(std::string_view text) {
    size_t start = text.find_first_not_of('/');
    // A text of nothing but slashes, or an empty one, gives an empty string. Slashes between other
    // characters stay.
    if (start == std::string_view::npos) return {};
    size_t end = text.find_last_not_of('/');
    return std::string(text.substr(start, end - start + 1));
}

// With home "/home/u", "~/a/./b//../c" becomes "/home/u/a/c". "~name" is not expanded, and
// symbolic links are not followed, so ".." simply removes the part before it.
std::string stringByStandardizingPath(std::string_view path, const std::string& home) {
    std::string expanded;
    if (path == "~" || path.starts_with("~/"))
        expanded = home + std::string(path.substr(1));
    else
        expanded = std::string(path);
    if (expanded.empty()) return expanded;

    const bool absolute = expanded[0] == '/';
    std::vector<std::string_view> kept;
    for (std::string_view part : split(expanded, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == ".." && absolute) {
            // Above the root is the root.
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        // In a relative path ".." is kept as a part, since what lies above its start is unknown
        // here: "a/../b" stays as it is.
        kept.push_back(part);
    }
    std::string result = absolute ? "/" : "";
    for (size_t k = 0; k < kept.size(); ++k) {
        if (k) result += '/';
        result += kept[k];
    }
    // Reached by relative paths such as "./", since an absolute one keeps at least its "/".
    if (result.empty()) result = ".";
    return result;
}

namespace {

// The standardised path's part after the home directory, or nothing when
// the path is not the home directory or inside it.
std::optional<std::string> relativeToHome(std::string_view path, const std::string& home) {
    std::string standardized = stringByStandardizingPath(path, home);
    // The home directory is standardised as well, so a trailing slash or a doubled one in it does
    // not spoil the comparison.
    std::string base = stringByStandardizingPath(home, home);
    if (base.empty() || base[0] != '/' || standardized.empty() || standardized[0] != '/') return std::nullopt;
    // The root already ends in the slash that the general test below looks for after the base, so
    // it needs its own case.
    if (base == "/") return standardized.substr(1);
    if (standardized == base) return std::string();
    // The slash test keeps "/home/ab" from counting as inside "/home/a". The index is in range
    // because a text that starts with the base but differs from it is longer.
    if (standardized.starts_with(base) && standardized[base.size()] == '/') return standardized.substr(base.size() + 1);
    return std::nullopt;
}

}  // namespace

bool isUnderHomeDirectory(std::string_view path, const std::string& home) {
    return relativeToHome(path, home).has_value();
}

// The path must satisfy isUnderHomeDirectory for the same home. The home directory itself gives an
// empty string, not ".".
std::string pathRelativeToHome(std::string_view path, const std::string& home) {
    auto relative = relativeToHome(path, home);
    BRV_ASSERT(relative.has_value(), "Path must be under the home directory");
    return *relative;
}

}  // namespace groundwork
