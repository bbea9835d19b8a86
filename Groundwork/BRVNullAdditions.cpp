/*
 * Decides whether an optional, pointer, text or JSON value counts as missing or blank; the
 * sanitizers build on those tests and hand back a passing value as it came, untrimmed.
 */
#include "Groundwork/BRVNullAdditions.h"

#include "Groundwork/BRVStringAdditions.h"

namespace groundwork {

bool isNull(const QJsonValue& value) { return value.isNull() || value.isUndefined(); }

bool isNull(const std::optional<QJsonValue>& value) { return !value || isNull(*value); }

// The null test comes first because isEmpty takes a string_view, and making one from a null
// pointer is undefined.
bool isNullOrEmpty(const char* text) { return text == nullptr || isEmpty(text); }

bool isNullOrEmpty(const std::string& text) { return isEmpty(text); }

bool isNullOrEmpty(const std::optional<std::string>& text) { return !text || isEmpty(*text); }

bool isNullOrEmpty(const QJsonValue& value) {
    if (isNull(value)) return true;
    // Numbers, booleans, arrays and objects stop at isString(), so 0 and false count as present.
    return value.isString() && isEmpty(value.toString().toStdString());
}

std::optional<QJsonValue> sanitizeNull(const QJsonValue& value) {
    if (isNull(value)) return std::nullopt;
    return value;
}

std::optional<std::string> sanitizeNullOrEmpty(const std::optional<std::string>& text) {
    if (isNullOrEmpty(text)) return std::nullopt;
    return text;
}

std::optional<QJsonValue> sanitizeNullOrEmpty(const QJsonValue& value) {
    if (isNullOrEmpty(value)) return std::nullopt;
    return value;
}

}  // namespace groundwork
