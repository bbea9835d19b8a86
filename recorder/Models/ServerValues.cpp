/*
 * Turns the texts of a server reply into numbers, flags and lists of records. The entry functions
 * look a key up as text and hand it to the matching text reader, so a missing or oddly written
 * value becomes zero or false and does not stop the record from being read. The text readers share
 * one step that skips white space and a sign.
 */
#include "recorder/Models/ServerValues.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace brivaro {

namespace {

// Written out by hand so that the result does not depend on the process locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Skips white space and reads an optional sign; returns the position after them.
std::size_t skipSpaceAndSign(std::string_view text, bool* negative) {
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    *negative = false;
    // At most one sign is taken: in "+-5" the minus is left over, is no digit, and the integer
    // readers give 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        *negative = text[i] == '-';
        ++i;
    }
    return i;
}

template <typename Int>
Int leadingInteger(std::string_view text) {
    bool negative = false;
    std::size_t i = skipSpaceAndSign(text, &negative);
    // Accumulate towards the sign so that the type's minimum is reachable.
    Int value = 0;
    // Stops at the first character that is no digit, so "12px" gives 12 and "px" gives 0.
    for (; i < text.size() && isDigit(text[i]); ++i) {
        const Int digit = static_cast<Int>(text[i] - '0');
        if (negative) {
            // Tests before multiplying, since signed overflow is undefined. For 32 bits with value
            // -214748364, digit 8 gives the limit -214748364, so the step is taken and reaches
            // -2147483648; digit 9 gives the limit -214748363, the value lies below it, and the
            // minimum is returned.
            if (value < (std::numeric_limits<Int>::min() + digit) / 10) return std::numeric_limits<Int>::min();
            value = value * 10 - digit;
        } else {
            // The mirror case: with value 214748364 and digit 8 the limit is 214748363, so the
            // maximum 2147483647 is returned.
            if (value > (std::numeric_limits<Int>::max() - digit) / 10) return std::numeric_limits<Int>::max();
            value = value * 10 + digit;
        }
    }
    return value;
}

}  // namespace

// Only the first character after the zeros counts: "007" is true because of the 7, "0.5" is false
// because of the point, and "-1" is true as the sign is ignored.
bool serverBoolValue(std::string_view text) {
    bool negative = false;
    std::size_t i = skipSpaceAndSign(text, &negative);
    while (i < text.size() && text[i] == '0') ++i;
    if (i >= text.size()) return false;
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::int32_t serverInt32Value(std::string_view text) { return leadingInteger<std::int32_t>(text); }
std::int64_t serverInt64Value(std::string_view text) { return leadingInteger<std::int64_t>(text); }

double serverDoubleValue(std::string_view text) {
    bool negative = false;
    const std::size_t i = skipSpaceAndSign(text, &negative);
    // Only a number written with digits: "inf" and "nan" are no server numbers.
    if (i >= text.size() || !(isDigit(text[i]) || text[i] == '.')) return 0;
    double value = 0;
    // std::from_chars takes neither leading white space nor a plus sign, so it starts after both
    // and the sign is applied at the end. Trailing text is ignored: "-2.5x" reads 2.5 and returns
    // -2.5.
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range)
        value = std::numeric_limits<double>::infinity();
    else if (ec != std::errc())
        return 0;
    (void)end;
    if (std::isnan(value)) return 0;
    return negative ? -value : value;
}

std::optional<std::string> textEntry(const groundwork::SoapValue::Dictionary& values, const std::string& key) {
    const auto it = values.find(key);
    if (it == values.end() || !it->second.text()) return std::nullopt;
    return *it->second.text();
}

bool boolEntry(const groundwork::SoapValue::Dictionary& values, const std::string& key) {
    const auto text = textEntry(values, key);
    return text && serverBoolValue(*text);
}

// An absent entry and the text "0" give the same result; use textEntry() where the difference
// matters. The other number readers and boolEntry() behave alike.
std::int32_t int32Entry(const groundwork::SoapValue::Dictionary& values, const std::string& key) {
    const auto text = textEntry(values, key);
    return text ? serverInt32Value(*text) : 0;
}

std::int64_t int64Entry(const groundwork::SoapValue::Dictionary& values, const std::string& key) {
    const auto text = textEntry(values, key);
    return text ? serverInt64Value(*text) : 0;
}

double doubleEntry(const groundwork::SoapValue::Dictionary& values, const std::string& key) {
    const auto text = textEntry(values, key);
    return text ? serverDoubleValue(*text) : 0;
}

bool exactTrueEntry(const groundwork::SoapValue::Dictionary& values, const std::string& key) {
    const auto text = textEntry(values, key);
    // Stricter than boolEntry(), which also accepts "1" and "True".
    return text && *text == "true";
}

std::vector<groundwork::SoapValue::Dictionary> relationshipRecords(const groundwork::SoapValue::Dictionary& values,
                                                                   const std::string& relationship,
                                                                   const std::string& destination) {
    std::vector<groundwork::SoapValue::Dictionary> records;
    const auto it = values.find(relationship);
    if (it == values.end() || !it->second.dictionary()) return records;
    const groundwork::SoapValue* entry = it->second.find(destination);
    if (!entry) return records;
    // An element without children arrives as text: it is a record filled
    // from nothing, all defaults.
    auto recordOf = [](const groundwork::SoapValue& value) {
        const auto* record = value.dictionary();
        return record ? *record : groundwork::SoapValue::Dictionary{};
    };
    // Each list element gives one record, in order, so an element without children still holds its
    // place.
    if (const auto* list = entry->list()) {
        for (const auto& element : *list) records.push_back(recordOf(element));
    } else if (!entry->isNull()) {
        // A lone element counts as a list of one, and an empty text gives one empty record; only a
        // null entry gives none.
        records.push_back(recordOf(*entry));
    }
    return records;
}

}  // namespace brivaro
