#pragma once

// Follows a launch link: signs out, signs in again with the link as the
// credential, then looks up the folder or session the link names and tells
// the delegate. A link acts at once only for a site in "Servers"; for any
// other site nothing happens until the user says yes to a question naming
// it. A second link replaces the first; a failed sign-in drops its link.
// Main queue only.

#include <cstdint>
#include <memory>
#include <optional>

#include "recorder/Models/SimpleSession.h"
#include "recorder/Models/SimpleSessionGroup.h"
#include "recorder/Services/BRVLaunchLink.h"

namespace brv {
class UserDefaults;
}

namespace brivaro {

class BRVLaunchLinkHandler;
class BRVRecorderClient;
class LoginController;
class SignInHost;

class BRVLaunchLinkHandlerDelegate {
public:
    virtual ~BRVLaunchLinkHandlerDelegate() = default;
    // The link named this writable folder.
    virtual void launchLinkHandler(BRVLaunchLinkHandler& handler, const SimpleSessionGroup& didLaunchWithFolder) = 0;
    // The link named this writable session.
    virtual void launchLinkHandler(BRVLaunchLinkHandler& handler, const SimpleSession& didLaunchWithSession) = 0;
    // The link named neither, or the look-up failed.
    virtual void launchLinkHandlerDidLaunch(BRVLaunchLinkHandler& handler) = 0;
};

class BRVLaunchLinkHandler {
public:
    BRVLaunchLinkHandler(std::unique_ptr<BRVRecorderClient> client, std::shared_ptr<LoginController> loginController,
                         SignInHost& host, brv::UserDefaults& settings);
    ~BRVLaunchLinkHandler();
    BRVLaunchLinkHandler(const BRVLaunchLinkHandler&) = delete;
    BRVLaunchLinkHandler& operator=(const BRVLaunchLinkHandler&) = delete;

    void handleLaunchLink(const BRVLaunchLink& link);

    BRVLaunchLinkHandlerDelegate* delegate() const { return delegate_; }
    // Not owned; cleared before it goes.
    void setDelegate(BRVLaunchLinkHandlerDelegate* delegate) { delegate_ = delegate; }
    const std::optional<BRVLaunchLink>& linkBeingHandled() const { return linkBeingHandled_; }

private:
    bool siteIsKnown(const std::string& site) const;
    void askAboutSite(const BRVLaunchLink& link);
    void signInWith(const BRVLaunchLink& link);
    void loggedInChanged(bool loggedIn);
    void lookUp(const BRVLaunchLink& link);
    void didLaunch();

    std::unique_ptr<BRVRecorderClient> client_;
    std::shared_ptr<LoginController> loginController_;
    SignInHost& host_;
    brv::UserDefaults& settings_;
    BRVLaunchLinkHandlerDelegate* delegate_ = nullptr;
    std::optional<BRVLaunchLink> linkBeingHandled_;
    // Each link handed over counts one on; a question about an earlier link
    // answered late does nothing.
    std::uint64_t generation_ = 0;
    int loggedInObserver_ = 0;
    int failedObserver_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brivaro
