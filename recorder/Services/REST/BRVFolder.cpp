/*
 * Builds a BRVFolder from one folder object of the server's JSON and gives it a text form. Entries
 * that are missing or of an unexpected type become empty or false, so reading never fails.
 */
#include "recorder/Services/REST/BRVFolder.h"

#include <QJsonValue>

namespace brivaro {

namespace {

// JSON true, or a number other than 0.
bool truth(const QJsonValue& value) {
    if (value.isBool()) return value.toBool();
    if (value.isDouble()) return value.toDouble() != 0;
    return false;
}

// A number is not turned into text: an Id of 5 counts as missing.
std::optional<std::string> text(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    return value.toString().toStdString();
}

}  // namespace

BRVFolder BRVFolder::folderWithServerResultDict(const QJsonObject& values) {
    BRVFolder folder;
    folder.ID = text(values["Id"]);
    folder.name = text(values["Name"]);
    folder.hasAccessibleChildren = truth(values["HasAccessibleChildren"]);
    folder.isDropbox = truth(values["IsDropbox"]);
    folder.isEditable = truth(values["IsEditable"]);
    folder.isEnumerable = truth(values["IsEnumerable"]);
    folder.userCanCreateFolders = truth(values["UserCanCreateFolders"]);
    folder.userCanCreateSessions = truth(values["UserCanCreateSessions"]);
    const QJsonValue parent = values["Parent"];
    // A missing key reads as undefined, so this one test covers absent and null parents alike;
    // both parent fields then stay empty.
    if (parent.isObject()) {
        folder.parentID = text(parent.toObject()["Id"]);
        folder.parentName = text(parent.toObject()["Name"]);
    }
    return folder;
}

std::string BRVFolder::description() const {
    return "BRVFolder {" + ID.value_or("(null)") + "} - \"" + name.value_or("(null)") + "\"";
}

}  // namespace brivaro
