#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bundle.h"

namespace groundwork {

// Text operations shared by the recorder, Liftwell and Deckhand.

// A number read from server text, kept in decimal so that large integers and
// decimal fractions come through exactly: value = ±digits × 10^exponent.
struct BRVDecimalNumber {
    bool negative = false;
    std::string digits = "0";  // significant digits, no leading or trailing zeros ("0" for zero)
    int64_t exponent = 0;

    bool isInteger() const { return exponent >= 0; }
    double doubleValue() const;
    // Nothing when the value has a fraction or does not fit.
    std::optional<int64_t> int64Value() const;
    std::optional<uint64_t> uint64Value() const;

    bool operator==(const BRVDecimalNumber&) const = default;
};

// The bytes of Base64 text; characters outside the Base64 alphabet are
// ignored. Nothing when what remains is not padded Base64.
std::optional<std::string> base64DecodedData(std::string_view text);

// "a=1&b&c=2=3&a=4" gives {a: 4}: pieces split at "&", each piece that splits
// at "=" into exactly two parts gives name and value as written (no percent
// decoding); a later name replaces an earlier one.
std::map<std::string, std::string> queryParameters(std::string_view text);

// A new random UUID in its 36-character text, upper case.
std::string stringWithUUID();

// The text made safe as one query name or value: every byte except the
// unreserved characters A-Z a-z 0-9 - . _ ~ becomes "%XX", so "&", "=", "+"
// and "#" in a value can never add, split or cut parameters.
std::string urlEncode(std::string_view text);

// Reads a whole text as a decimal number in the POSIX form: an optional sign,
// digits with an optional "." (".5" and "5." read), an optional exponent
// ("e"/"E", optional sign, digits). No grouping, no blanks, nothing else.
std::optional<BRVDecimalNumber> numberFromServerString(std::string_view text);

// The text without white space and line breaks at both ends (ASCII and the
// Unicode space and line separators).
std::string_view trimWhitespaceAndNewlines(std::string_view text);
// True when nothing remains after trimWhitespaceAndNewlines.
bool isEmpty(std::string_view text);

// The text without its leading and trailing "/" characters.
std::string trimSlash(std::string_view text);

// The path with a leading "~" expanded, "//" and "." removed, ".." taken
// against the previous component (for absolute paths) and no trailing "/".
std::string stringByStandardizingPath(std::string_view path, const std::string& home = brv::homeDirectory());

// True when the standardised path is the home directory or lies inside it,
// compared component by component: "/home/alice2" is not under "/home/alice".
bool isUnderHomeDirectory(std::string_view path, const std::string& home = brv::homeDirectory());

// The standardised path relative to the home directory ("" for the home
// directory itself). The path must be under the home directory: anything else
// is a programming error and fails "Path must be under the home directory".
std::string pathRelativeToHome(std::string_view path, const std::string& home = brv::homeDirectory());

}  // namespace groundwork
