#pragma once

// The add-site sheet: a window-modal dialog on the sign-in view's window that
// draws for SiteViewController and forwards the user's input to it.

#include <QDialog>

#include "recorder/Services/SiteView.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace brivaro {

class SiteViewController;

class SiteSheet : public QDialog, public SiteView {
public:
    SiteSheet(SiteViewController& controller, QWidget* parent);
    ~SiteSheet() override;

    // Stops drawing for the controller and forwarding to it: called when the
    // sheet ends, before its controller goes.
    void detach();

    void clearSiteField() override;
    void setSiteFieldEnabled(bool enabled) override;
    void setAddButtonEnabled(bool enabled) override;
    void showVerifying(bool verifying) override;
    void showInvalidSite(bool invalid) override;

protected:
    void reject() override;

private:
    SiteViewController* controller_;
    QLabel* titleLabel_;
    QLineEdit* siteTextField_;
    QPushButton* addSiteButton_;
    QPushButton* cancelButton_;
    QLabel* warningLabel_;
    QProgressBar* progressIndicator_;
    QLabel* verifyingLabel_;
};

}  // namespace brivaro
