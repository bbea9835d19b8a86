#pragma once

// Where a recording goes, as a row of controls: the folder button, the
// session name field and the pull-down of existing sessions beside it. Draws
// for SessionChooserController and forwards the user's input to it.

#include <QString>
#include <QWidget>

#include <functional>

#include "recorder/App/SessionChooserView.h"

class QAbstractButton;
class QLineEdit;
class QMenu;
class QToolButton;

namespace brivaro {

class SessionChooserController;

class SessionChooserWidget final : public QWidget, public SessionChooserView {
public:
    // The button that opens the folder picker, made by whoever builds the
    // picker, and how it shows the choice. Empty functions put the text on
    // the button itself.
    struct FolderButton {
        QAbstractButton* button = nullptr;
        std::function<void(const QString& name)> showFolderWithName;
        std::function<void()> showOfflineRecording;
    };

    // The chooser outlives the widget; the widget takes the button into its row.
    SessionChooserWidget(SessionChooserController& chooser, FolderButton folderButton, QWidget* parent = nullptr);
    ~SessionChooserWidget() override;

    QAbstractButton* folderButton() const { return folderButton_.button; }
    QLineEdit* sessionNameField() const { return nameField_; }
    QToolButton* sessionsButton() const { return sessionsButton_; }
    QMenu* sessionsMenu() const { return menu_; }

    void showFolderWithName(const std::string& name) override;
    void showOfflineRecording() override;
    void showSessionName(const std::string& name) override;
    void setSessionNameEditable(bool editable) override;
    void selectWholeSessionName() override;
    void endEditing() override;
    void showExistingSessionsAvailable(bool available) override;
    void showSessionsMenu(const std::vector<SessionsMenu::Item>& items) override;
    void showSessionUnavailable(const std::string& sessionName) override;

private:
    SessionChooserController& chooser_;
    FolderButton folderButton_;
    QLineEdit* nameField_;
    QToolButton* sessionsButton_;
    QMenu* menu_;
};

}  // namespace brivaro
