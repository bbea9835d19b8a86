#pragma once

// What the web sign-in view draws; WebLoginViewController decides. Main queue
// only.

#include <optional>
#include <string>
#include <vector>

namespace brivaro {

class SiteViewController;

class WebLoginView {
public:
    virtual ~WebLoginView() = default;

    // false: the site choice ("Welcome to Brivaro", the sites, "Add Site",
    // Sign In, "Remember Me", "Continue Offline"); true: the wait for the
    // browser ("Continue in your browser", the address to copy, "Learn
    // more", the status, Cancel).
    virtual void showFace(bool hasLaunchedBrowser) = 0;
    // The known sites, after the "+ Add Site" item, in their order.
    virtual void showServers(const std::vector<std::string>& servers) = 0;
    // The item of this title, or "+ Add Site" for none.
    virtual void selectServer(const std::optional<std::string>& server) = 0;
    // The sign-in address: Sign In works and the hint shows it only with one.
    virtual void showLoginUrl(const std::optional<std::string>& url) = 0;
    virtual void showSaveLogin(bool saveLogin) = 0;
    virtual void showLoginStatus(const std::string& status) = 0;
    // The "Manage Online Recordings" link: live with an address, greyed without.
    virtual void showManageUrl(const std::optional<std::string>& url) = 0;
    // "Download" for a newer recorder, while the site refuses this one.
    virtual void showDownloadUpdate(bool shown) = 0;
    // The add-site sheet over this view; ended by endSiteSheet().
    virtual void beginSiteSheet(SiteViewController& controller) = 0;
    virtual void endSiteSheet() = 0;
    // Replaces the clipboard's content with this text.
    virtual void copyText(const std::string& text) = 0;
};

}  // namespace brivaro
