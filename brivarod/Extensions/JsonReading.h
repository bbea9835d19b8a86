#pragma once

// Strict readers for the keyed forms in the state files: a key must be present
// and hold a value of exactly the stated kind, or the read fails with a text
// naming the key.

#include <cstdint>
#include <optional>
#include <string>

#include <QJsonArray>
#include <QJsonObject>

namespace brivarod {

std::optional<std::string> readString(const QJsonObject& object, const char* key, std::string* error);
std::optional<std::int64_t> readInt64(const QJsonObject& object, const char* key, std::string* error);
// Refuses negative numbers and fractions.
std::optional<std::uint64_t> readUInt64(const QJsonObject& object, const char* key, std::string* error);
std::optional<QJsonArray> readArray(const QJsonObject& object, const char* key, std::string* error);
std::optional<QJsonObject> readObject(const QJsonObject& object, const char* key, std::string* error);

// Sets *error to "Missing key "key"" / "Wrong type for key "key"" when asked for.
void setMissingKeyError(std::string* error, const char* key);
void setWrongTypeError(std::string* error, const char* key);

}  // namespace brivarod
