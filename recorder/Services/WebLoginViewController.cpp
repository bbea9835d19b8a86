/*
 * Keeps the chosen site, its sign-in address and the view's current face, and redraws the view
 * when one of them changes. setSelectedServer() is the one place that derives logInUrl_, so
 * logIn() and copyLoginURL() work on the address that belongs to selectedServer_. The add-site
 * sheet reports back through the delegate methods, which pick the new site and end the sheet.
 * Changes also come from outside, through a settings observer for the list and two login
 * observers, which the destructor removes.
 */
#include "recorder/Services/WebLoginViewController.h"

#include <QStringList>
#include <QVariant>

#include "Groundwork/BRVAssert.h"
#include "Groundwork/BRVURLAdditions.h"
#include "dispatch/MainThread.h"
#include "recorder/Services/LoginController.h"
#include "recorder/Services/SettingsKeys.h"
#include "recorder/Services/WebLoginView.h"
#include "settings/UserDefaults.h"

namespace brivaro {

namespace {

constexpr const char* kSupportedBrowsersPath = "/7/SupportedBrowsers";

std::vector<std::string> serversIn(const brv::UserDefaults& settings) {
    std::vector<std::string> servers;
    for (const QString& server : settings.objectForKey(settingkeys::kServers).toStringList())
        servers.push_back(server.toStdString());
    return servers;
}

}  // namespace

void WebLoginViewController::registerDefaults(brv::UserDefaults& settings) {
    const auto server = settings.stringForKey(settingkeys::kServer);
    QStringList servers;
    // An empty Server counts as unset, as it does in viewWillAppear(), so no blank entry is put in
    // the default list.
    if (server && !server->empty()) servers.append(QString::fromStdString(*server));
    settings.registerDefaults({{settingkeys::kServers, servers}});
}

WebLoginViewController::WebLoginViewController(Environment environment) : env_(std::move(environment)) {
    BRV_ASSERT(env_.settings && env_.openUrl && env_.clock,
               "WebLoginViewController needs settings, a way to open addresses and a clock");
    // Observers run on the thread that wrote the setting; the list is drawn
    // on the main queue.
    serversObserver_ = env_.settings->addObserver(settingkeys::kServers, [this, alive = alive_](const std::string&) {
        brv::dispatch::mainQueue().async([this, alive] {
            if (*alive) drawServers();
        });
    });
    followCoordinator();
}

WebLoginViewController::~WebLoginViewController() {
    *alive_ = false;
    env_.settings->removeObserver(serversObserver_);
    // A coordinator that has gone needs no removal. A weak pointer that was expired in the
    // constructor is still expired here, so ids left at 0 are not passed on.
    if (auto coordinator = env_.loginCoordinator.lock()) {
        coordinator->removeLoginFailedObserver(failedObserver_);
        coordinator->removeLoggedInObserver(loggedInObserver_);
    }
}

void WebLoginViewController::followCoordinator() {
    auto coordinator = env_.loginCoordinator.lock();
    if (!coordinator) return;
    // Any failure, whatever its reason, leaves the user waiting on the browser
    // side: the link may be opened again from there.
    failedObserver_ = coordinator->addLoginFailedObserver([this](LoginFailedReason) {
        setHasLaunchedBrowser(true);
        drawSignInState();
    });
    // Both callbacks hold a bare this and no alive flag; their removal in the destructor is what
    // keeps them from running on a destroyed controller.
    loggedInObserver_ = coordinator->addLoggedInObserver([this](bool) { drawSignInState(); });
}

void WebLoginViewController::setView(WebLoginView* view) {
    view_ = view;
    if (!view_) return;
    drawServers();
    view_->showFace(hasLaunchedBrowser_);
    view_->showLoginUrl(logInUrl_);
    view_->showSaveLogin(env_.settings->boolForKey(settingkeys::kSaveLogin));
    drawSignInState();
}

void WebLoginViewController::viewWillAppear() {
    BRV_CHECK_ON_MAIN_QUEUE();
    setHasLaunchedBrowser(false);
    // The Server setting wins. If it is unset or empty, the first entry of Servers is chosen, and
    // with an empty list too the selection is none.
    std::optional<std::string> server = env_.settings->stringForKey(settingkeys::kServer);
    if (server && server->empty()) server.reset();
    if (!server) {
        const auto servers = serversIn(*env_.settings);
        if (!servers.empty()) server = servers.front();
    }
    setSelectedServer(server);
    if (view_) view_->showSaveLogin(env_.settings->boolForKey(settingkeys::kSaveLogin));
    drawSignInState();
}

void WebLoginViewController::popUpChanged(const std::optional<std::string>& item) {
    BRV_CHECK_ON_MAIN_QUEUE();
    if (!item) {
        showSiteController();
        // The previous site shows while the sheet is up.
        setSelectedServer(selectedServer_);
        return;
    }
    setSelectedServer(*item);
}

void WebLoginViewController::logIn() {
    BRV_CHECK_ON_MAIN_QUEUE();
    // No site, no address: the button does nothing.
    if (!logInUrl_) return;
    // The face follows the result: if the browser was not asked, the view shows the site choice
    // instead of a wait that could not end.
    setHasLaunchedBrowser(env_.openUrl(*logInUrl_));
}

void WebLoginViewController::copyLoginURL() {
    if (logInUrl_ && view_) view_->copyText(*logInUrl_);
}

void WebLoginViewController::learnMorePressed() {
    if (env_.supportHost.empty()) return;
    env_.openUrl("https://" + env_.supportHost + kSupportedBrowsersPath);
}

void WebLoginViewController::addSiteTapped() { showSiteController(); }

void WebLoginViewController::cancelLoginTapped() { setHasLaunchedBrowser(false); }

void WebLoginViewController::continueOffline() {
    if (auto coordinator = env_.loginCoordinator.lock()) coordinator->cancelLogin();
}

void WebLoginViewController::saveLoginChanged(bool saveLogin) {
    env_.settings->setBool(settingkeys::kSaveLogin, saveLogin);
}

void WebLoginViewController::manageLinkPressed() {
    auto coordinator = env_.loginCoordinator.lock();
    const auto url = coordinator ? coordinator->manageUrl() : std::nullopt;
    // The address is fetched at the press, not taken from what was last drawn, so nothing opens if
    // the coordinator has gone or has no address by then.
    if (url) env_.openUrl(*url);
}

void WebLoginViewController::downloadUpdate() {
    if (auto coordinator = env_.loginCoordinator.lock()) coordinator->downloadUpdate();
}

void WebLoginViewController::siteViewController(SiteViewController&, const std::string& didAddSite) {
    setSelectedServer(didAddSite);
    endSiteController();
}

void WebLoginViewController::siteViewControllerDidCancel(SiteViewController&) { endSiteController(); }

void WebLoginViewController::setHasLaunchedBrowser(bool launched) {
    hasLaunchedBrowser_ = launched;
    if (view_) view_->showFace(launched);
}

// Takes its argument by value, so popUpChanged() can pass selectedServer_ itself to redraw the
// pop-up without the assignment reading from the object it overwrites.
void WebLoginViewController::setSelectedServer(std::optional<std::string> server) {
    selectedServer_ = std::move(server);
    const auto url = groundwork::logInUrlWithHost(selectedServer_);
    logInUrl_ = url ? std::optional<std::string>(url->absoluteString()) : std::nullopt;
    if (!view_) return;
    // A site just stored may not have reached the pop-up yet.
    drawServers();
    view_->selectServer(selectedServer_);
    view_->showLoginUrl(logInUrl_);
}

void WebLoginViewController::showSiteController() {
    if (site_) return;
    site_ = std::make_unique<SiteViewController>(
        SiteViewController::Environment{env_.settings, env_.caBundlePath, env_.clock}, this);
    // The sheet begins first because viewWillAppear() draws nothing until a view has been set on
    // the site controller.
    if (view_) view_->beginSiteSheet(*site_);
    site_->viewWillAppear();
}

// Converting to a shared pointer empties site_ at once, so a new sheet can open before the old
// controller is destroyed; it also keeps the closure copyable.
void WebLoginViewController::endSiteController() {
    if (view_) view_->endSiteSheet();
    // The sheet's controller is still on the stack that told us; it goes in
    // a task of its own.
    brv::dispatch::mainQueue().async([sheet = std::shared_ptr<SiteViewController>(std::move(site_))] {});
}

void WebLoginViewController::drawServers() {
    if (view_) view_->showServers(serversIn(*env_.settings));
}

void WebLoginViewController::drawSignInState() {
    if (!view_) return;
    // Without a coordinator the status is blank, the manage link has no address and the download
    // offer is hidden.
    auto coordinator = env_.loginCoordinator.lock();
    view_->showLoginStatus(coordinator ? coordinator->loginStatus() : std::string());
    view_->showManageUrl(coordinator ? coordinator->manageUrl() : std::nullopt);
    view_->showDownloadUpdate(coordinator && coordinator->isRecorderUnsupported());
}

}  // namespace brivaro
