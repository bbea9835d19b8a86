/*
 * Carries a launch link through sign-in to the folder or session it names. A link for a listed
 * site goes straight to signInWith, while one for another site gets there only through the answer
 * to the host's question. signInWith keeps the link in linkBeingHandled_ and starts the login
 * controller, whose logged-in observer later passes the link to lookUp, and lookUp reports to the
 * delegate. The shared alive_ flag and the generation_ count let late answers find out whether
 * they still matter.
 */
#include "recorder/Services/BRVLaunchLinkHandler.h"

#include <QStringList>
#include <QVariant>

#include "Groundwork/BRVLocalized.h"
#include "Groundwork/BRVLog.h"
#include "dispatch/MainThread.h"
#include "recorder/Services/BRVRecorderClient.h"
#include "recorder/Services/LoginController.h"
#include "recorder/Services/SettingsKeys.h"
#include "recorder/Services/SignInHost.h"
#include "settings/UserDefaults.h"

namespace brivaro {

using groundwork::BRVLog;

BRVLaunchLinkHandler::BRVLaunchLinkHandler(std::unique_ptr<BRVRecorderClient> client,
                                           std::shared_ptr<LoginController> loginController, SignInHost& host,
                                           brv::UserDefaults& settings)
    : client_(std::move(client)), loginController_(std::move(loginController)), host_(host), settings_(settings) {
    // The observers capture this with no alive_ check, so the tokens are kept for the destructor
    // to remove both.
    loggedInObserver_ = loginController_->addLoggedInObserver([this](bool loggedIn) { loggedInChanged(loggedIn); });
    // A failed sign-in drops its link; one that a newer link already
    // replaced is no news for that link.
    failedObserver_ = loginController_->addLoginFailedObserver([this](LoginFailedReason) {
        if (!loginController_->signingIn()) linkBeingHandled_.reset();
    });
}

// Pending answers hold the same shared bool rather than a copy of its value, so they all see it
// turn false.
BRVLaunchLinkHandler::~BRVLaunchLinkHandler() {
    *alive_ = false;
    loginController_->removeLoggedInObserver(loggedInObserver_);
    loginController_->removeLoginFailedObserver(failedObserver_);
}

void BRVLaunchLinkHandler::handleLaunchLink(const BRVLaunchLink& link) {
    BRV_CHECK_ON_MAIN_QUEUE();
    // Counted before the site is looked at, so even a link that is then ignored outdates an open
    // question.
    ++generation_;
    if (link.serverName().empty()) {
        BRVLog("Ignoring a launch link without a site: %s", link.description().c_str());
        return;
    }
    if (siteIsKnown(link.serverName())) {
        signInWith(link);
    } else {
        askAboutSite(link);
    }
}

bool BRVLaunchLinkHandler::siteIsKnown(const std::string& site) const {
    // The whole text must match, case and port included: "example.com" in the list does not cover
    // a link to "example.com:8443".
    return settings_.objectForKey(settingkeys::kServers).toStringList().contains(QString::fromStdString(site));
}

void BRVLaunchLinkHandler::askAboutSite(const BRVLaunchLink& link) {
    const std::string site = link.serverName();
    SignInAlert question{"Sign in to " + site + "?",
                         "A link asks Brivaro Recorder to sign in to " + site +
                             ", which is not one of your sites. Sign in only if you trust it.",
                         {groundwork::BRVLocalizedNoButtonTitle.str(), groundwork::BRVLocalizedYesButtonTitle.str()}};
    // The link is captured by value because the answer may come after the caller's link is gone.
    // Button indexes follow the title list above: 0 is No, 1 is Yes, and an index other than 1
    // counts as a refusal.
    host_.runAlert(question, [this, alive = alive_, generation = generation_, link](std::size_t button) {
        // The flag is tested first, since generation_ may be read only while the handler exists.
        if (!*alive || generation != generation_) return;
        if (button == 1) {
            signInWith(link);
        } else {
            BRVLog("A launch link for %s was not followed", link.serverName().c_str());
        }
    });
}

void BRVLaunchLinkHandler::signInWith(const BRVLaunchLink& link) {
    // A link that replaces one still signing in takes over that sign-in
    // rather than queueing a sign-out behind it.
    const bool replacing = linkBeingHandled_ && loginController_->signingIn();
    // Stored after `replacing` is worked out, which needs the previous link, and before the
    // controller is called, so its observers find the new one. A logged-in report of false does
    // not clear it, so signing out here keeps the link.
    linkBeingHandled_ = link;
    if (!replacing) loginController_->logOut();
    loginController_->logInWithLaunchLink(link.signedURL(), link.serverName());
}

void BRVLaunchLinkHandler::loggedInChanged(bool loggedIn) {
    // A sign-in that a newer link replaced is not this link's.
    if (!loggedIn || !linkBeingHandled_ || loginController_->signingIn()) return;
    // Copied and cleared before the look-up, so a further logged-in report does not look up the
    // same link again.
    const BRVLaunchLink link = *linkBeingHandled_;
    linkBeingHandled_.reset();
    lookUp(link);
}

void BRVLaunchLinkHandler::lookUp(const BRVLaunchLink& link) {
    auto alive = alive_;
    // The folder wins when a link names both.
    if (const auto& folderId = link.folderId()) {
        client_->fetchRecordableFolderForPublicId(
            *folderId,
            [this, alive](const SimpleSessionGroup& folder) {
                if (*alive && delegate_) delegate_->launchLinkHandler(*this, folder);
            },
            [this, alive, folderId = *folderId](const brv::Error& error) {
                // The log line uses only captured copies, so it may run after the handler is gone;
                // didLaunch may not.
                BRVLog("Failed to fetch recordable folder (%s) due to error %s", folderId.c_str(),
                       error.localizedDescription().c_str());
                if (*alive) didLaunch();
            });
    } else if (const auto& sessionId = link.sessionId()) {
        client_->fetchRecordableSessionForPublicId(
            *sessionId,
            [this, alive](const SimpleSession& session) {
                if (*alive && delegate_) delegate_->launchLinkHandler(*this, session);
            },
            [this, alive, sessionId = *sessionId](const brv::Error& error) {
                BRVLog("Failed to fetch recordable session (%s) due to error %s", sessionId.c_str(),
                       error.localizedDescription().c_str());
                if (*alive) didLaunch();
            });
    } else {
        didLaunch();
    }
}

void BRVLaunchLinkHandler::didLaunch() {
    if (delegate_) delegate_->launchLinkHandlerDidLaunch(*this);
}

}  // namespace brivaro
