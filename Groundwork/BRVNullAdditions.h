#pragma once

#include <QJsonValue>

#include <optional>
#include <string>

namespace groundwork {

// Null-safe reads of values that may be missing. "Null" here is an absent
// optional, a null pointer, or a JSON null or undefined (a key the server did
// not send).

template <typename T>
bool isNull(const std::optional<T>& value) {
    return !value.has_value();
}
template <typename T>
bool isNull(const T* value) {
    return value == nullptr;
}
bool isNull(const QJsonValue& value);
bool isNull(const std::optional<QJsonValue>& value);

// isNull, or a text that is empty after trimming white space and line breaks.
// A JSON value that is neither null nor a string is never empty.
bool isNullOrEmpty(const char* text);
bool isNullOrEmpty(const std::string& text);
bool isNullOrEmpty(const std::optional<std::string>& text);
bool isNullOrEmpty(const QJsonValue& value);

// Nothing when the value is null (or null or empty), otherwise the value.
std::optional<QJsonValue> sanitizeNull(const QJsonValue& value);
std::optional<std::string> sanitizeNullOrEmpty(const std::optional<std::string>& text);
std::optional<QJsonValue> sanitizeNullOrEmpty(const QJsonValue& value);

}  // namespace groundwork
