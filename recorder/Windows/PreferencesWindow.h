#pragma once

// The Preferences window: a window-modal dialog on the main window that draws
// for PreferencesController and forwards the user's input to it. Its
// checkboxes keep the user's edits until the controller takes or drops them.

#include <QDialog>

#include "recorder/App/PreferencesView.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace brivaro {

class PreferencesWindow : public QDialog, public app::PreferencesView {
public:
    explicit PreferencesWindow(QWidget* parent = nullptr);
    ~PreferencesWindow() override;

    void setActions(app::PreferencesActions* actions) override { actions_ = actions; }
    void showChoices(const app::PreferencesChoices& choices) override;
    app::PreferencesChoices editedChoices() const override;
    void setRecordingFolderText(const std::string& path) override;
    std::string recordingFolderText() const override;
    void showVideoQualities(int deviceType, const std::vector<std::string>& names,
                            std::optional<std::size_t> selected) override;
    void setControlsEnabled(bool enabled) override;
    void showWindow() override;
    void closeWindow() override;
    void chooseFolder(const std::string& startPath,
                      std::function<void(std::optional<std::string> folder)> chosen) override;

protected:
    // Escape and the close box cancel like the Cancel button.
    void reject() override;

private:
    QComboBox* qualityMenu(int deviceType) const;

    app::PreferencesActions* actions_ = nullptr;
    QLabel* primaryLabel_;
    QComboBox* primaryMenu_;
    QLabel* secondaryLabel_;
    QComboBox* secondaryMenu_;
    QLabel* folderLabel_;
    QLineEdit* folderField_;
    QPushButton* browseButton_;
    QCheckBox* hotkeysBox_;
    QCheckBox* autoUploadBox_;
    QCheckBox* screenPreviewBox_;
    QCheckBox* mediaConfigurationBox_;
    QCheckBox* legacyLoginBox_;
    QPushButton* helpButton_;
    QPushButton* okButton_;
    QPushButton* cancelButton_;
};

}  // namespace brivaro
