/*
 * Builds the bus names from the vendor prefix and turns errors into maps and back. errorToWire
 * writes the map; errorFromWire takes it apart again, after mapOf has unpacked whichever form the
 * bus delivered. Both directions have to agree on the keys and on the empty map as the sign for no
 * error.
 */
#include "deckhand/DeckhandBus.h"

#include <QDBusArgument>

#include "base/Bundle.h"

namespace keynote::bus {

namespace {

// A map inside a message may arrive still packed in a QDBusArgument, which toMap() would not
// unpack; a plain map takes the second way.
QVariantMap mapOf(const QVariant& value) {
    if (value.metaType() == QMetaType::fromType<QDBusArgument>()) {
        QVariantMap map;
        value.value<QDBusArgument>() >> map;
        return map;
    }
    return value.toMap();
}

}  // namespace

std::string serviceName() { return std::string(brv::vendorPrefix()) + ".Deckhand"; }
const char* serviceObjectPath() { return "/Deckhand/KeynoteCaptureService"; }
std::string serviceInterface() { return serviceName() + ".KeynoteCaptureService"; }
const char* delegateObjectPath() { return "/Deckhand/KeynoteCaptureServiceDelegate"; }
std::string delegateInterface() { return serviceName() + ".KeynoteCaptureServiceDelegate"; }

QVariantMap errorToWire(const std::optional<brv::Error>& error) {
    QVariantMap map;
    if (!error) return map;
    map.insert("domain", QString::fromStdString(error->domain()));
    map.insert("code", static_cast<qlonglong>(error->code()));
    // Codes that carry no description send none, so the other side shows the
    // same generic text.
    std::string description = error->localizedDescription();
    // An error built from domain and code alone shows the generic text; only a text that differs
    // from it is sent.
    if (description != brv::Error(error->domain(), error->code()).localizedDescription())
        map.insert("description", QString::fromStdString(description));
    QVariantMap details;
    for (const auto& [key, value] : error->details())
        details.insert(QString::fromStdString(key), QString::fromStdString(value));
    map.insert("details", details);
    return map;
}

std::optional<brv::Error> errorFromWire(const QVariant& value) { return errorFromWire(mapOf(value)); }

std::optional<brv::Error> errorFromWire(const QVariantMap& map) {
    if (map.isEmpty()) return std::nullopt;
    std::string domain = map.value("domain").toString().toStdString();
    bool codeOk = false;
    long code = static_cast<long>(map.value("code").toLongLong(&codeOk));
    // A map with a domain but no numeric code, such as {"domain": "X"}, becomes error -1 in the
    // service's own domain.
    if (domain.empty() || !codeOk)
        return brv::Error(serviceName(), -1, std::string("Malformed error from the link."), std::nullopt);
    brv::Error::Details details;
    QVariantMap wireDetails = mapOf(map.value("details"));
    for (auto it = wireDetails.begin(); it != wireDetails.end(); ++it)
        details[it.key().toStdString()] = it.value().toString().toStdString();
    std::optional<std::string> description;
    // Left unset when the key is absent, so the receiver's generic text applies.
    if (map.contains("description")) description = map.value("description").toString().toStdString();
    return brv::Error(domain, code, description, std::nullopt, details);
}

}  // namespace keynote::bus
