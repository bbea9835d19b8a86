#pragma once

#include <QJsonObject>

#include <optional>
#include <string>

namespace brivaro {

// One folder as the REST folders API returns it.
struct BRVFolder {
    std::optional<std::string> ID;  // "Id": the folder's GUID
    std::optional<std::string> name;
    bool hasAccessibleChildren = false;
    bool isDropbox = false;
    bool isEditable = false;
    bool isEnumerable = false;
    bool userCanCreateFolders = false;
    bool userCanCreateSessions = false;
    // Nothing for a top-level folder ("Parent" null).
    std::optional<std::string> parentID;
    std::optional<std::string> parentName;

    static BRVFolder folderWithServerResultDict(const QJsonObject& values);
    // "BRVFolder {<ID>} - \"<name>\""
    std::string description() const;

    bool operator==(const BRVFolder&) const = default;
};

}  // namespace brivaro
