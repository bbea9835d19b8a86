#pragma once

// Between a session chooser and the folder picker it opens over its folder
// button. The chooser makes one picker per opening, presents it at once and
// drops it after a choice, a cancel or a second press of the button, so the
// picker never outlives the chooser that owns it. The picker only reports;
// the choice itself is the chooser's.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "recorder/Models/SimpleSessionGroup.h"

namespace brivaro {

class BRVFolderPickerOwner {
public:
    virtual ~BRVFolderPickerOwner() = default;

    // Nothing: the user chose to record offline.
    virtual void folderPickerDidSelectFolderWithID(const std::optional<std::string>& folderId) = 0;
    // A click away, Escape, or the application stopped being active.
    virtual void folderPickerDidCancel() = 0;
    // The folder chosen now; nothing while recording offline.
    virtual const std::optional<SimpleSessionGroup>& selectedSessionGroup() const = 0;
};

class FolderPicker {
public:
    virtual ~FolderPicker() = default;

    virtual void presentView() = 0;
    // Stops every page fetch still running at its next page.
    virtual void dismissView() = 0;
};

// Supplied by the window that holds the chooser's folder button: it places
// the picker over that button. The owner outlives the picker it is given.
using FolderPickerFactory =
    std::function<std::unique_ptr<FolderPicker>(BRVFolderPickerOwner& owner, bool offlineRecordingOptionEnabled)>;

}  // namespace brivaro
