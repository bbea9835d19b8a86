#pragma once

// How the server's texts read as numbers and flags. The server writes
// "true"/"1" for flags and plain decimal numbers, but older sites send
// "True", "Y" or padded numbers, and a record must never fail over it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Groundwork/SOAP/SoapValue.h"

namespace brivaro {

// True when the text, after leading white space, an optional sign and leading
// zeros, begins with Y, y, T, t or a digit 1 to 9.
bool serverBoolValue(std::string_view text);
// The leading decimal integer (white space and a sign allowed); 0 when there
// is none. Values past the type's range stop at its limits.
std::int32_t serverInt32Value(std::string_view text);
std::int64_t serverInt64Value(std::string_view text);
// The leading decimal floating-point number; 0 when there is none.
double serverDoubleValue(std::string_view text);

// The entry's text; nothing when the entry is absent or not text (a nested
// record or a list counts as absent).
std::optional<std::string> textEntry(const groundwork::SoapValue::Dictionary& values, const std::string& key);
bool boolEntry(const groundwork::SoapValue::Dictionary& values, const std::string& key);
std::int32_t int32Entry(const groundwork::SoapValue::Dictionary& values, const std::string& key);
std::int64_t int64Entry(const groundwork::SoapValue::Dictionary& values, const std::string& key);
double doubleEntry(const groundwork::SoapValue::Dictionary& values, const std::string& key);
// True exactly when the entry is the text "true": the in-memory flags of the
// server records take no other spelling.
bool exactTrueEntry(const groundwork::SoapValue::Dictionary& values, const std::string& key);

// The records under a to-many relationship: `values[relationship][destination]`,
// one record or a list of them; an element without children is a record of
// defaults. Nothing when either entry is absent or the relationship's entry
// is not a record.
std::vector<groundwork::SoapValue::Dictionary> relationshipRecords(const groundwork::SoapValue::Dictionary& values,
                                                                   const std::string& relationship,
                                                                   const std::string& destination);

}  // namespace brivaro
