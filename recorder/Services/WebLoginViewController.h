#pragma once

// The web sign-in view's decisions: which site the Sign In button opens in the
// user's browser, the site list in "Servers", and the view's two faces. The
// browser's sign-in comes back as a launch link, handled elsewhere; this view
// sends nothing to the coordinator but "Continue Offline" (its cancel) and
// only listens for its failures. Main queue only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "recorder/Services/SiteViewController.h"

namespace brv {
class Clock;
class UserDefaults;
}  // namespace brv

namespace brivaro {

class LoginController;
class WebLoginView;

class WebLoginViewController : public SiteViewControllerDelegate {
public:
    struct Environment {
        brv::UserDefaults* settings = nullptr;  // required: "Servers", "Server", "SaveLogin"
        std::weak_ptr<LoginController> loginCoordinator;
        // Required: asks the user's browser to open an address; true when it
        // was asked (SystemUrlOpener::open in the application).
        std::function<bool(const std::string& url)> openUrl;
        // Host of the support site whose page lists the supported browsers.
        std::string supportHost;
        // For the add-site check (the test CA); none: the client's default.
        std::optional<std::string> caBundlePath;
        brv::Clock* clock = nullptr;  // required: the add-site check's time-out
    };

    // "Servers" defaults to the one site of "Server" when that is set; a
    // stored list always wins. Before the application reads either.
    static void registerDefaults(brv::UserDefaults& settings);

    explicit WebLoginViewController(Environment environment);
    ~WebLoginViewController() override;
    WebLoginViewController(const WebLoginViewController&) = delete;
    WebLoginViewController& operator=(const WebLoginViewController&) = delete;

    // Not owned; cleared before it goes. Setting a view draws the site list
    // and the settings into it.
    void setView(WebLoginView* view);
    void viewWillAppear();

    // The pop-up's choice: a site, or none for "+ Add Site".
    void popUpChanged(const std::optional<std::string>& item);
    void logIn();
    void copyLoginURL();
    void learnMorePressed();
    void addSiteTapped();
    void cancelLoginTapped();
    void continueOffline();
    void saveLoginChanged(bool saveLogin);
    void manageLinkPressed();
    void downloadUpdate();

    bool hasLaunchedBrowser() const { return hasLaunchedBrowser_; }
    const std::optional<std::string>& selectedServer() const { return selectedServer_; }
    const std::optional<std::string>& logInUrl() const { return logInUrl_; }
    // The add-site sheet while it is up.
    SiteViewController* siteController() const { return site_.get(); }

    void siteViewController(SiteViewController& controller, const std::string& didAddSite) override;
    void siteViewControllerDidCancel(SiteViewController& controller) override;

private:
    void setHasLaunchedBrowser(bool launched);
    void setSelectedServer(std::optional<std::string> server);
    void showSiteController();
    void endSiteController();
    void drawServers();
    void drawSignInState();
    void followCoordinator();

    Environment env_;
    WebLoginView* view_ = nullptr;
    bool hasLaunchedBrowser_ = false;
    std::optional<std::string> selectedServer_;
    std::optional<std::string> logInUrl_;
    std::unique_ptr<SiteViewController> site_;
    int serversObserver_ = 0;
    int failedObserver_ = 0;
    int loggedInObserver_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brivaro
