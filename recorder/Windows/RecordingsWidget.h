#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "recorder/App/RecordingsView.h"

class QGroupBox;
class QLabel;
class QMenu;
class QPushButton;
class QStackedWidget;
class QTableView;
class QToolButton;

namespace brivaro {

namespace app {
class RecordingsController;
}

class RecordingPreviewPane;
class RecordingsTableModel;

// The Manage Recordings view: the list, the details and preview of the
// selected recording, the action control (or, while a recording is being
// bound to a session, the session chooser and the upload control) and the
// sign-in state. It draws what its controller tells it and forwards every
// click to it. Each control carries its outlet's name as its objectName.
class RecordingsWidget final : public QWidget, public app::RecordingsView {
public:
    explicit RecordingsWidget(QWidget* parent = nullptr);
    ~RecordingsWidget() override;

    // Cleared (nullptr) before the controller goes.
    void setController(app::RecordingsController* controller) { controller_ = controller; }
    // Where the application puts the session chooser's row.
    QWidget* sessionChooserHost() const { return sessionChooser_; }

    // The buttons whose actions belong to the application.
    std::function<void()> createRecording;
    std::function<void()> signIn;
    std::function<void()> signOut;
    std::function<void()> cancelSignIn;
    std::function<void(const std::string& url)> openLink;

    // RecordingsView
    void showRecordings(const std::vector<recorder::Recording*>& recordings) override;
    void selectRow(std::optional<std::size_t> row) override;
    void showActionButton(const std::string& label, bool enabled) override;
    void setUploadButtonEnabled(bool enabled) override;
    void setSessionChooserVisible(bool visible) override;
    void showSignedIn(bool signedIn, const std::string& signedInText) override;
    void showNoRecordingsMessage(const std::string& text, const std::optional<std::string>& link) override;
    void showPreview(const app::PreviewChoice& choice) override;
    void clearPreviewPlayer() override;

private:
    QWidget* makeTopRow();
    QGroupBox* makeDetailsBox();
    QWidget* makeControls();
    QMenu* makeActionsMenu();
    void validateActionsMenu(QMenu* menu);
    void showDetails();
    void rowSelectedByUser();

    app::RecordingsController* controller_ = nullptr;
    RecordingsTableModel* model_ = nullptr;
    QTableView* table_ = nullptr;
    QLabel* noRecordings_ = nullptr;
    QStackedWidget* listStack_ = nullptr;
    QLabel* signedInLabel_ = nullptr;
    QLabel* signedOutLabel_ = nullptr;
    QPushButton* signInButton_ = nullptr;
    QPushButton* signOutButton_ = nullptr;
    QPushButton* cancelSignInButton_ = nullptr;
    QLabel* folderValue_ = nullptr;
    QLabel* sessionValue_ = nullptr;
    QLabel* streamsValue_ = nullptr;
    QLabel* isWebcast_ = nullptr;
    QLabel* isNotWebcast_ = nullptr;
    QLabel* statusValue_ = nullptr;
    QLabel* linksValue_ = nullptr;
    RecordingPreviewPane* preview_ = nullptr;
    QWidget* actionControl_ = nullptr;
    QToolButton* actionButton_ = nullptr;
    QWidget* uploadControl_ = nullptr;
    QToolButton* uploadButton_ = nullptr;
    QWidget* sessionChooser_ = nullptr;
    std::optional<std::size_t> selected_;
    bool selecting_ = false;
};

}  // namespace brivaro
