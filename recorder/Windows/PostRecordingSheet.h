#pragma once

#include <QDialog>

#include <vector>

#include "recorder/App/PostRecordingView.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpacerItem;
class QWidget;

namespace brivaro {

// The post-recording view: a sheet (window-modal dialog) on the main window
// that draws what its controller decided and forwards the buttons and the
// fields' editing. The controller owns every decision.
class PostRecordingSheet final : public QDialog, public app::PostRecordingView {
public:
    explicit PostRecordingSheet(QWidget* mainWindow);
    ~PostRecordingSheet() override;

    using QDialog::show;

    // PostRecordingView
    void show(const app::PostRecordingContent& content, app::PostRecordingViewInput& input) override;
    void showWarning(bool shown) override;
    void showKeynoteInfo(app::KeynoteInfo info) override;
    void runAlert(const app::AppAlert& alert, std::function<void(std::size_t button)> answered) override;
    void dismiss() override;

    // The "Complete" picture, from the application's resources.
    static QPixmap completeIcon(int size);

protected:
    // Neither Escape nor the window's close button ends the sheet: only its
    // buttons do, through the controller.
    void reject() override;

private:
    void build();
    QWidget* row(QLabel* caption, QLineEdit* field);
    void forwardEditing(QLineEdit* field, bool isName);
    void refreshSpacing();

    struct RowSpacing {
        QWidget* view;
        QSpacerItem* spacing;
        int after;
    };
    std::vector<RowSpacing> spacings_;

    app::PostRecordingViewInput* input_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    QLabel* iconImageView_ = nullptr;
    QLabel* offlineRecordingHelpLabel_ = nullptr;
    QWidget* sessionNameContainerView_ = nullptr;
    QLabel* nameLabel_ = nullptr;
    QLineEdit* sessionNameTextField_ = nullptr;
    QWidget* sessionFolderContainerView_ = nullptr;
    QLabel* folderLabel_ = nullptr;
    QLineEdit* sessionFolderTextField_ = nullptr;
    QWidget* descriptionContainerView_ = nullptr;
    QLabel* descriptionLabel_ = nullptr;
    QLineEdit* sessionDescriptionTextField_ = nullptr;
    QLabel* automaticDismissalMessageLabel_ = nullptr;
    QWidget* keynoteProcessingContainerView_ = nullptr;
    QProgressBar* keynoteSlidesProgressIndicator_ = nullptr;
    QLabel* processingKeynoteMessageLabel_ = nullptr;
    QLabel* keynoteCompleteMessageLabel_ = nullptr;
    QPushButton* leftButton_ = nullptr;
    QPushButton* rightButton_ = nullptr;
};

}  // namespace brivaro
