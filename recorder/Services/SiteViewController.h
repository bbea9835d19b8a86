#pragma once

// The add-site sheet's decisions: a typed site is stored in "Servers" only
// after its sign-in page answered, with a HEAD request, 200 or a 302 to a
// launch link of exactly that site. Redirects are followed here, one by one,
// so that one to a launch link is judged instead of followed. Main queue only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/HttpClient.h"

namespace brv {
class Clock;
class UserDefaults;
}  // namespace brv

namespace brivaro {

class SiteView;
class SiteViewController;

class SiteViewControllerDelegate {
public:
    virtual ~SiteViewControllerDelegate() = default;
    // The site was verified and is in "Servers".
    virtual void siteViewController(SiteViewController& controller, const std::string& didAddSite) = 0;
    // The user cancelled: the sheet ends and nothing was stored.
    virtual void siteViewControllerDidCancel(SiteViewController& controller) = 0;
};

class SiteViewController {
public:
    struct Environment {
        brv::UserDefaults* settings = nullptr;  // required: "Servers"
        // Authorities trusted beside the system's (the test CA); none: the
        // client's default.
        std::optional<std::string> caBundlePath;
        brv::Clock* clock = nullptr;  // required: the check's time-out
    };

    SiteViewController(Environment environment, SiteViewControllerDelegate* delegate);
    ~SiteViewController();
    SiteViewController(const SiteViewController&) = delete;
    SiteViewController& operator=(const SiteViewController&) = delete;

    // Not owned; cleared before it goes.
    void setView(SiteView* view) { view_ = view; }

    void viewWillAppear();
    void controlTextDidChange(const std::string& text);
    void addSitePressed(const std::string& text) { verifySite(text); }
    void textFieldEnterPressed(const std::string& text) { verifySite(text); }
    void cancel();

    // None: no verdict yet or a check runs; false: valid; true: the last
    // check failed.
    const std::optional<bool>& isInvalidSite() const { return isInvalidSite_; }
    bool verifying() const { return verifying_; }

    // The verdict on the head of one reply to the check, `typed` being the
    // site as the user typed it.
    static bool isValidAnswer(long status, const std::optional<std::string>& location, const std::string& typed);

private:
    void verifySite(const std::string& text);
    void send(const std::string& url, std::uint64_t check, int redirectsLeft);
    void received(std::uint64_t check, int redirectsLeft, const brv::http::Result& result);
    void decide(bool valid);
    void storeSite(const std::string& site);

    Environment env_;
    SiteViewControllerDelegate* delegate_;
    SiteView* view_ = nullptr;
    std::optional<bool> isInvalidSite_;
    std::shared_ptr<brv::http::Transfer> task_;
    bool verifying_ = false;
    std::string typed_;
    // Each check counts one on; a reply to a replaced check is dropped.
    std::uint64_t check_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brivaro
