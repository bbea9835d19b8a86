#pragma once

// How the folder picker's rows read: its texts, a folder's display name and
// the rows of the browse outline and the search list.

#include <string>

#include "recorder/App/BRVFolderPickerView.h"
#include "recorder/Services/REST/BRVFolder.h"

namespace brivaro::folderpicker {

struct Texts {
    std::string quickAccess;
    std::string allFolders;
    std::string createNewFolder;
    std::string searching;
    std::string noMatches;  // "%1$@": the search text
    std::string privateFolder;
    std::string privateNamed;  // "%1$@": the folder's name
    std::string inParent;      // "%1$@": the parent folder's name
    std::string fetchFailed;
};

// From the application's string table, once.
const Texts& texts();
// Puts `argument` in place of "%1$@".
std::string fill(const std::string& format, const std::string& argument);

// The name, or "Private" with the name when the folder may not be listed.
std::string displayName(const BRVFolder& folder);
FolderPickerRow plainRow(FolderPickerRowKind kind, std::string text = {});
// A folder the user may create sessions in can be chosen; any other is
// private. `withParent`: the display name and the folder it lies in.
FolderPickerRow folderRow(const BRVFolder& folder, bool withParent);
// The name, the folder it lies in, and the first match of the search text in bold.
FolderPickerRow searchRow(const BRVFolder& folder, const std::string& searchText);

}  // namespace brivaro::folderpicker
