/*
 * Reads single members of a JSON object strictly, by key and by kind. The public readers fetch the
 * value through one shared lookup, which reports an absent key, then check the kind and report a
 * mismatch. The unsigned reader builds on the signed one, so a number above the signed 64-bit
 * maximum is refused there too. A null error pointer only drops the text; the result is the same.
 */
#include "brivarod/Extensions/JsonReading.h"

#include <cmath>

namespace brivarod {

void setMissingKeyError(std::string* error, const char* key) {
    if (error) *error = std::string("Missing key \"") + key + "\"";
}

void setWrongTypeError(std::string* error, const char* key) {
    if (error) *error = std::string("Wrong type for key \"") + key + "\"";
}

namespace {

// A key that holds a JSON null counts as present: it passes here and then fails the caller's kind
// check as a wrong type.
std::optional<QJsonValue> present(const QJsonObject& object, const char* key, std::string* error) {
    auto it = object.constFind(QLatin1String(key));
    if (it == object.constEnd()) {
        setMissingKeyError(error, key);
        return std::nullopt;
    }
    return it.value();
}

// Qt keeps integers read from JSON text exact up to 64 bits; a fraction or a
// number beyond that range is not an integer here.
std::optional<std::int64_t> integral(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    const qint64 sentinelA = 1, sentinelB = 2;
    // toInteger hands back its default when the number has no exact 64-bit form. 2.5 gives 1 and
    // then 2, so the two differ; a real 1 gives 1 both times, which a single default could not
    // tell from a failure.
    const qint64 a = value.toInteger(sentinelA);
    const qint64 b = value.toInteger(sentinelB);
    if (a != b) return std::nullopt;  // not representable as an integer
    return a;
}

}  // namespace

std::optional<std::string> readString(const QJsonObject& object, const char* key, std::string* error) {
    auto value = present(object, key, error);
    if (!value) return std::nullopt;
    if (!value->isString()) {
        setWrongTypeError(error, key);
        return std::nullopt;
    }
    return value->toString().toStdString();
}

std::optional<std::int64_t> readInt64(const QJsonObject& object, const char* key, std::string* error) {
    auto value = present(object, key, error);
    if (!value) return std::nullopt;
    auto number = integral(*value);
    if (!number) setWrongTypeError(error, key);
    return number;
}

std::optional<std::uint64_t> readUInt64(const QJsonObject& object, const char* key, std::string* error) {
    auto number = readInt64(object, key, error);
    if (!number) return std::nullopt;
    // Checked before the cast, which would turn -1 into 18446744073709551615.
    if (*number < 0) {
        setWrongTypeError(error, key);
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(*number);
}

std::optional<QJsonArray> readArray(const QJsonObject& object, const char* key, std::string* error) {
    auto value = present(object, key, error);
    if (!value) return std::nullopt;
    if (!value->isArray()) {
        setWrongTypeError(error, key);
        return std::nullopt;
    }
    return value->toArray();
}

std::optional<QJsonObject> readObject(const QJsonObject& object, const char* key, std::string* error) {
    auto value = present(object, key, error);
    if (!value) return std::nullopt;
    if (!value->isObject()) {
        setWrongTypeError(error, key);
        return std::nullopt;
    }
    return value->toObject();
}

}  // namespace brivarod
