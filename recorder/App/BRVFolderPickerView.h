#pragma once

// What the folder picker shows, and the one drawing interface its controller
// (BRVFolderPickerController) talks to. The view draws what it is told and
// reports the user's input; every decision stays in the controller. Every
// call comes on the main queue.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace brivaro {

enum class FolderPickerFace { Browse, Search };

enum class FolderPickerRowKind {
    SectionHeader,
    Folder,
    PrivateFolder,  // drawn dimmed
    Error,          // a fetch failed
    Progress,       // a further page is on its way: a spinning indicator beside the text
    NoResults,      // all in italics
};

struct FolderPickerRow {
    FolderPickerRowKind kind = FolderPickerRowKind::Folder;
    std::string text;
    // Drawn after the text in italics (" in <parent>").
    std::string suffix;
    // Bytes of `text` drawn bold: the first match of the search text.
    std::size_t boldStart = 0;
    std::size_t boldLength = 0;
    // Only rows that may be chosen can be selected.
    bool selectable = false;
    std::optional<std::string> folderId;

    bool operator==(const FolderPickerRow&) const = default;
};

// One row of the browse outline and the rows under it.
struct FolderPickerItem {
    // The same row across reloads: the view keeps selection and opened rows by it.
    const void* key = nullptr;
    FolderPickerRow row;
    bool expandable = false;
    // A disclosure triangle; section headers stay open and show none.
    bool showsDisclosure = false;
    bool isGroup = false;
    std::vector<FolderPickerItem> children;
};

// Top-left origin, y growing downwards, as the screen counts.
struct FolderPickerRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool operator==(const FolderPickerRect&) const = default;
};

// What the placement of an opening picker depends on.
struct FolderPickerPlacementInput {
    FolderPickerRect button;  // the folder button in its window's coordinates
    int windowX = 0;          // the window's origin on the screen
    int windowY = 0;
    int dropDownWidth = 0;  // the drop-down's size as it is now
    int dropDownHeight = 0;
    FolderPickerRect screen;  // the frame of the window's screen
};

struct FolderPickerPlacement {
    FolderPickerRect searchField;  // over the button's title, in the window's coordinates
    FolderPickerRect dropDown;     // on the screen
    bool above = false;            // no room below the button

    bool operator==(const FolderPickerPlacement&) const = default;
};

// Where a mouse button went down while the picker is shown.
enum class FolderPickerClickPlace { DropDown, SearchField, Elsewhere };
enum class FolderPickerKey { Escape, Tab, Up, Down, Left, Right, Return, Other };
// Which part of the picker has the keyboard.
enum class FolderPickerFocus { SearchField, RefreshButton, OtherInDropDown, Elsewhere };
// The answer to a key the search field is about to handle.
enum class FolderPickerKeyAnswer {
    NotHandled,  // the field edits as usual
    Handled,     // swallowed
    HandToList,  // swallowed and handed (down, then up) to the face shown
};

class BRVFolderPickerView {
public:
    virtual ~BRVFolderPickerView() = default;

    virtual FolderPickerPlacementInput placementInput() const = 0;
    // Lays the search field over the button, puts the drop-down where told
    // and shows both; from then on until hidePicker() the view reports mouse
    // downs and keys anywhere in the application, and the application
    // stopping being active.
    virtual void showPicker(const FolderPickerPlacement& placement) = 0;
    virtual void hidePicker() = 0;
    virtual void showFace(FolderPickerFace face) = 0;
    virtual void showOfflineRecordingOption(bool shown) = 0;
    // Nothing: no link.
    virtual void showCreateFolderLink(const std::optional<std::string>& text) = 0;
    // Both reloads keep the selected row and the opened rows that are still there.
    virtual void reloadBrowseItems(const std::vector<FolderPickerItem>& sections) = 0;
    virtual void reloadSearchRows(const std::vector<FolderPickerRow>& rows) = 0;
    virtual void deselectAll() = 0;
    virtual void focusSearchField() = 0;
    // The drop-down takes the keyboard.
    virtual void focusDropDown() = 0;
    virtual FolderPickerFocus focus() const = 0;
};

}  // namespace brivaro
