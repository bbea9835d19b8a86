/*
 * Converts status values in both directions by walking them recursively. Outgoing, statusForDBus
 * and forDBus call each other until each leaf is text or dropped. Incoming, plainFromDBus unwraps
 * variants and hands QDBusArgument values to the read functions, which call it again for each
 * element. A QDBusArgument is a cursor over the message, so each begin call needs its matching end
 * call and elements must be read in order.
 */
#include "brivarod/Protocol/StatusDictionary.h"

#include <QDBusArgument>
#include <QDBusVariant>
#include <QVariantList>

namespace brivarod {

namespace {

bool isMap(const QVariant& value) { return value.metaType().id() == QMetaType::QVariantMap; }

// Without the second type a QStringList would fall through to the text conversion and lose its
// list form.
bool isList(const QVariant& value) {
    int type = value.metaType().id();
    return type == QMetaType::QVariantList || type == QMetaType::QStringList;
}

// Returns false when the value is to be left out.
bool forDBus(const QVariant& value, QVariant* out) {
    if (!value.isValid() || value.isNull()) return false;
    if (isMap(value)) {
        *out = statusForDBus(value.toMap());
        return true;
    }
    if (isList(value)) {
        QVariantList list;
        for (const QVariant& element : value.toList()) {
            QVariant converted;
            // A dropped element leaves no gap: three elements with a null in the middle arrive as
            // two, so positions are not kept.
            if (forDBus(element, &converted)) list.append(converted);
        }
        *out = list;
        return true;
    }
    if (value.metaType().id() == QMetaType::QString) {
        *out = value;
        return true;
    }
    if (!value.canConvert<QString>()) return false;
    *out = value.toString();
    return true;
}

QVariant readArgument(const QDBusArgument& argument);

QVariant readList(const QDBusArgument& argument) {
    QVariantList list;
    argument.beginArray();
    while (!argument.atEnd()) list.append(plainFromDBus(argument.asVariant()));
    argument.endArray();
    return list;
}

QVariant readMap(const QDBusArgument& argument) {
    QVariantMap map;
    argument.beginMap();
    while (!argument.atEnd()) {
        argument.beginMapEntry();
        // The key must be read before the value, as asVariant moves the cursor on. It is turned
        // into text because QVariantMap has only text keys.
        QString key = plainFromDBus(argument.asVariant()).toString();
        QVariant value = plainFromDBus(argument.asVariant());
        argument.endMapEntry();
        map.insert(key, value);
    }
    argument.endMap();
    return map;
}

// Field names do not travel on D-Bus, so a structure becomes a list in field order.
QVariant readStructure(const QDBusArgument& argument) {
    QVariantList fields;
    argument.beginStructure();
    while (!argument.atEnd()) fields.append(plainFromDBus(argument.asVariant()));
    argument.endStructure();
    return fields;
}

QVariant readArgument(const QDBusArgument& argument) {
    switch (argument.currentType()) {
    case QDBusArgument::ArrayType: return readList(argument);
    case QDBusArgument::MapType: return readMap(argument);
    case QDBusArgument::StructureType: return readStructure(argument);
    case QDBusArgument::VariantType:
    case QDBusArgument::BasicType: return plainFromDBus(argument.asVariant());
    default: return {};
    }
}

}  // namespace

QVariantMap statusForDBus(const QVariantMap& status) {
    QVariantMap out;
    for (auto it = status.begin(); it != status.end(); ++it) {
        QVariant converted;
        if (forDBus(it.value(), &converted)) out.insert(it.key(), converted);
    }
    return out;
}

QVariant plainFromDBus(const QVariant& value) {
    if (value.metaType() == QMetaType::fromType<QDBusVariant>())
        return plainFromDBus(value.value<QDBusVariant>().variant());
    if (value.metaType() == QMetaType::fromType<QDBusArgument>()) return readArgument(value.value<QDBusArgument>());
    if (isMap(value)) {
        QVariantMap map;
        const QVariantMap source = value.toMap();
        for (auto it = source.begin(); it != source.end(); ++it) map.insert(it.key(), plainFromDBus(it.value()));
        return map;
    }
    if (value.metaType().id() == QMetaType::QVariantList) {
        QVariantList list;
        for (const QVariant& element : value.toList()) list.append(plainFromDBus(element));
        return list;
    }
    // Leaves end the recursion. A QStringList comes out unchanged too, since its elements are
    // already plain text.
    return value;
}

QVariantMap statusFromDBus(const QVariant& value, bool* ok) {
    QVariant plain = plainFromDBus(value);
    // An empty dictionary is still a map, so only ok tells it from a value of another type.
    bool map = isMap(plain);
    if (ok) *ok = map;
    return map ? plain.toMap() : QVariantMap();
}

}  // namespace brivarod
