/*
 * Builds the after-recording dialog once in its constructor, then fills and opens it each time
 * show() is called. show() stores the controller's input object in input_, and button clicks and
 * field edits go out through that pointer until dismiss() clears it. Rows are hidden or shown
 * before refreshSpacing() runs, since the gap below a row depends on whether that row is visible.
 * A click never closes the dialog by itself: the controller answers it by calling dismiss().
 */
#include "recorder/Windows/PostRecordingSheet.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QStyle>
#include <QVBoxLayout>

#include <memory>

#include "recorder/Windows/SheetAlerts.h"

namespace brivaro {

namespace {

// Space after each row of the sheet, in points.
constexpr int kAfterTitle = 23;
constexpr int kAfterIcon = 23;
constexpr int kAfterOfflineHelp = 30;
constexpr int kAfterNameRow = 19;
constexpr int kAfterFolderRow = 23;
constexpr int kAfterDescriptionRow = 8;
// Width and height asked of completeIcon() when show() fills the picture.
constexpr int kCompleteIconSize = 64;
// A minimum, not a fixed width: the fields may grow wider with the sheet.
constexpr int kFieldWidth = 320;

// Wrapping lets a long translated text grow downwards instead of forcing the sheet wider.
QLabel* wrappingLabel(const char* name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter);
    return label;
}

// Reads the controller's std::string as UTF-8, which is what fromStdString expects.
QString sheetText(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

PostRecordingSheet::PostRecordingSheet(QWidget* mainWindow) : QDialog(mainWindow) {
    setObjectName("postRecordingSheet");
    setWindowModality(mainWindow ? Qt::WindowModal : Qt::ApplicationModal);
    build();
}

PostRecordingSheet::~PostRecordingSheet() = default;

QPixmap PostRecordingSheet::completeIcon(int size) {
    QIcon icon(":/images/Complete.svg");
    QPixmap pixmap = icon.pixmap(size, size);
    // Without Qt's SVG image plugin the picture cannot be drawn: the style's
    // own "done" mark stands in.
    if (pixmap.isNull()) pixmap = QApplication::style()->standardIcon(QStyle::SP_DialogApplyButton).pixmap(size, size);
    return pixmap;
}

// Puts the caption above its field in one container, so that hiding the container hides both.
// Adding them to the layout makes the container their parent, in place of the sheet.
// refreshSpacing() asks the container, not the field, whether the row is visible.
QWidget* PostRecordingSheet::row(QLabel* caption, QLineEdit* field) {
    auto* container = new QWidget(this);
    auto* layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(caption);
    field->setMinimumWidth(kFieldWidth);
    layout->addWidget(field);
    return container;
}

// Creates every widget without its texts; show() sets those. It must run once only, because it
// installs the sheet's layout, fills spacings_ and makes the connections.
void PostRecordingSheet::build() {
    titleLabel_ = wrappingLabel("titleLabel", this);
    QFont titleFont = titleLabel_->font();
    titleFont.setBold(true);
    // Scales from the label's own font, so the title follows the user's settings: 10 points become
    // 14.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleLabel_->setFont(titleFont);
    iconImageView_ = new QLabel(this);
    iconImageView_->setObjectName("iconImageView");
    iconImageView_->setAlignment(Qt::AlignHCenter);
    offlineRecordingHelpLabel_ = wrappingLabel("offlineRecordingHelpLabel", this);

    nameLabel_ = new QLabel(this);
    nameLabel_->setObjectName("nameLabel");
    sessionNameTextField_ = new QLineEdit(this);
    sessionNameTextField_->setObjectName("sessionNameTextField");
    sessionNameContainerView_ = row(nameLabel_, sessionNameTextField_);
    folderLabel_ = new QLabel(this);
    folderLabel_->setObjectName("folderLabel");
    sessionFolderTextField_ = new QLineEdit(this);
    sessionFolderTextField_->setObjectName("sessionFolderTextField");
    // The user can't type a folder here, so this field is not given to forwardEditing().
    sessionFolderTextField_->setReadOnly(true);
    sessionFolderContainerView_ = row(folderLabel_, sessionFolderTextField_);
    descriptionLabel_ = new QLabel(this);
    descriptionLabel_->setObjectName("descriptionLabel");
    sessionDescriptionTextField_ = new QLineEdit(this);
    sessionDescriptionTextField_->setObjectName("sessionDescriptionTextField");
    descriptionContainerView_ = row(descriptionLabel_, sessionDescriptionTextField_);

    automaticDismissalMessageLabel_ = wrappingLabel("automaticDismissalMessageLabel", this);
    keynoteProcessingContainerView_ = new QWidget(this);
    auto* keynoteRow = new QHBoxLayout(keynoteProcessingContainerView_);
    keynoteRow->setContentsMargins(0, 0, 0, 0);
    keynoteSlidesProgressIndicator_ = new QProgressBar(keynoteProcessingContainerView_);
    keynoteSlidesProgressIndicator_->setObjectName("keynoteSlidesProgressIndicator");
    keynoteSlidesProgressIndicator_->setTextVisible(false);
    keynoteSlidesProgressIndicator_->setMaximumWidth(60);
    processingKeynoteMessageLabel_ = new QLabel(keynoteProcessingContainerView_);
    processingKeynoteMessageLabel_->setObjectName("processingKeynoteMessageLabel");
    keynoteRow->addWidget(keynoteSlidesProgressIndicator_);
    // The stretch of 1 gives the message the width that the bar, held to 60, leaves over.
    keynoteRow->addWidget(processingKeynoteMessageLabel_, 1);
    keynoteCompleteMessageLabel_ = wrappingLabel("keynoteCompleteMessageLabel", this);

    leftButton_ = new QPushButton(this);
    leftButton_->setObjectName("leftButton");
    // Push buttons in a QDialog are auto-default and would take Return when focused; turning this
    // off leaves Return to the right button.
    leftButton_->setAutoDefault(false);
    rightButton_ = new QPushButton(this);
    rightButton_->setObjectName("rightButton");
    rightButton_->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(leftButton_);
    buttons->addStretch(1);
    buttons->addWidget(rightButton_);

    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(0);
    stack->setContentsMargins(24, 20, 24, 20);
    // Rows with a gap that depends on them, from top to bottom. Each row is followed by its own
    // spacer, and spacings_ remembers the pair with the full gap, since a spacer shrunk to 0 no
    // longer knows its height. The layout owns the spacers; spacings_ only points to them.
    for (auto [rowView, after] : {std::pair<QWidget*, int>{titleLabel_, kAfterTitle},
                                  {iconImageView_, kAfterIcon},
                                  {offlineRecordingHelpLabel_, kAfterOfflineHelp},
                                  {sessionNameContainerView_, kAfterNameRow},
                                  {sessionFolderContainerView_, kAfterFolderRow},
                                  {descriptionContainerView_, kAfterDescriptionRow}}) {
        stack->addWidget(rowView);
        auto* spacing = new QSpacerItem(0, after, QSizePolicy::Minimum, QSizePolicy::Fixed);
        stack->addSpacerItem(spacing);
        spacings_.push_back({rowView, spacing, after});
    }
    // These three get no spacer of their own, so they can be shown or hidden while the sheet is
    // open without calling refreshSpacing().
    stack->addWidget(automaticDismissalMessageLabel_);
    stack->addWidget(keynoteProcessingContainerView_);
    stack->addWidget(keynoteCompleteMessageLabel_);
    stack->addSpacing(12);
    stack->addLayout(buttons);

    // The connections last as long as the sheet, while input_ changes with show() and dismiss().
    // Reading it at click time reaches the current controller, or nobody when it is null.
    connect(rightButton_, &QPushButton::clicked, this, [this] {
        if (input_) input_->mainButtonClicked();
    });
    connect(leftButton_, &QPushButton::clicked, this, [this] {
        if (input_) input_->leftButtonClicked();
    });
    forwardEditing(sessionNameTextField_, true);
    forwardEditing(sessionDescriptionTextField_, false);
}

// Turns the signals of one field into a begin call, change calls and an end call. The flag is
// shared by both lambdas and separate for each field, so editing the name doesn't mark the
// description as being edited.
void PostRecordingSheet::forwardEditing(QLineEdit* field, bool isName) {
    // Editing begins with the first change the user makes and ends when the
    // field gives up the focus or takes Return.
    auto editing = std::make_shared<bool>(false);
    // textEdited fires for the user's changes but not for setText(), so filling the fields in
    // show() reports nothing.
    connect(field, &QLineEdit::textEdited, this, [this, editing, isName](const QString& text) {
        if (!input_) return;
        // The beginning is reported before the first new text. Typing "ab" gives one begin call,
        // then a change with "a" and a change with "ab".
        if (!*editing) {
            *editing = true;
            input_->editingBeganOrEnded();
        }
        if (isName)
            input_->sessionNameChanged(text.toStdString());
        else
            input_->sessionDescriptionChanged(text.toStdString());
    });
    // editingFinished can also come without a change, or once for Return and again when the focus
    // leaves. The flag lets only the first one after an edit through.
    connect(field, &QLineEdit::editingFinished, this, [this, editing] {
        if (!input_ || !*editing) return;
        *editing = false;
        input_->editingBeganOrEnded();
    });
}

// Resets the sheet for one recording and opens it. The input object is kept by address, so it must
// live until dismiss() is called.
void PostRecordingSheet::show(const app::PostRecordingContent& content, app::PostRecordingViewInput& input) {
    input_ = &input;
    titleLabel_->setText(sheetText(content.title));
    setWindowTitle(sheetText(content.title));
    iconImageView_->setPixmap(completeIcon(kCompleteIconSize));
    offlineRecordingHelpLabel_->setText(sheetText(content.offlineHelp));
    offlineRecordingHelpLabel_->setVisible(content.offlineHelpShown);
    nameLabel_->setText(sheetText(content.nameCaption));
    sessionNameTextField_->setText(sheetText(content.sessionName));
    folderLabel_->setText(sheetText(content.folderCaption));
    sessionFolderTextField_->setText(sheetText(content.folderName));
    // The folder row starts hidden, and refreshSpacing() below then takes away its gap of 23 as
    // well.
    sessionFolderContainerView_->setVisible(false);
    descriptionLabel_->setText(sheetText(content.descriptionCaption));
    sessionDescriptionTextField_->setText(sheetText(content.sessionDescription));
    automaticDismissalMessageLabel_->setText(sheetText(content.warning));
    automaticDismissalMessageLabel_->setVisible(false);
    processingKeynoteMessageLabel_->setText(sheetText(content.keynoteProcessing));
    keynoteCompleteMessageLabel_->setText(sheetText(content.keynoteProcessed));
    showKeynoteInfo(app::KeynoteInfo::Hidden);
    leftButton_->setText(sheetText(content.leftButtonTitle));
    leftButton_->setVisible(!content.leftButtonHidden);
    rightButton_->setText(sheetText(content.mainButtonTitle));
    // Must follow the visibility changes above, or the gaps would match the previous content.
    refreshSpacing();
    // open() returns at once, so the user's answers arrive later through input_.
    open();
}

// Asks isVisibleTo(this), because isVisible() is false for every row while the sheet itself is
// still closed. With the offline help hidden, for example, its spacer goes from 30 to 0 and the
// name row moves up to the icon's gap.
void PostRecordingSheet::refreshSpacing() {
    // A hidden row takes the space after it away with it.
    for (const RowSpacing& row : spacings_)
        row.spacing->changeSize(0, row.view->isVisibleTo(this) ? row.after : 0, QSizePolicy::Minimum,
                                QSizePolicy::Fixed);
    // A layout doesn't notice changeSize() on its spacers; without this it would keep the old
    // heights.
    layout()->invalidate();
}

void PostRecordingSheet::showWarning(bool shown) { automaticDismissalMessageLabel_->setVisible(shown); }

// Shows the progress row, the finished message or neither, never both. Outside InProgress the
// range goes back to 0 to 1, which ends the busy animation.
void PostRecordingSheet::showKeynoteInfo(app::KeynoteInfo info) {
    const bool inProgress = info == app::KeynoteInfo::InProgress;
    // A range of nothing animates the bar without a value: work under way.
    keynoteSlidesProgressIndicator_->setRange(0, inProgress ? 0 : 1);
    keynoteProcessingContainerView_->setVisible(inProgress);
    keynoteCompleteMessageLabel_->setVisible(info == app::KeynoteInfo::Processed);
}

// Turns the dialog's return code into a button index counted from zero: kAlertFirstButtonReturn
// itself gives 0. An empty callback is allowed and drops the answer.
void PostRecordingSheet::runAlert(const app::AppAlert& alert, std::function<void(std::size_t button)> answered) {
    beginSheetModal(this, alert, [answered = std::move(answered)](int code) {
        if (answered) answered(static_cast<std::size_t>(code - kAlertFirstButtonReturn));
    });
}

// Clears input_ first: closing takes the focus from a field, and the resulting editingFinished
// must not reach the controller any more. The sheet is only hidden, so show() can open it again.
void PostRecordingSheet::dismiss() {
    input_ = nullptr;
    QDialog::done(QDialog::Accepted);
}

// QDialog sends both Escape and the close button here, and a close is refused while the dialog
// stays visible. dismiss() therefore calls done() directly.
void PostRecordingSheet::reject() {}

}  // namespace brivaro
