#pragma once

// How the service and its clients meet on the session bus: the names, and
// how the values of the two interfaces travel. An error travels as a map
// ("domain", "code", "description", "details"); the empty map is no error.
// A missing text travels as the empty string, a date as milliseconds since
// 1970.

#include <optional>
#include <string>

#include <QVariantMap>

#include "base/Error.h"

namespace keynote::bus {

// The service's well-known name: the vendor prefix followed by ".Deckhand".
std::string serviceName();
// The capture service object and its interface.
const char* serviceObjectPath();
std::string serviceInterface();
// The object each client exports for the callbacks, and its interface.
const char* delegateObjectPath();
std::string delegateInterface();

// Names of the error replies of refused calls.
inline constexpr const char* accessDeniedErrorName = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr const char* invalidArgsErrorName = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* unknownMethodErrorName = "org.freedesktop.DBus.Error.UnknownMethod";

QVariantMap errorToWire(const std::optional<brv::Error>& error);
// Nothing for the empty map; a map that is not an error reads as a
// failure of the link's own domain, never as success.
std::optional<brv::Error> errorFromWire(const QVariantMap& map);
// The same for a value as it arrives in a message (a map, or the bus's
// argument that holds one).
std::optional<brv::Error> errorFromWire(const QVariant& value);

inline QString textToWire(const std::optional<std::string>& text) {
    return text ? QString::fromStdString(*text) : QString();
}
inline std::optional<std::string> textFromWire(const QString& text) {
    if (text.isEmpty()) return std::nullopt;
    return text.toStdString();
}

}  // namespace keynote::bus
