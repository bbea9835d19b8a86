#pragma once

#include <QJsonDocument>
#include <QJsonObject>

#include <string>

namespace brivarod::test {

// A saved form as it is written to disk, for comparing against golden text.
inline std::string compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace brivarod::test
