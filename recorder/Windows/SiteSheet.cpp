/*
 * Lays out the address field, its two buttons, the warning and the progress row, then acts as a
 * thin view. Edits, Enter and button presses go to the controller as strings or bare calls, and
 * the controller answers through the SiteView overrides, which change widgets and decide nothing.
 * controller_ doubles as the attached flag: it is set from construction until detach(), and input
 * after that is dropped.
 */
#include "recorder/Windows/SiteSheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "Groundwork/BRVLocalized.h"
#include "base/Bundle.h"
#include "recorder/Services/SiteViewController.h"
#include "recorder/Windows/Localized.h"

namespace brivaro {

SiteSheet::SiteSheet(SiteViewController& controller, QWidget* parent)
    : QDialog(parent),
      controller_(&controller),
      titleLabel_(new QLabel(localized("Please enter a site address"), this)),
      siteTextField_(new QLineEdit(this)),
      addSiteButton_(new QPushButton(localized("Add Site"), this)),
      cancelButton_(new QPushButton(QString::fromStdString(groundwork::BRVLocalizedCancelButtonTitle.str()), this)),
      warningLabel_(new QLabel(localized("The Brivaro site you entered cannot be reached. Please check your internet "
                                         "connection and ensure your Brivaro site address is valid."),
                               this)),
      progressIndicator_(new QProgressBar(this)),
      verifyingLabel_(new QLabel(localized("Verifying Site\u2026"), this)) {
    setWindowModality(Qt::WindowModal);
    setObjectName("SiteSheet");
    titleLabel_->setObjectName("titleLabel");
    siteTextField_->setObjectName("siteTextField");
    addSiteButton_->setObjectName("addSiteButton");
    cancelButton_->setObjectName("cancelButton");
    warningLabel_->setObjectName("warningLabel");
    progressIndicator_->setObjectName("progressIndicator");
    verifyingLabel_->setObjectName("verifyingLabel");
    warningLabel_->setWordWrap(true);
    // Equal bounds of 0 turn the bar into a busy indicator, as there is no measurable progress to
    // show.
    progressIndicator_->setRange(0, 0);
    addSiteButton_->setDefault(true);
    // An auto-default button becomes the default when it gets the focus. With this off for both,
    // Add Site stays the default even while Cancel has the focus.
    addSiteButton_->setAutoDefault(false);
    cancelButton_->setAutoDefault(false);

    auto* progress = new QHBoxLayout;
    progress->addWidget(progressIndicator_);
    progress->addWidget(verifyingLabel_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancelButton_);
    buttons->addWidget(addSiteButton_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(titleLabel_);
    layout->addWidget(siteTextField_);
    layout->addWidget(warningLabel_);
    layout->addLayout(progress);
    layout->addLayout(buttons);

    // textEdited fires for the user's typing but not for clear(), so clearSiteField() does not
    // come back to the controller as an edit.
    connect(siteTextField_, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (controller_) controller_->controlTextDidChange(text.toStdString());
    });
    connect(siteTextField_, &QLineEdit::returnPressed, this, [this] {
        if (controller_) controller_->textFieldEnterPressed(siteTextField_->text().toStdString());
    });
    connect(addSiteButton_, &QPushButton::clicked, this, [this] {
        if (controller_) controller_->addSitePressed(siteTextField_->text().toStdString());
    });
    connect(cancelButton_, &QPushButton::clicked, this, [this] {
        if (controller_) controller_->cancel();
    });
    showVerifying(false);
    showInvalidSite(false);
    // Last, because the controller can draw as soon as it has the view, and drawing needs all the
    // widgets above.
    controller_->setView(this);
}

SiteSheet::~SiteSheet() { detach(); }

void SiteSheet::detach() {
    // The null test makes a second call do nothing: the destructor calls this again after
    // endSiteSheet() has already done so.
    if (controller_) controller_->setView(nullptr);
    controller_ = nullptr;
}

// Escape and the window's close button are the sheet's Cancel.
void SiteSheet::reject() {
    // QDialog::reject() is not called, so Escape by itself leaves the dialog on screen; it goes
    // when endSiteSheet() hides it.
    if (controller_) controller_->cancel();
}

void SiteSheet::clearSiteField() { siteTextField_->clear(); }

void SiteSheet::setSiteFieldEnabled(bool enabled) { siteTextField_->setEnabled(enabled); }

void SiteSheet::setAddButtonEnabled(bool enabled) { addSiteButton_->setEnabled(enabled); }

void SiteSheet::showVerifying(bool verifying) {
    progressIndicator_->setVisible(verifying);
    verifyingLabel_->setVisible(verifying);
}

void SiteSheet::showInvalidSite(bool invalid) { warningLabel_->setVisible(invalid); }

}  // namespace brivaro
