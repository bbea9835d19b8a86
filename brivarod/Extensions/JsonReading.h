#pragma once

// Strict readers for the keyed forms in the state files: a key must be present
// and hold a value of exactly the stated kind, or the read fails with a text
// naming the key.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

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

// The "state" of a saved recording or log uploader: {"name": the name of one
// of the states in `names` (see StateMachine.h), "message": text (the failed
// case only)}. An unknown name fails with "Invalid case '<name>' for type
// <names.stateType>".
template <class Names, class Kind>
std::optional<std::pair<Kind, std::string>> readNamedState(const QJsonObject& object, const Names& names, Kind failed,
                                                           std::string* error) {
    const auto stateObject = readObject(object, "state", error);
    if (!stateObject) return std::nullopt;
    const auto name = readString(*stateObject, "name", error);
    if (!name) return std::nullopt;
    const auto kind = names.stateNamed(*name);
    if (!kind) {
        if (error) *error = "Invalid case '" + *name + "' for type " + names.stateType;
        return std::nullopt;
    }
    if (*kind != failed) return std::pair{*kind, std::string()};
    auto message = readString(*stateObject, "message", error);
    if (!message) return std::nullopt;
    return std::pair{*kind, std::move(*message)};
}

}  // namespace brivarod
