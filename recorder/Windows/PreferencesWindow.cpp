/*
 * Lays out the preferences dialog and passes its buttons and quality menus on to actions_, each
 * time checking that one is set. The checkboxes and the folder field report nothing when they
 * change: the controller fills them with showChoices() and setRecordingFolderText(), then reads
 * them back with editedChoices() and recordingFolderText(). OK and Cancel only ask the controller
 * to save or revert, and the dialog stays open until closeWindow() is called.
 */
#include "recorder/Windows/PreferencesWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Groundwork/BRVLocalized.h"
#include "recorder/Windows/Localized.h"

namespace brivaro {
namespace {

// Used in the constructor's initializer list, so it relies on nothing but its arguments.
QCheckBox* checkBox(const char* text, const char* name, QWidget* parent) {
    auto* box = new QCheckBox(localized(text), parent);
    box->setObjectName(name);
    return box;
}

}  // namespace

PreferencesWindow::PreferencesWindow(QWidget* parent)
    : QDialog(parent),
      primaryLabel_(new QLabel(localized("Primary Video Quality"), this)),
      primaryMenu_(new QComboBox(this)),
      secondaryLabel_(new QLabel(localized("Secondary Video Quality"), this)),
      secondaryMenu_(new QComboBox(this)),
      folderLabel_(new QLabel(localized("Local Recording Folder"), this)),
      folderField_(new QLineEdit(this)),
      browseButton_(new QPushButton(localized("Browse\u2026"), this)),
      hotkeysBox_(checkBox("Enable Recording Hotkeys", "hotkeysCheckbox", this)),
      autoUploadBox_(checkBox("Upload Recordings Automatically", "autoUploadCheckbox", this)),
      screenPreviewBox_(checkBox("Disable preview of screen capture (check this only when Brivaro support advises)",
                                 "screenPreviewCheckbox", this)),
      mediaConfigurationBox_(
          checkBox("Use the latest media configuration (uncheck this only when Brivaro support advises)",
                   "mediaConfigurationCheckbox", this)),
      legacyLoginBox_(
          checkBox("Use the legacy login (check this only when Brivaro support advises)", "legacyLoginCheckbox", this)),
      helpButton_(new QPushButton(QStringLiteral("?"), this)),
      okButton_(new QPushButton(QString::fromStdString(groundwork::BRVLocalizedOKButtonTitle.str()), this)),
      cancelButton_(new QPushButton(QString::fromStdString(groundwork::BRVLocalizedCancelButtonTitle.str()), this)) {
    setObjectName("PreferencesWindow");
    setWindowTitle(localized("Brivaro Preferences"));
    setWindowModality(Qt::WindowModal);
    primaryLabel_->setObjectName("primaryQualityLabel");
    primaryMenu_->setObjectName("primaryQualityMenu");
    secondaryLabel_->setObjectName("secondaryQualityLabel");
    secondaryMenu_->setObjectName("secondaryQualityMenu");
    folderLabel_->setObjectName("recordingFolderLabel");
    folderField_->setObjectName("recordingFolderField");
    browseButton_->setObjectName("browseButton");
    helpButton_->setObjectName("helpButton");
    okButton_->setObjectName("okButton");
    cancelButton_->setObjectName("cancelButton");
    // As wide as its preferred height, which makes the button with the single character about
    // square.
    helpButton_->setFixedWidth(helpButton_->sizeHint().height());
    // Return presses OK unless another button has the focus, since push buttons in a dialog are
    // auto-default.
    okButton_->setDefault(true);

    // Three columns: the menus span the last two, so their right edge lines up with the Browse
    // button beside the folder field.
    auto* grid = new QGridLayout;
    grid->addWidget(primaryLabel_, 0, 0);
    grid->addWidget(primaryMenu_, 0, 1, 1, 2);
    grid->addWidget(secondaryLabel_, 1, 0);
    grid->addWidget(secondaryMenu_, 1, 1, 1, 2);
    grid->addWidget(folderLabel_, 2, 0);
    grid->addWidget(folderField_, 2, 1);
    grid->addWidget(browseButton_, 2, 2);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(helpButton_);
    buttons->addStretch();
    buttons->addWidget(cancelButton_);
    buttons->addWidget(okButton_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    // The order of this list is the order on screen, from top to bottom.
    for (QCheckBox* box : {hotkeysBox_, autoUploadBox_, screenPreviewBox_, mediaConfigurationBox_, legacyLoginBox_})
        layout->addWidget(box);
    layout->addLayout(buttons);

    // Each handler reads actions_ at click time, so setActions() may be called after construction,
    // and a null value makes the buttons do nothing.
    connect(okButton_, &QPushButton::clicked, this, [this] {
        if (actions_) actions_->savePreferences();
    });
    connect(cancelButton_, &QPushButton::clicked, this, [this] {
        if (actions_) actions_->revertPreferences();
    });
    connect(browseButton_, &QPushButton::clicked, this, [this] {
        if (actions_) actions_->changeRecordingFolder();
    });
    connect(helpButton_, &QPushButton::clicked, this, [this] {
        if (actions_) actions_->launchHelp();
    });
    // Device type 1 is the primary menu and 2 the secondary. The number is captured by value, so
    // each menu reports its own type.
    for (const int deviceType : {1, 2}) {
        // activated fires for a choice by the user, also when the same entry is picked again, but
        // not for setCurrentIndex(). The check for a negative index comes before the cast, which
        // would turn -1 into a huge position.
        connect(qualityMenu(deviceType), &QComboBox::activated, this, [this, deviceType](int index) {
            if (actions_ && index >= 0) actions_->videoQualityChosen(deviceType, static_cast<std::size_t>(index));
        });
    }
}

PreferencesWindow::~PreferencesWindow() = default;

// Overwrites edits that were not yet saved. No signal of the boxes is connected, so filling them
// calls nothing in the controller.
void PreferencesWindow::showChoices(const app::PreferencesChoices& choices) {
    hotkeysBox_->setChecked(choices.hotkeysEnabled);
    autoUploadBox_->setChecked(choices.autoUpload);
    screenPreviewBox_->setChecked(choices.screenCapturePreviewDisabled);
    mediaConfigurationBox_->setChecked(choices.latestMediaConfiguration);
    legacyLoginBox_->setChecked(choices.legacyLogin);
}

// Reads what the boxes show now, saved or not. A new checkbox needs a line here and in
// showChoices(), or its value is lost on the way in or out.
app::PreferencesChoices PreferencesWindow::editedChoices() const {
    app::PreferencesChoices choices;
    choices.hotkeysEnabled = hotkeysBox_->isChecked();
    choices.autoUpload = autoUploadBox_->isChecked();
    choices.screenCapturePreviewDisabled = screenPreviewBox_->isChecked();
    choices.latestMediaConfiguration = mediaConfigurationBox_->isChecked();
    choices.legacyLogin = legacyLoginBox_->isChecked();
    return choices;
}

void PreferencesWindow::setRecordingFolderText(const std::string& path) {
    folderField_->setText(QString::fromStdString(path));
}

// The field can be typed in, so this may be a path that never came from the folder panel; nothing
// here checks that it exists.
std::string PreferencesWindow::recordingFolderText() const { return folderField_->text().toStdString(); }

// Every number other than 1 gives the secondary menu, so callers must pass only 1 or 2.
QComboBox* PreferencesWindow::qualityMenu(int deviceType) const {
    return deviceType == 1 ? primaryMenu_ : secondaryMenu_;
}

// Replaces the whole list of one menu. A selected position must lie within names; without one, the
// menu shows no choice.
void PreferencesWindow::showVideoQualities(int deviceType, const std::vector<std::string>& names,
                                           std::optional<std::size_t> selected) {
    // Without this check a device type of 3 would overwrite the secondary menu.
    if (deviceType != 1 && deviceType != 2) return;
    QComboBox* menu = qualityMenu(deviceType);
    // Clearing the menu and adding the first entry both move the current index. The blocker keeps
    // the menu silent until the function returns.
    const QSignalBlocker blocker(menu);
    menu->clear();
    for (const std::string& name : names) menu->addItem(QString::fromStdString(name));
    // With three names and a selection of 2 the third is shown; -1 clears the choice that
    // addItem() made by itself.
    menu->setCurrentIndex(selected ? static_cast<int>(*selected) : -1);
}

// The help button and the legacy login box are not in the list and keep their state.
void PreferencesWindow::setControlsEnabled(bool enabled) {
    // The list type is spelled out because the elements are pointers to different widget classes,
    // from which the compiler can't deduce a common one.
    for (QWidget* control : std::initializer_list<QWidget*>{autoUploadBox_, folderField_, primaryMenu_, secondaryMenu_,
                                                            browseButton_, hotkeysBox_, screenPreviewBox_,
                                                            mediaConfigurationBox_, okButton_, cancelButton_})
        control->setEnabled(enabled);
}

// Returns at once; the dialog then blocks its parent window only.
void PreferencesWindow::showWindow() { QDialog::open(); }

// Used for saving and reverting alike, so the result code doesn't tell them apart. Calling done()
// goes around reject(), which would ask the controller to revert again.
void PreferencesWindow::closeWindow() { QDialog::done(QDialog::Accepted); }

// With a controller set, the dialog stays open until that controller calls closeWindow(). Without
// one it closes in the usual way, so that it can't get stuck on screen.
void PreferencesWindow::reject() {
    if (actions_) return actions_->revertPreferences();
    QDialog::reject();
}

// Opens the panel and returns; the answer comes later through chosen, which must not be empty
// because it is called unchecked. Cancelling gives nullopt.
void PreferencesWindow::chooseFolder(const std::string& startPath,
                                     std::function<void(std::optional<std::string> folder)> chosen) {
    auto* panel = new QFileDialog(this, QString(), QString::fromStdString(startPath));
    panel->setObjectName("recordingFolderPanel");
    // The panel is made anew for each call and deletes itself after closing. The handler below can
    // still read it, as finished comes before the deletion.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setWindowModality(Qt::WindowModal);
    connect(panel, &QFileDialog::finished, this, [panel, chosen = std::move(chosen)](int result) {
        if (result != QDialog::Accepted) return chosen(std::nullopt);
        const QStringList selected = panel->selectedFiles();
        // If nothing is selected in the panel, the folder it is showing counts as the choice.
        chosen((selected.isEmpty() ? panel->directory().absolutePath() : selected.first()).toStdString());
    });
    panel->open();
}

}  // namespace brivaro
