/*
 * Builds the recordings view from Qt widgets and moves data two ways. The controller pushes in
 * rows, selection, button states and preview through the RecordingsView overrides; clicks go out
 * to controller_ or to the std::function members, which are tested for null or empty when the
 * click comes. selected_ holds the row the details box describes, and showDetails reads that row's
 * record afresh from the model on each call. selecting_ is raised while code here changes the
 * table, so selection signals that it causes are not reported to the controller as the user's
 * choice.
 */
#include "recorder/Windows/RecordingsWidget.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include "Groundwork/BRVLocalized.h"
#include "recorder/App/RecordingsController.h"
#include "recorder/Library/Recording.h"
#include "recorder/Windows/Localized.h"
#include "recorder/Windows/RecordingPreviewPane.h"
#include "recorder/Windows/RecordingsTableModel.h"

namespace brivaro {
namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

QLabel* caption(const char* english, const char* name, QWidget* parent) {
    auto* label = new QLabel(localized(english), parent);
    label->setObjectName(name);
    return label;
}

QPushButton* button(const QString& title, const char* name, QWidget* parent) {
    auto* b = new QPushButton(title, parent);
    b->setObjectName(name);
    return b;
}

// One segment of a segmented control.
QToolButton* segment(const QString& title, const QString& name, QWidget* control) {
    auto* b = new QToolButton(control);
    b->setText(title);
    b->setObjectName(name);
    b->setAccessibleName(title);
    // The control must come from segmentedControl, which installs the layout that layout() returns
    // here. Segments stand in the order they are added.
    control->layout()->addWidget(b);
    return b;
}

QWidget* segmentedControl(const char* name, QWidget* parent) {
    auto* control = new QWidget(parent);
    control->setObjectName(name);
    auto* layout = new QHBoxLayout(control);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return control;
}

// Title and url are both escaped because the result is parsed as rich text: a quote in the url
// would otherwise end the href early.
QString linkHtml(const recorder::LinkText& link) {
    QString title = text(link.title).toHtmlEscaped();
    // A link that is enabled but has no url is drawn gray too. Gray text has no anchor, so
    // clicking it emits no linkActivated.
    if (!link.enabled || !link.url) return "<span style=\"color: gray\">" + title + "</span>";
    return "<a href=\"" + text(*link.url).toHtmlEscaped() + "\">" + title + "</a>";
}

}  // namespace

RecordingsWidget::RecordingsWidget(QWidget* parent) : QWidget(parent) {
    setObjectName("ManageRecordingsView");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(makeTopRow());

    auto* shown = caption("Only recordings stored on this computer are shown below.", "recordingsShownLabel", this);
    layout->addWidget(shown);

    model_ = new RecordingsTableModel(this);
    table_ = new QTableView(this);
    table_->setObjectName("recordingsTableView");
    table_->setModel(model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->verticalHeader()->hide();
    // This has to follow setModel, which gives the table a new selection model. The signal also
    // comes for selections made in code; rowSelectedByUser drops those by testing selecting_.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { rowSelectedByUser(); });
    connect(model_, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex& from, const QModelIndex& to) {
        // The signal carries a range of rows, and the details are redrawn only if the selected row
        // lies in it. With row 3 selected, a change of rows 2 to 4 redraws them and a change of
        // row 5 does not.
        if (selected_ && static_cast<int>(*selected_) >= from.row() && static_cast<int>(*selected_) <= to.row())
            showDetails();
    });

    noRecordings_ = new QLabel(this);
    noRecordings_->setObjectName("noRecordingsMessageLabel");
    noRecordings_->setWordWrap(true);
    noRecordings_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QFont font = noRecordings_->font();
    font.setPointSizeF(13.0);
    noRecordings_->setFont(font);
    // QLabel emits linkActivated only while openExternalLinks is off, which is its default, so the
    // url goes to openLink and not straight to the desktop.
    connect(noRecordings_, &QLabel::linkActivated, this, [this](const QString& url) {
        if (openLink) openLink(url.toStdString());
    });

    listStack_ = new QStackedWidget(this);
    listStack_->addWidget(table_);
    listStack_->addWidget(noRecordings_);
    // The list is the only item with a stretch factor, so it takes the extra height when the
    // window grows.
    layout->addWidget(listStack_, 1);
    layout->addWidget(makeDetailsBox());
    layout->addWidget(makeControls());
    setMinimumSize(760, 620);
}

// Nothing to free by hand: the model, the menus and the widgets have this widget as a direct or
// indirect parent, and Qt deletes them with it.
RecordingsWidget::~RecordingsWidget() = default;

QWidget* RecordingsWidget::makeTopRow() {
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* create = button(localized("Create New Recording"), "createRecordingButton", row);
    create->setContentsMargins(4, 4, 4, 4);
    // The member is read at the click and not copied now, so the application can set it after the
    // view is built.
    connect(create, &QPushButton::clicked, this, [this] {
        if (createRecording) createRecording();
    });
    layout->addWidget(create);
    layout->addStretch(1);
    signedInLabel_ = new QLabel(row);
    signedInLabel_->setObjectName("signedInStatusMessageLabel");
    signedOutLabel_ = caption("Not signed in", "signedOutStatusMessageLabel", row);
    signOutButton_ = button(text(groundwork::BRVLocalizedSignOutButtonTitle), "signOutButton", row);
    signInButton_ = button(text(groundwork::BRVLocalizedSignInButtonTitle), "signInButton", row);
    cancelSignInButton_ = button(text(groundwork::BRVLocalizedCancelButtonTitle), "cancelSignInButton", row);
    cancelSignInButton_->hide();
    connect(signOutButton_, &QPushButton::clicked, this, [this] {
        if (signOut) signOut();
    });
    connect(signInButton_, &QPushButton::clicked, this, [this] {
        if (signIn) signIn();
    });
    connect(cancelSignInButton_, &QPushButton::clicked, this, [this] {
        if (cancelSignIn) cancelSignIn();
    });
    // The list type is spelled out because labels and buttons have different pointer types, from
    // which no common element type could be deduced. The order here is the order in the row;
    // showSignedIn later shows either the signed-in pair or the signed-out pair.
    for (QWidget* w : std::initializer_list<QWidget*>{signedInLabel_, signOutButton_, signedOutLabel_, signInButton_,
                                                      cancelSignInButton_})
        layout->addWidget(w);
    return row;
}

QGroupBox* RecordingsWidget::makeDetailsBox() {
    auto* box = new QGroupBox(localized("Recording Details"), this);
    // showDetails finds the box by this name, so the two strings must stay the same.
    box->setObjectName("recordingDetailsBox");
    auto* columns = new QHBoxLayout(box);
    auto* form = new QFormLayout();
    auto value = [box] {
        auto* label = new QLabel(box);
        // This replaces the label's default flags, which allow link clicks. The links label is
        // therefore made without this helper, or its links would stop working.
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        return label;
    };
    folderValue_ = value();
    sessionValue_ = value();
    streamsValue_ = value();
    statusValue_ = value();
    linksValue_ = new QLabel(box);
    linksValue_->setTextFormat(Qt::RichText);
    connect(linksValue_, &QLabel::linkActivated, this, [this](const QString& url) {
        if (openLink) openLink(url.toStdString());
    });
    auto* webcast = new QWidget(box);
    auto* webcastRow = new QHBoxLayout(webcast);
    webcastRow->setContentsMargins(0, 0, 0, 0);
    // Both words share one form field. showDetails shows the one that applies, and neither when no
    // recording is selected.
    isWebcast_ = caption("Yes", "isWebcastLabel", webcast);
    isNotWebcast_ = caption("No", "isNotWebcastLabel", webcast);
    webcastRow->addWidget(isWebcast_);
    webcastRow->addWidget(isNotWebcast_);
    webcastRow->addStretch(1);
    form->addRow(caption("Folder:", "recordingFolderLabel", box), folderValue_);
    form->addRow(caption("Session:", "recordingSessionLabel", box), sessionValue_);
    form->addRow(caption("Streams:", "recordingStreamsLabel", box), streamsValue_);
    form->addRow(caption("Webcast:", "recordingWebcastLabel", box), webcast);
    form->addRow(caption("Status:", "recordingStatusLabel", box), statusValue_);
    form->addRow(caption("Links:", "linksLabel", box), linksValue_);
    columns->addLayout(form, 1);

    auto* previewColumn = new QVBoxLayout();
    previewColumn->addWidget(caption("Preview", "previewLabel", box));
    preview_ = new RecordingPreviewPane(box);
    preview_->segmentClicked = [this](int segment) {
        if (controller_) controller_->updateSelectedPreviewStream(segment);
    };
    previewColumn->addWidget(preview_, 1);
    columns->addLayout(previewColumn);
    return box;
}

// makeControls calls this twice, once for each segmented control, so two menus exist whose items
// carry the same object names. Validation therefore walks the actions of the menu it is given and
// does not search the whole widget by name.
QMenu* RecordingsWidget::makeActionsMenu() {
    auto* menu = new QMenu(this);
    auto add = [this, menu](const std::string& title, const char* name, void (app::RecordingsController::*action)()) {
        QAction* item = menu->addAction(text(title));
        item->setObjectName(name);
        // The menu is built before a controller is set, so controller_ is read when the item is
        // triggered. The parentheses around the member pointer expression are required, since a
        // call binds tighter than ->*.
        connect(item, &QAction::triggered, this, [this, action] {
            if (controller_) (controller_->*action)();
        });
    };
    add(groundwork::BRVLocalizedDeleteButtonTitle, "deleteItem", &app::RecordingsController::deleteSelectedRecording);
    add(groundwork::BRVLocalizedShowFilesMenuItemTitle, "showFilesItem",
        &app::RecordingsController::openFolderForSelectedRecording);
    add(groundwork::BRVLocalizedRestartUploadMenuItemTitle, "restartUploadItem",
        &app::RecordingsController::restartUpload);
    add(groundwork::BRVLocalizedLocalCopyMenuItemTitle, "copyItem", &app::RecordingsController::copyRecording);
    // Validating just before the menu opens makes it reflect the selected recording at that
    // moment, with no need to update it on each change of selection or status.
    connect(menu, &QMenu::aboutToShow, this, [this, menu] { validateActionsMenu(menu); });
    return menu;
}

// Asks the controller once and applies that one answer to each item. With no controller the items
// keep the state they had.
void RecordingsWidget::validateActionsMenu(QMenu* menu) {
    if (!controller_) return;
    app::RecordingActions::MenuState state = controller_->validateActionsMenu();
    for (QAction* item : menu->actions()) {
        const QString name = item->objectName();
        // The last branch takes any name not tested above, so a new item would follow copyItem
        // until it gets a test of its own.
        bool on = name == "deleteItem"          ? state.deleteItem
                  : name == "showFilesItem"     ? state.showFilesItem
                  : name == "restartUploadItem" ? state.restartUploadItem
                                                : state.copyItem;
        item->setVisible(on);
        item->setEnabled(on);
    }
}

QWidget* RecordingsWidget::makeControls() {
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);

    actionControl_ = segmentedControl("actionControl", row);
    actionButton_ = segment(localized("Choose Session and Upload"), "actionControl.0", actionControl_);
    connect(actionButton_, &QToolButton::clicked, this, [this] {
        if (controller_) controller_->actionButtonClick();
    });
    QToolButton* actions = segment(localized("Actions"), "actionControl.1", actionControl_);
    actions->setMenu(makeActionsMenu());
    // With InstantPopup, pressing the segment opens the menu and the button's own action is not
    // triggered, so no clicked handler is connected.
    actions->setPopupMode(QToolButton::InstantPopup);

    sessionChooser_ = new QWidget(row);
    sessionChooser_->setObjectName("sessionChooser");
    // The layout installs itself on the widget, which then owns it. It stays empty here; the
    // application places the chooser's row in this host.
    new QHBoxLayout(sessionChooser_);
    sessionChooser_->layout()->setContentsMargins(0, 0, 0, 0);
    uploadControl_ = segmentedControl("uploadControl", row);
    uploadButton_ = segment(localized("Upload"), "uploadControl.0", uploadControl_);
    QToolButton* cancel = segment(localized("Cancel"), "uploadControl.1", uploadControl_);
    QToolButton* uploadActions = segment(localized("Actions"), "uploadControl.2", uploadControl_);
    uploadActions->setMenu(makeActionsMenu());
    uploadActions->setPopupMode(QToolButton::InstantPopup);
    connect(uploadButton_, &QToolButton::clicked, this, [this] {
        // The number is the segment's position in uploadControl: 0 for Upload, 1 for Cancel. The
        // third segment only opens its menu and sends no number.
        if (controller_) controller_->auxActionButtonClick(0);
    });
    connect(cancel, &QToolButton::clicked, this, [this] {
        if (controller_) controller_->auxActionButtonClick(1);
    });

    // While visible, the chooser takes the spare width through its stretch of 1. Once it is
    // hidden, the spacer after it fills the gap and keeps the action control at the far end.
    layout->addWidget(sessionChooser_, 1);
    layout->addStretch(0);
    layout->addWidget(actionControl_);
    layout->addWidget(uploadControl_);
    // Must come after the chooser and both controls are created, since it changes the visibility
    // of all three.
    setSessionChooserVisible(false);
    return row;
}

// Replaces the rows with selecting_ raised, so a selection signal caused by the swap does not
// reach the controller. The details and selected_ are not touched here; selectRow updates them. An
// empty list switches the stack to the message label.
void RecordingsWidget::showRecordings(const std::vector<recorder::Recording*>& recordings) {
    selecting_ = true;
    model_->setRecordings(recordings);
    selecting_ = false;
    listStack_->setCurrentWidget(recordings.empty() ? static_cast<QWidget*>(noRecordings_) : table_);
}

// Selection set by the controller. selected_ is stored first, and the signal that the table sends
// during the change is ignored, so the details are drawn once at the end and the controller is not
// told of its own choice. No value clears the selection and blanks the details.
void RecordingsWidget::selectRow(std::optional<std::size_t> row) {
    selected_ = row;
    selecting_ = true;
    if (row) {
        table_->selectRow(static_cast<int>(*row));
        table_->scrollTo(model_->index(static_cast<int>(*row), 0));
    } else {
        table_->clearSelection();
    }
    selecting_ = false;
    showDetails();
}

void RecordingsWidget::rowSelectedByUser() {
    if (selecting_) return;
    // Single selection mode allows at most one row here. An empty result is passed on as no value,
    // which blanks the details and tells the controller that nothing is selected.
    QModelIndexList rows = table_->selectionModel()->selectedRows();
    std::optional<std::size_t> row;
    if (!rows.isEmpty()) row = static_cast<std::size_t>(rows.first().row());
    selected_ = row;
    showDetails();
    if (controller_) controller_->selectionChanged(row);
}

void RecordingsWidget::showDetails() {
    // No selection, or a null record from the model, leads to the same result: the box is disabled
    // and its fields are emptied.
    recorder::Recording* r = selected_ ? model_->recordingAt(static_cast<int>(*selected_)) : nullptr;
    findChild<QGroupBox*>("recordingDetailsBox")->setEnabled(r != nullptr);
    folderValue_->setText(r ? text(r->folderDescription().text) : QString());
    sessionValue_->setText(r ? text(r->SessionName().value_or("")) : QString());
    streamsValue_->setText(r ? text(r->ContentDescription()) : QString());
    statusValue_->setText(r ? text(r->DetailedStatus()) : QString());
    // Each test includes r, so with no recording both words are hidden instead of "No" being
    // shown.
    isWebcast_->setVisible(r && r->isBroadcast());
    isNotWebcast_->setVisible(r && !r->isBroadcast());
    linksValue_->setText(r ? linkHtml(r->ViewerLink()) + " &nbsp; " + linkHtml(r->ShareLink()) + " &nbsp; " +
                                 linkHtml(r->editLink())
                           : QString());
}

void RecordingsWidget::showActionButton(const std::string& label, bool enabled) {
    actionButton_->setText(text(label));
    // segment() copied the first title into the accessible name, so it has to change with the text
    // or a screen reader would go on announcing the old one.
    actionButton_->setAccessibleName(text(label));
    actionButton_->setEnabled(enabled);
}

void RecordingsWidget::setUploadButtonEnabled(bool enabled) { uploadButton_->setEnabled(enabled); }

// The chooser and the upload control appear together, and the action control takes their place
// when they go, so one of the two controls is shown at a time.
void RecordingsWidget::setSessionChooserVisible(bool visible) {
    sessionChooser_->setVisible(visible);
    uploadControl_->setVisible(visible);
    actionControl_->setVisible(!visible);
}

void RecordingsWidget::showSignedIn(bool signedIn, const std::string& signedInText) {
    signedInLabel_->setText(text(signedInText));
    signedInLabel_->setVisible(signedIn);
    signOutButton_->setVisible(signedIn);
    signedOutLabel_->setVisible(!signedIn);
    signInButton_->setVisible(!signedIn);
}

// The message is escaped before the anchor is added, so only the anchor acts as markup. The link
// serves as both target and visible text, and a call without one clears the previous tooltip.
void RecordingsWidget::showNoRecordingsMessage(const std::string& message, const std::optional<std::string>& link) {
    QString html = text(message).toHtmlEscaped();
    if (link) html += " <a href=\"" + text(*link).toHtmlEscaped() + "\">" + text(*link).toHtmlEscaped() + "</a>";
    noRecordings_->setText(html);
    noRecordings_->setToolTip(link ? text(*link) : QString());
}

void RecordingsWidget::showPreview(const app::PreviewChoice& choice) { preview_->show(choice); }

void RecordingsWidget::clearPreviewPlayer() { preview_->clearPlayer(); }

}  // namespace brivaro
