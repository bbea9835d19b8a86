/*
 * Gives a part its log text and its saved JSON form; encode and decode must agree on the four
 * keys, or saved parts can no longer be restored.
 */
#include "brivarod/Part.h"

#include "brivarod/Extensions/JsonReading.h"

namespace brivarod {

std::string Part::description() const {
    return "part: " + std::to_string(number) + ", of file: " + path + " (offset: " + std::to_string(offset) +
           " size: " + std::to_string(size) + ")";
}

QJsonObject Part::encode() const {
    QJsonObject object;
    object.insert(QStringLiteral("path"), QString::fromStdString(path));
    object.insert(QStringLiteral("number"), static_cast<qint64>(number));
    // Offsets and sizes are file positions, far below 2^63.
    object.insert(QStringLiteral("offset"), static_cast<qint64>(offset));
    object.insert(QStringLiteral("size"), static_cast<qint64>(size));
    return object;
}

// Stops at the first field that cannot be read, so a caller gets a whole part or none.
std::optional<Part> Part::decode(const QJsonObject& object, std::string* error) {
    auto path = readString(object, "path", error);
    if (!path) return std::nullopt;
    auto number = readInt64(object, "number", error);
    if (!number) return std::nullopt;
    auto offset = readUInt64(object, "offset", error);
    if (!offset) return std::nullopt;
    auto size = readUInt64(object, "size", error);
    if (!size) return std::nullopt;
    // The values follow the declaration order of the members; offset and size share a type, so
    // swapping them would still compile.
    return Part{std::move(*path), *number, *offset, *size};
}

}  // namespace brivarod
