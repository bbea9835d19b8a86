/*
 * Translates the scripting types to and from the string-keyed Qt maps that D-Bus carries, and
 * holds the names both ends must agree on. Each toWire() has a reader with the same keys, so a key
 * changes in both or in neither. An optional that is none is left out of the map and read back as
 * none. plain() strips D-Bus wrappers, and readers apply it to nested values, so they accept maps
 * straight from the bus as well as unwrapped ones.
 */
#include "scripting/ScriptingWire.h"

#include <QDBusArgument>
#include <QDBusVariant>

#include "base/Bundle.h"

namespace brv::scripting::wire {

namespace {

// A missing or unconvertible entry reads as 0; text() likewise gives an empty string.
double number(const QVariantMap& map, const char* key) { return map.value(QLatin1String(key)).toDouble(); }
std::string text(const QVariantMap& map, const char* key) {
    return map.value(QLatin1String(key)).toString().toStdString();
}
QVariantMap mapOf(const QVariant& value) { return plain(value).toMap(); }

}  // namespace

std::string defaultServiceName() { return std::string(vendorPrefix()) + ".PresentationPrograms"; }
const char* objectPath() { return "/PresentationPrograms"; }
std::string interfaceName() { return std::string(vendorPrefix()) + ".PresentationPrograms"; }
std::string controlInterfaceName() { return interfaceName() + ".Control"; }

// Turns a value received from the bus into ordinary QVariantMap, QVariantList and basic values, at
// every depth of maps and arrays. Qt hands over nested containers as unread QDBusArgument objects,
// on which toMap() and toList() would give nothing. Applying it to a value already plain changes
// nothing.
QVariant plain(const QVariant& value) {
    if (value.metaType() == QMetaType::fromType<QDBusVariant>()) return plain(value.value<QDBusVariant>().variant());
    if (value.metaType() == QMetaType::fromType<QDBusArgument>()) {
        const QDBusArgument argument = value.value<QDBusArgument>();
        switch (argument.currentType()) {
        case QDBusArgument::MapType: {
            QVariantMap map;
            argument >> map;
            // Extracting the map unwraps one level only; its values may be wrapped in turn.
            for (auto it = map.begin(); it != map.end(); ++it) it.value() = plain(it.value());
            return map;
        }
        case QDBusArgument::ArrayType: {
            QVariantList list;
            // atEnd() refers to the array opened here, and each asVariant() reads one element and
            // moves on, which is what ends the loop.
            argument.beginArray();
            while (!argument.atEnd()) list << plain(argument.asVariant());
            argument.endArray();
            return list;
        }
        default: return argument.asVariant();
        }
    }
    // An ordinary map or list can still hold wrapped values, so both are walked as well.
    if (value.metaType() == QMetaType::fromType<QVariantMap>()) {
        QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) it.value() = plain(it.value());
        return map;
    }
    if (value.metaType() == QMetaType::fromType<QVariantList>()) {
        QVariantList list = value.toList();
        for (auto& item : list) item = plain(item);
        return list;
    }
    return value;
}

// None becomes an invalid QVariant.
QVariant optionalText(const std::optional<std::string>& value) {
    return value ? QVariant(QString::fromStdString(*value)) : QVariant();
}

// Goes by the key's presence: an entry with an empty text is an empty string, not none.
std::optional<std::string> optionalTextFrom(const QVariantMap& map, const QString& key) {
    if (!map.contains(key)) return std::nullopt;
    return map.value(key).toString().toStdString();
}

QVariantMap toWire(const ApplicationBundle& bundle) {
    QVariantMap map{{"path", QString::fromStdString(bundle.path)},
                    {"identifier", QString::fromStdString(bundle.identifier)}};
    if (bundle.shortVersion) map.insert("shortVersion", QString::fromStdString(*bundle.shortVersion));
    QVariantList plugins;
    for (const auto& [name, version] : bundle.plugins) {
        QVariantMap plugin{{"name", QString::fromStdString(name)}};
        // A plug-in without a version travels with its name alone, which keeps "installed without
        // a version" apart from "not installed".
        if (version) plugin.insert("version", QString::fromStdString(*version));
        plugins << plugin;
    }
    map.insert("plugins", plugins);
    return map;
}

ApplicationBundle bundleFromWire(const QVariantMap& map) {
    ApplicationBundle bundle;
    bundle.path = text(map, "path");
    bundle.identifier = text(map, "identifier");
    bundle.shortVersion = optionalTextFrom(map, "shortVersion");
    // Keeps the order of the list and any repeated names; pluginVersion() then finds the first.
    for (const QVariant& item : plain(map.value("plugins")).toList()) {
        QVariantMap plugin = mapOf(item);
        bundle.plugins.emplace_back(text(plugin, "name"), optionalTextFrom(plugin, "version"));
    }
    return bundle;
}

QVariantMap toWire(const RunningApplication& application) {
    QVariantMap map{{"instanceId", QString::fromStdString(application.instanceId)},
                    {"bundleIdentifier", QString::fromStdString(application.bundleIdentifier)},
                    {"pid", static_cast<qlonglong>(application.processIdentifier)}};
    // Only present when the copy has a bundle; the reader tests for the key.
    if (application.bundle) map.insert("bundle", toWire(*application.bundle));
    return map;
}

RunningApplication runningApplicationFromWire(const QVariantMap& map) {
    RunningApplication application;
    application.instanceId = text(map, "instanceId");
    application.bundleIdentifier = text(map, "bundleIdentifier");
    // A missing entry gives 0, not the field's default of -1, so senders have to include "pid"
    // even for a copy without a process. toWire() does so.
    application.processIdentifier = map.value("pid").toLongLong();
    if (map.contains("bundle")) application.bundle = bundleFromWire(mapOf(map.value("bundle")));
    return application;
}

QVariantMap toWire(const Rect& rect) {
    return {{"x", rect.x}, {"y", rect.y}, {"width", rect.width}, {"height", rect.height}};
}
Rect rectFromWire(const QVariantMap& map) {
    return Rect{number(map, "x"), number(map, "y"), number(map, "width"), number(map, "height")};
}
QVariantMap toWire(const Size& size) { return {{"width", size.width}, {"height", size.height}}; }
Size sizeFromWire(const QVariantMap& map) { return Size{number(map, "width"), number(map, "height")}; }

QVariantMap toWire(const WindowInfo& window) {
    return {{"number", static_cast<qlonglong>(window.windowNumber)},
            {"owner", static_cast<qlonglong>(window.ownerProcessIdentifier)},
            {"name", QString::fromStdString(window.name)},
            {"bounds", toWire(window.bounds)}};
}
WindowInfo windowInfoFromWire(const QVariantMap& map) {
    // Filled by position: the order must follow WindowInfo's fields. The first two have the same
    // type, so swapping them would still compile.
    return WindowInfo{map.value("number").toLongLong(), map.value("owner").toLongLong(), text(map, "name"),
                      rectFromWire(mapOf(map.value("bounds")))};
}

QVariantMap toWire(const ScriptableWindow& window) {
    return {{"name", QString::fromStdString(window.name)},
            {"bounds", toWire(window.bounds)},
            {"index", static_cast<qlonglong>(window.index)},
            {"id", static_cast<qlonglong>(window.id)}};
}
ScriptableWindow scriptableWindowFromWire(const QVariantMap& map) {
    // By position again; here index and id are the pair that could be swapped unnoticed.
    return ScriptableWindow{text(map, "name"), rectFromWire(mapOf(map.value("bounds"))),
                            map.value("index").toLongLong(), map.value("id").toLongLong()};
}

// Rows become a list of lists of small maps: a row with "a" and an empty cell travels as [{value:
// "a"}, {}], so the cell keeps its column.
QVariantMap toWire(const TableContent& table) {
    QVariantMap map;
    if (table.name) map.insert("name", QString::fromStdString(*table.name));
    QVariantList rows;
    for (const auto& row : table.rows) {
        // A cell without a value travels as an empty map.
        QVariantList cells;
        for (const auto& cell : row) {
            QVariantMap wireCell;
            if (cell) wireCell.insert("value", QString::fromStdString(*cell));
            cells << wireCell;
        }
        // The explicit QVariant adds the row as one element. Appending the bare list would join
        // its cells to the outer one, turning 2 rows of 3 cells into 6 loose entries.
        rows << QVariant(cells);
    }
    map.insert("rows", rows);
    return map;
}
TableContent tableFromWire(const QVariantMap& map) {
    TableContent table;
    table.name = optionalTextFrom(map, "name");
    for (const QVariant& row : plain(map.value("rows")).toList()) {
        std::vector<std::optional<std::string>> cells;
        // Each cell map is read by the presence of "value", so an empty map gives none.
        for (const QVariant& cell : plain(row).toList()) cells.push_back(optionalTextFrom(mapOf(cell), "value"));
        table.rows.push_back(std::move(cells));
    }
    return table;
}

QVariantMap toWire(const SlideImageExport& settings) {
    // Any format other than Png and Tiff is sent as "jpeg".
    const char* format = settings.imageFormat == SlideImageExport::ImageFormat::Png    ? "png"
                         : settings.imageFormat == SlideImageExport::ImageFormat::Tiff ? "tiff"
                                                                                       : "jpeg";
    return {{"format", QString::fromLatin1(format)},
            {"compressionFactor", settings.compressionFactor},
            {"allStages", settings.allStages},
            {"borders", settings.borders},
            {"date", settings.date},
            {"slideNumbers", settings.slideNumbers}};
}
SlideImageExport exportSettingsFromWire(const QVariantMap& map) {
    SlideImageExport settings;
    QString format = map.value("format").toString();
    // An unknown or missing format falls back to Jpeg, the struct's own default.
    settings.imageFormat = format == "png"    ? SlideImageExport::ImageFormat::Png
                           : format == "tiff" ? SlideImageExport::ImageFormat::Tiff
                                              : SlideImageExport::ImageFormat::Jpeg;
    settings.compressionFactor = map.value("compressionFactor", 0.8).toDouble();
    settings.allStages = map.value("allStages").toBool();
    settings.borders = map.value("borders").toBool();
    settings.date = map.value("date").toBool();
    settings.slideNumbers = map.value("slideNumbers").toBool();
    return settings;
}

QVariantList stringsToWire(const std::vector<std::string>& strings) {
    QVariantList list;
    for (const auto& s : strings) list << QString::fromStdString(s);
    return list;
}
// Takes the value still wrapped or already plain. An invalid value gives an empty list.
std::vector<std::string> stringsFromWire(const QVariant& value) {
    std::vector<std::string> strings;
    for (const QVariant& item : plain(value).toList()) strings.push_back(item.toString().toStdString());
    return strings;
}

// These texts must stay the same as in noticeKindFromName(); the notice receiver drops a name that
// function does not know.
const char* noticeKindName(WorkspaceNotice::Kind kind) {
    switch (kind) {
    case WorkspaceNotice::Kind::Launched: return "launched";
    case WorkspaceNotice::Kind::Terminated: return "terminated";
    case WorkspaceNotice::Kind::ProcessIdentifierChanged: return "pid";
    }
    return "";
}
std::optional<WorkspaceNotice::Kind> noticeKindFromName(const QString& name) {
    if (name == "launched") return WorkspaceNotice::Kind::Launched;
    if (name == "terminated") return WorkspaceNotice::Kind::Terminated;
    if (name == "pid") return WorkspaceNotice::Kind::ProcessIdentifierChanged;
    return std::nullopt;
}

const char* saveOptionName(SaveOption option) {
    switch (option) {
    case SaveOption::Yes: return "yes";
    case SaveOption::No: return "no";
    case SaveOption::Ask: return "ask";
    }
    // Reached only for a value outside the enumerators; "ask" leaves the decision about saving
    // open.
    return "ask";
}
// Unlike saveOptionName(), this has no fallback: an unknown name gives none and the caller has to
// decide. The comparison is case-sensitive.
std::optional<SaveOption> saveOptionFromName(const QString& name) {
    if (name == "yes") return SaveOption::Yes;
    if (name == "no") return SaveOption::No;
    if (name == "ask") return SaveOption::Ask;
    return std::nullopt;
}

}  // namespace brv::scripting::wire
