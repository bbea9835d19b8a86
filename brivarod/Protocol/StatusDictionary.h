#pragma once

// The status dictionary on the bus. The daemon's uploaders build it as
// nested QVariantMap / QVariantList with a text at every leaf; D-Bus carries
// it as a{sv} whose lists are av. Qt writes that nesting by itself but hands
// the nested values back as QDBusArgument, so both directions go through here.

#include <QVariant>
#include <QVariantMap>

namespace brivarod {

// The form to send: maps and lists kept, every other valid value turned into
// its text (a number, a bool), and values without a D-Bus form (null, or a
// type Qt cannot write) left out, so that one bad leaf cannot make the whole
// reply unsendable.
QVariantMap statusForDBus(const QVariantMap& status);

// Plain QVariantMap / QVariantList / leaf values from what Qt's demarshalling
// delivered (QDBusArgument, QDBusVariant), at any depth.
QVariant plainFromDBus(const QVariant& value);

// plainFromDBus for a value that must be a dictionary; an empty map (and
// false in *ok) when it is not one.
QVariantMap statusFromDBus(const QVariant& value, bool* ok = nullptr);

}  // namespace brivarod
