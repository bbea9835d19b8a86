/*
 * Builds two pages in a stack, the site choice and the wait for the browser, above a footer that
 * both share. Button presses and choices go straight to the controller, which calls back through
 * the WebLoginView overrides to switch pages, fill the site list, enable buttons and open or end
 * the add-site sheet. The widget keeps no sign-in state of its own beyond what its controls show
 * and the pointer to the open sheet. The controller knows the view from the end of the constructor
 * until the destructor.
 */
#include "recorder/Windows/WebLoginWidget.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Groundwork/BRVLocalized.h"
#include "base/Bundle.h"
#include "recorder/Services/WebLoginViewController.h"
#include "recorder/Windows/Localized.h"
#include "recorder/Windows/SiteSheet.h"

namespace brivaro {

namespace {

QString shared(const groundwork::BRVLocalizedText& text) { return QString::fromStdString(text.str()); }

// Hands back the same pointer with its own type, so that creating, naming and storing a control
// fit in one expression.
template <class Control>
Control* named(Control* control, const char* name) {
    control->setObjectName(name);
    return control;
}

}  // namespace

WebLoginWidget::WebLoginWidget(WebLoginViewController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller), faces_(new QStackedWidget(this)) {
    setObjectName("WebLoginWidget");
    // The order of these two calls fixes the page numbers that showFace() uses: 0 for the choice,
    // 1 for the wait.
    faces_->addWidget(buildChoiceFace());
    faces_->addWidget(buildWaitingFace());
    manageLinkButton_ = named(new QPushButton(localized("Manage Online Recordings"), this), "manageLinkButton");
    manageLinkButton_->setFlat(true);
    downloadUpdateButton_ =
        named(new QPushButton(shared(groundwork::BRVLocalizedDownloadButtonTitle), this), "downloadUpdateButton");
    auto* footer = new QHBoxLayout;
    footer->addWidget(downloadUpdateButton_);
    footer->addStretch();
    footer->addWidget(manageLinkButton_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(faces_);
    layout->addLayout(footer);
    connect(manageLinkButton_, &QPushButton::clicked, this, [this] { controller_.manageLinkPressed(); });
    connect(downloadUpdateButton_, &QPushButton::clicked, this, [this] { controller_.downloadUpdate(); });
    // Both faces and the footer exist by now, so the controller can draw at once.
    controller_.setView(this);
}

WebLoginWidget::~WebLoginWidget() {
    // The sheet is a child widget, so it would be destroyed in the QWidget destructor, after this
    // body. Detaching it here keeps it from calling its controller that late; the null view then
    // stops this widget's own controller from drawing on a destroyed widget.
    if (sheet_) sheet_->detach();
    controller_.setView(nullptr);
}

QWidget* WebLoginWidget::buildChoiceFace() {
    auto* face = named(new QWidget(this), "choiceFace");
    welcomeLabel_ = named(new QLabel(localized("Welcome to Brivaro"), face), "welcomeLabel");
    addSiteButton_ = named(new QPushButton(localized("Add Site"), face), "addSiteButton");
    serverPopUpButton_ = named(new QComboBox(face), "serverPopUpButton");
    serverPopUpButton_->setToolTip(localized("Choose a different Brivaro Site or URL"));
    signInButton_ = named(new QPushButton(shared(groundwork::BRVLocalizedSignInButtonTitle), face), "signInButton");
    signInButton_->setDefault(true);
    saveLoginButton_ = named(new QCheckBox(localized("Remember Me"), face), "saveLoginButton");
    continueOfflineButton_ = named(new QPushButton(localized("Continue Offline"), face), "continueOfflineButton");

    auto* site = new QHBoxLayout;
    site->addWidget(serverPopUpButton_, 1);
    site->addWidget(addSiteButton_);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(saveLoginButton_);
    buttons->addStretch();
    buttons->addWidget(continueOfflineButton_);
    buttons->addWidget(signInButton_);
    auto* layout = new QVBoxLayout(face);
    layout->addWidget(welcomeLabel_);
    layout->addLayout(site);
    layout->addLayout(buttons);

    // activated reports the user's choice even when the same entry is chosen again, so picking the
    // placeholder while it is already selected still reaches the controller. Index changes made in
    // code do not emit it.
    connect(serverPopUpButton_, &QComboBox::activated, this, [this](int index) { popUpActivated(index); });
    connect(addSiteButton_, &QPushButton::clicked, this, [this] { controller_.addSiteTapped(); });
    connect(signInButton_, &QPushButton::clicked, this, [this] { controller_.logIn(); });
    // Unlike toggled, clicked stays silent on setChecked(), so showSaveLogin() does not echo back
    // to the controller.
    connect(saveLoginButton_, &QCheckBox::clicked, this,
            [this](bool checked) { controller_.saveLoginChanged(checked); });
    connect(continueOfflineButton_, &QPushButton::clicked, this, [this] { controller_.continueOffline(); });
    return face;
}

QWidget* WebLoginWidget::buildWaitingFace() {
    auto* face = named(new QWidget(this), "waitingFace");
    continueInBrowserLabel_ = named(new QLabel(localized("Continue in your browser"), face), "continueInBrowserLabel");
    linkCopyPasteLabel_ = named(new QLabel(face), "linkCopyPasteLabel");
    linkCopyPasteLabel_->setWordWrap(true);
    // Lets the user mark the link and copy it by hand, besides using the Copy button.
    linkCopyPasteLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    copyLinkButton_ = named(new QPushButton(localized("Copy"), face), "copyLinkButton");
    learnMoreButton_ = named(new QPushButton(localized("Learn more"), face), "learnMoreButton");
    learnMoreButton_->setFlat(true);
    loginStatusLabel_ = named(new QLabel(localized("Logging in\u2026"), face), "loginStatusLabel");
    cancelLoginButton_ =
        named(new QPushButton(shared(groundwork::BRVLocalizedCancelButtonTitle), face), "cancelLoginButton");

    auto* hint = new QHBoxLayout;
    hint->addWidget(linkCopyPasteLabel_, 1);
    hint->addWidget(copyLinkButton_);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(learnMoreButton_);
    buttons->addStretch();
    buttons->addWidget(loginStatusLabel_);
    buttons->addWidget(cancelLoginButton_);
    auto* layout = new QVBoxLayout(face);
    layout->addWidget(continueInBrowserLabel_);
    layout->addLayout(hint);
    layout->addLayout(buttons);

    connect(copyLinkButton_, &QPushButton::clicked, this, [this] { controller_.copyLoginURL(); });
    connect(learnMoreButton_, &QPushButton::clicked, this, [this] { controller_.learnMorePressed(); });
    connect(cancelLoginButton_, &QPushButton::clicked, this, [this] { controller_.cancelLoginTapped(); });
    return face;
}

void WebLoginWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Runs on every show event, not just the first, so the controller hears again when a hidden
    // view comes back.
    controller_.viewWillAppear();
}

void WebLoginWidget::popUpActivated(int index) {
    // The item data, not the text, tells a site from the placeholder. Index 0 was added without
    // data, so its QVariant is invalid and the controller gets nullopt; index 1 gives the first
    // server's string.
    const QVariant site = serverPopUpButton_->itemData(index);
    controller_.popUpChanged(site.isValid() ? std::optional<std::string>(site.toString().toStdString()) : std::nullopt);
}

void WebLoginWidget::showFace(bool hasLaunchedBrowser) { faces_->setCurrentIndex(hasLaunchedBrowser ? 1 : 0); }

void WebLoginWidget::showServers(const std::vector<std::string>& servers) {
    // Read before clear(), which drops the selection. With b selected, a new list of b and c gives
    // the items placeholder, b, c, and findData() puts the selection back on index 1. If the new
    // list lacks b, findData() returns -1 and the placeholder is selected.
    const QVariant selected = serverPopUpButton_->currentData();
    // Clearing and refilling changes the current index several times; the combo box's signals stay
    // blocked until the function returns, so no listener sees the steps in between.
    const QSignalBlocker quiet(serverPopUpButton_);
    serverPopUpButton_->clear();
    // The placeholder has no site: choosing it opens the add-site sheet.
    serverPopUpButton_->addItem(localized("+ Add Site"));
    for (const std::string& server : servers) {
        const QString text = QString::fromStdString(server);
        // The server is both the text and the item data, which popUpActivated() and findData()
        // rely on.
        serverPopUpButton_->addItem(text, text);
    }
    const int index = selected.isValid() ? serverPopUpButton_->findData(selected) : 0;
    serverPopUpButton_->setCurrentIndex(index < 0 ? 0 : index);
}

void WebLoginWidget::selectServer(const std::optional<std::string>& server) {
    // No server means the placeholder, and so does a server that is not in the list. A new site
    // therefore has to be in the list through showServers() before it can be selected here.
    const int index = server ? serverPopUpButton_->findData(QString::fromStdString(*server)) : 0;
    const QSignalBlocker quiet(serverPopUpButton_);
    serverPopUpButton_->setCurrentIndex(index < 0 ? 0 : index);
}

void WebLoginWidget::showLoginUrl(const std::optional<std::string>& url) {
    // Signing in and copying both need the link, so they are switched together. Without a link the
    // hint keeps its sentence and ends there; with one, the link follows on a line of its own.
    signInButton_->setEnabled(url.has_value());
    copyLinkButton_->setEnabled(url.has_value());
    QString hint =
        localized("You can also sign in by copying and pasting this link directly into a supported browser.");
    if (url) hint += "\n" + QString::fromStdString(*url);
    linkCopyPasteLabel_->setText(hint);
}

void WebLoginWidget::showSaveLogin(bool saveLogin) { saveLoginButton_->setChecked(saveLogin); }

void WebLoginWidget::showLoginStatus(const std::string& status) {
    // The initial text stays until the coordinator has one of its own.
    if (!status.empty()) loginStatusLabel_->setText(QString::fromStdString(status));
}

void WebLoginWidget::showManageUrl(const std::optional<std::string>& url) {
    manageLinkButton_->setEnabled(url.has_value());
}

void WebLoginWidget::showDownloadUpdate(bool shown) { downloadUpdateButton_->setVisible(shown); }

void WebLoginWidget::beginSiteSheet(SiteViewController& controller) {
    // One sheet at a time: while one is open, a further call is ignored and its controller is not
    // attached to anything.
    if (sheet_) return;
    sheet_ = new SiteSheet(controller, this);
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once, so the outcome arrives through the controller and not as a result
    // here.
    sheet_->open();
}

void WebLoginWidget::endSiteSheet() {
    if (!sheet_) return;
    // Detached first, so that hiding the sheet can no longer reach the controller, which may be
    // gone once this call returns.
    sheet_->detach();
    sheet_->hide();
    // The sheet may be inside one of its own buttons' handlers.
    sheet_->deleteLater();
    // Cleared now although the sheet lives until the event loop deletes it, so beginSiteSheet()
    // can make a new one right away.
    sheet_ = nullptr;
}

void WebLoginWidget::copyText(const std::string& text) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

}  // namespace brivaro
