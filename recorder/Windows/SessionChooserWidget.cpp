/*
 * Draws the folder button, name field and sessions menu for a SessionChooserController and passes
 * clicks, typing and menu choices back to it. The widget registers itself as the controller's view
 * at the end of construction and withdraws in its destructor, so calls to the view are valid only
 * between the two. It decides nothing itself: even the click on the sessions button goes to the
 * controller, and the menu opens when showSessionsMenu is called with the items.
 */
#include "recorder/Windows/SessionChooserWidget.h"

#include <QAbstractButton>
#include <QAction>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QToolButton>
#include <QToolTip>

#include "recorder/App/SessionChooserController.h"
#include "recorder/Windows/Localized.h"

namespace brivaro {

SessionChooserWidget::SessionChooserWidget(SessionChooserController& chooser, FolderButton folderButton,
                                           QWidget* parent)
    : QWidget(parent),
      chooser_(chooser),
      folderButton_(std::move(folderButton)),
      nameField_(new QLineEdit(this)),
      sessionsButton_(new QToolButton(this)),
      menu_(new QMenu(this)) {
    setObjectName("SessionChooserWidget");
    nameField_->setObjectName("sessionNameField");
    sessionsButton_->setObjectName("sessionsButton");
    sessionsButton_->setArrowType(Qt::DownArrow);
    sessionsButton_->setToolTip(localized("Existing Sessions"));
    menu_->setObjectName("sessionsMenu");
    // The button must not be null. Giving it this parent makes the widget its owner. The parameter
    // was moved from above, so only the member may be used here.
    folderButton_.button->setParent(this);
    folderButton_.button->setObjectName("folderButton");

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(folderButton_.button);
    auto* name = new QHBoxLayout;
    name->setSpacing(0);
    name->addWidget(nameField_, 1);
    name->addWidget(sessionsButton_);
    layout->addLayout(name, 1);

    connect(folderButton_.button, &QAbstractButton::clicked, this, [this] { chooser_.toggleFolderPicker(); });
    // textEdited comes only from the user's editing, not from setText, so showSessionName can
    // write to the field without sending the text back to the controller.
    connect(nameField_, &QLineEdit::textEdited, this,
            [this](const QString& text) { chooser_.controlTextDidChange(text.toStdString()); });
    connect(sessionsButton_, &QToolButton::clicked, this, [this] { chooser_.showSessionsMenu(); });
    // Last, because from here on the controller can call the view, and each control it draws on
    // must exist.
    chooser_.setView(this);
}

SessionChooserWidget::~SessionChooserWidget() { chooser_.setView(nullptr); }

void SessionChooserWidget::showFolderWithName(const std::string& name) {
    const QString text = QString::fromStdString(name);
    if (folderButton_.showFolderWithName) return folderButton_.showFolderWithName(text);
    folderButton_.button->setText(text);
}

void SessionChooserWidget::showOfflineRecording() {
    if (folderButton_.showOfflineRecording) return folderButton_.showOfflineRecording();
    folderButton_.button->setText(localized("Offline Recording"));
}

void SessionChooserWidget::showSessionName(const std::string& name) {
    const QString text = QString::fromStdString(name);
    // The field's own text comes back cleaned; setting it unchanged would
    // move the cursor under the user's hands.
    if (nameField_->text() != text) nameField_->setText(text);
}

// Read-only rather than disabled, so the name can still be selected and copied.
void SessionChooserWidget::setSessionNameEditable(bool editable) { nameField_->setReadOnly(!editable); }

void SessionChooserWidget::selectWholeSessionName() {
    nameField_->setFocus(Qt::OtherFocusReason);
    nameField_->selectAll();
}

void SessionChooserWidget::endEditing() {
    nameField_->deselect();
    nameField_->clearFocus();
}

void SessionChooserWidget::showExistingSessionsAvailable(bool available) { sessionsButton_->setEnabled(available); }

void SessionChooserWidget::showSessionsMenu(const std::vector<SessionsMenu::Item>& items) {
    using Kind = SessionsMenu::Item::Kind;
    // clear() deletes the actions the menu owns, and their connections go with them, so choices
    // from an earlier list cannot fire.
    menu_->clear();
    for (const auto& item : items) {
        const QString title = QString::fromStdString(item.title);
        switch (item.kind) {
        // A title item is skipped and adds no entry to the menu.
        case Kind::Title: break;
        case Kind::Separator: menu_->addSeparator(); break;
        // Disabled, so a header shows as a label among the sessions and cannot be chosen.
        case Kind::Header: menu_->addAction(title)->setEnabled(false); break;
        case Kind::NewSession:
        case Kind::Session:
            // The session is captured by value because popup returns at once and the choice comes
            // later, when the loop's item may be gone.
            connect(menu_->addAction(title), &QAction::triggered, this,
                    [this, session = item.session] { chooser_.selectSession(session); });
            break;
        }
    }
    menu_->setMinimumWidth(nameField_->width());
    // The point is the field's lower left corner: for a field 24 high it is (0, 24), turned into
    // screen coordinates.
    menu_->popup(nameField_->mapToGlobal(QPoint(0, nameField_->height())));
}

void SessionChooserWidget::showSessionUnavailable(const std::string& sessionName) {
    QToolTip::showText(nameField_->mapToGlobal(QPoint(0, nameField_->height())),
                       localized("“%1” could not be loaded from the server.").arg(QString::fromStdString(sessionName)),
                       nameField_);
}

}  // namespace brivaro
