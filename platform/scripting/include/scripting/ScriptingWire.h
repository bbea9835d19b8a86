#pragma once

// How the presentation programs' scripting travels on the session bus,
// shared by the bus implementation of the scripting interfaces and the
// process that answers for the programs.
//
// One object answers every call: Send(command, arguments) -> answer, where
// the arguments name the target (a program by "pid" or "bundle", a document
// by "instance" and "document", a slide by its "slide" index in addition)
// and the command's own values. Values travel as data in a{sv} maps, never
// as script text. The answer holds "value" when the call gave one (absent:
// the call worked and gave nothing), or "errorCode" and "errorMessage" when
// it failed. Workspace notices are the signal WorkspaceNotice(kind,
// application); kind is "launched", "terminated" or "pid".

#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include "scripting/Scripting.h"

namespace brv::scripting::wire {

// The bus name of the programs' stand-in unless a setting names another.
std::string defaultServiceName();
const char* objectPath();
std::string interfaceName();
// The interface the stand-in's tests and demo drive it through.
std::string controlInterfaceName();

// A QVariant as it came off the bus, with every nested argument opened into
// plain maps and lists.
QVariant plain(const QVariant& value);

QVariant optionalText(const std::optional<std::string>& text);
std::optional<std::string> optionalTextFrom(const QVariantMap& map, const QString& key);

QVariantMap toWire(const ApplicationBundle& bundle);
ApplicationBundle bundleFromWire(const QVariantMap& map);
QVariantMap toWire(const RunningApplication& application);
RunningApplication runningApplicationFromWire(const QVariantMap& map);
QVariantMap toWire(const WindowInfo& window);
WindowInfo windowInfoFromWire(const QVariantMap& map);
QVariantMap toWire(const ScriptableWindow& window);
ScriptableWindow scriptableWindowFromWire(const QVariantMap& map);
QVariantMap toWire(const Rect& rect);
Rect rectFromWire(const QVariantMap& map);
QVariantMap toWire(const Size& size);
Size sizeFromWire(const QVariantMap& map);
QVariantMap toWire(const TableContent& table);
TableContent tableFromWire(const QVariantMap& map);
QVariantMap toWire(const SlideImageExport& settings);
SlideImageExport exportSettingsFromWire(const QVariantMap& map);

QVariantList stringsToWire(const std::vector<std::string>& strings);
std::vector<std::string> stringsFromWire(const QVariant& value);

const char* noticeKindName(WorkspaceNotice::Kind kind);
std::optional<WorkspaceNotice::Kind> noticeKindFromName(const QString& name);

const char* saveOptionName(SaveOption option);
std::optional<SaveOption> saveOptionFromName(const QString& name);

}  // namespace brv::scripting::wire
