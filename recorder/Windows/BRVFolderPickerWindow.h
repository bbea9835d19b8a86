#pragma once

// The folder picker's drop-down: a frameless tool window that can take the
// keyboard, with the browse outline or the search list, "Offline
// Recording", "Refresh List" and the "Create New Folder" link; and the
// search field it lays over the folder button. It draws for
// BRVFolderPickerController and forwards the user's input to it: while
// shown it watches every click and key of the application and lets the
// controller say whether each one goes on.

#include <QPointer>
#include <QWidget>

#include <set>

#include "recorder/App/BRVFolderPickerController.h"
#include "recorder/App/BRVFolderPickerView.h"
#include "recorder/App/FolderPicker.h"

class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace brivaro {

class BRVFolderPickerButton;
class BRVFolderPickerSearchField;

class BRVFolderPickerWindow : public QWidget, public BRVFolderPickerView {
public:
    BRVFolderPickerWindow(BRVFolderPickerButton& button, BRVFolderPickerController& controller);
    ~BRVFolderPickerWindow() override;

    FolderPickerPlacementInput placementInput() const override;
    void showPicker(const FolderPickerPlacement& placement) override;
    void hidePicker() override;
    void showFace(FolderPickerFace face) override;
    void showOfflineRecordingOption(bool shown) override;
    void showCreateFolderLink(const std::optional<std::string>& text) override;
    void reloadBrowseItems(const std::vector<FolderPickerItem>& sections) override;
    void reloadSearchRows(const std::vector<FolderPickerRow>& rows) override;
    void deselectAll() override;
    void focusSearchField() override;
    void focusDropDown() override;
    FolderPickerFocus focus() const override;

    BRVFolderPickerSearchField* searchField() const { return searchField_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QTreeWidgetItem* addBrowseItem(const FolderPickerItem& item, QTreeWidgetItem* parent,
                                   const std::set<quintptr>& expanded, quintptr selected);
    bool handleKey(QWidget* target, QKeyEvent* event);

    BRVFolderPickerButton* button_;
    BRVFolderPickerController* controller_;
    QPointer<BRVFolderPickerSearchField> searchField_;
    QStackedWidget* faces_;
    QTreeWidget* browseOutline_;
    QListWidget* searchList_;
    QPushButton* offlineRecordingButton_;
    QPushButton* refreshListButton_;
    QLabel* createNewFolderLink_;
    bool watching_ = false;
    bool reloading_ = false;
};

// Pickers for the folder button of one session chooser: each opens over
// `button`, which outlives them. The create-folder link opens in the
// desktop's browser unless `environment` says otherwise.
FolderPickerFactory folderPickerFactoryForButton(BRVFolderPickerButton& button,
                                                 BRVFolderPickerController::Environment environment);

}  // namespace brivaro
