/*
 * Declares the widget half of a pair: the controller calls the public overrides to draw, and the
 * widget calls the controller through controller_ when the user acts. The constructor builds both
 * faces through the two private builders and then registers itself as the view. The sheet is the
 * one part that comes and goes, between beginSiteSheet() and endSiteSheet().
 */
#pragma once

// The web sign-in view: the site choice and, once the browser has the sign-in
// page, the wait for it. Draws for WebLoginViewController and forwards the
// user's input to it; the add-site sheet opens on this view's window.

#include <QWidget>

#include "recorder/Services/WebLoginView.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QStackedWidget;

namespace brivaro {

class SiteSheet;
class WebLoginViewController;

class WebLoginWidget : public QWidget, public WebLoginView {
public:
    // The controller is kept by reference and is called once more from the destructor, so it has
    // to outlive the widget.
    WebLoginWidget(WebLoginViewController& controller, QWidget* parent = nullptr);
    ~WebLoginWidget() override;

    void showFace(bool hasLaunchedBrowser) override;
    void showServers(const std::vector<std::string>& servers) override;
    void selectServer(const std::optional<std::string>& server) override;
    void showLoginUrl(const std::optional<std::string>& url) override;
    void showSaveLogin(bool saveLogin) override;
    void showLoginStatus(const std::string& status) override;
    void showManageUrl(const std::optional<std::string>& url) override;
    void showDownloadUpdate(bool shown) override;
    void beginSiteSheet(SiteViewController& controller) override;
    void endSiteSheet() override;
    void copyText(const std::string& text) override;

    // Null while no sheet is open; the pointer is good until endSiteSheet().
    SiteSheet* siteSheet() const { return sheet_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Each builder is called once, from the constructor, fills in the control pointers of its face
    // and returns the page for the stack.
    QWidget* buildChoiceFace();
    QWidget* buildWaitingFace();
    void popUpActivated(int index);

    WebLoginViewController& controller_;
    QStackedWidget* faces_;
    // The controls belong to their Qt parents, so these pointers are not deleted here.
    QLabel* welcomeLabel_ = nullptr;
    QPushButton* addSiteButton_ = nullptr;
    QComboBox* serverPopUpButton_ = nullptr;
    QPushButton* signInButton_ = nullptr;
    QCheckBox* saveLoginButton_ = nullptr;
    QLabel* continueInBrowserLabel_ = nullptr;
    QLabel* linkCopyPasteLabel_ = nullptr;
    QPushButton* copyLinkButton_ = nullptr;
    QPushButton* learnMoreButton_ = nullptr;
    QLabel* loginStatusLabel_ = nullptr;
    QPushButton* cancelLoginButton_ = nullptr;
    QPushButton* continueOfflineButton_ = nullptr;
    QPushButton* manageLinkButton_ = nullptr;
    QPushButton* downloadUpdateButton_ = nullptr;
    SiteSheet* sheet_ = nullptr;
};

}  // namespace brivaro
