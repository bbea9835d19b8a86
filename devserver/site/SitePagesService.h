// The site's web pages that the recorder's sign-in reaches through a browser:
// the sign-in page, the page that launches the recorder with a signed link,
// and the session list that the "Manage Online Recordings" link opens.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "devserver/Service.h"

namespace devserver::site {

// How the sign-in page answers a request without a form (what the recorder's
// add-site check sees). Set by the fixture's "site": {"signInPageAnswer": ...}
// or by a test through setSignInPageAnswer().
enum class SignInPageAnswer {
    Page,               // "200": the sign-in form
    RedirectToHttps,    // "https-redirect": 302 to the same page under another https address, which answers 200
    MovedPermanently,   // "301" to the site's launch link
    TemporaryRedirect,  // "307" to the site's launch link
    NotFound,           // "404"
    RedirectToLaunch,   // "302-brivaro": 302 to the site's launch link, as for a browser already signed in
};
std::optional<SignInPageAnswer> signInPageAnswerFromText(const std::string& text);

class SitePagesService : public Service {
public:
    static constexpr const char* kLoginPath = "/Brivaro/Pages/Auth/Login.aspx";
    static constexpr const char* kLaunchPath = "/Brivaro/Pages/Recorder/LaunchRecorder.aspx";
    static constexpr const char* kSessionListPath = "/Brivaro/Pages/Sessions/List.aspx";

    explicit SitePagesService(ServiceContext& context);

    void registerRoutes(Router& router) override;
    void setSignInPageAnswer(SignInPageAnswer answer) { answer_ = answer; }

    void showSignInPage(const Request& request, Response& response, Exchange& exchange);
    void signIn(const Request& request, Response& response, Exchange& exchange);
    void launchRecorder(const Request& request, Response& response, Exchange& exchange);

private:
    std::optional<User> signedInUser(const Request& request) const;

    ServiceContext& context_;
    std::atomic<SignInPageAnswer> answer_{SignInPageAnswer::Page};
};

}  // namespace devserver::site
