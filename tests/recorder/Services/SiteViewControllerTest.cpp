// The add-site check against devserver's sign-in page and each of its
// answers, and what the sheet stores and shows.
#include <gtest/gtest.h>

#include <QStringList>

#include "base/Clock.h"
#include "devserver/Services.h"
#include "devserver/core/DevServer.h"
#include "devserver/core/DevServerHarness.h"
#include "devserver/site/SitePagesService.h"
#include "recorder/Services/SiteView.h"
#include "recorder/Services/SiteViewController.h"
#include "settings/UserDefaults.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestFiles.h"

using namespace brivaro;
using devserver::site::SignInPageAnswer;

namespace {

// Keeps the last value of each setting and counts the clears. The field and button start out
// enabled, so a test can see the controller switch them off.
struct FakeSheet : SiteView {
    int cleared = 0;
    bool fieldEnabled = true;
    bool addEnabled = true;
    bool verifying = false;
    bool invalid = false;
    void clearSiteField() override { ++cleared; }
    void setSiteFieldEnabled(bool enabled) override { fieldEnabled = enabled; }
    void setAddButtonEnabled(bool enabled) override { addEnabled = enabled; }
    void showVerifying(bool value) override { verifying = value; }
    void showInvalidSite(bool value) override { invalid = value; }
};

struct FakeDelegate : SiteViewControllerDelegate {
    std::vector<std::string> added;
    int cancelled = 0;
    void siteViewController(SiteViewController&, const std::string& site) override { added.push_back(site); }
    void siteViewControllerDidCancel(SiteViewController&) override { ++cancelled; }
};

class SiteViewControllerTest : public ::testing::Test {
protected:
    // The order matters: the controller needs the server's certificate path, and the view has to
    // be attached before viewWillAppear, which clears the field and disables the button. A fatal
    // failure here keeps the test body from running.
    void SetUp() override {
        devserver::HarnessOptions options;
        options.services = {devserver::makeSitePagesService};
        server_ = std::make_unique<devserver::DevServerHarness>(options);
        ASSERT_TRUE(server_->ok()) << server_->error();
        pages_ = server_->server().service<devserver::site::SitePagesService>();
        ASSERT_TRUE(pages_);
        port_ = std::to_string(server_->server().port());
        sheet_ = std::make_unique<SiteViewController>(
            SiteViewController::Environment{&settings_, server_->caPath(), &clock_}, &delegate_);
        sheet_->setView(&view_);
        sheet_->viewWillAppear();
    }

    // Types `site`, presses Add Site and waits for the verdict.
    void check(const std::string& site) {
        // Text first, then the button, as a user would do it. The press only starts the check: the
        // sheet must be verifying and locked on return, and the verdict arrives while the event
        // loop runs.
        sheet_->controlTextDidChange(site);
        sheet_->addSitePressed(site);
        EXPECT_TRUE(sheet_->verifying());
        EXPECT_FALSE(view_.fieldEnabled);
        EXPECT_TRUE(view_.verifying);
        // Being fatal, this ends only check() when the wait fails; the calling test goes on.
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !sheet_->verifying(); }));
        EXPECT_TRUE(view_.fieldEnabled);
        EXPECT_FALSE(view_.verifying);
    }

    // A missing key reads as an empty list, so "nothing stored" compares equal to QStringList{}.
    QStringList servers() const { return settings_.objectForKey("Servers").toStringList(); }

    brv::test::TempDir dir_{"brv-addsite"};
    brv::UserDefaults settings_{(dir_.path() / "Brivaro.ini").string()};
    std::unique_ptr<devserver::DevServerHarness> server_;
    // No test here moves this clock forward, so the time-out cannot fire and decide a check.
    brv::ManualClock clock_;  // the checks' idle time-out
    devserver::site::SitePagesService* pages_ = nullptr;
    std::string port_;
    FakeSheet view_;
    FakeDelegate delegate_;
    // Declared last and so destroyed first, while the settings, clock, view and delegate it was
    // given pointers to still exist.
    std::unique_ptr<SiteViewController> sheet_;
};

}  // namespace

TEST_F(SiteViewControllerTest, TheSignInPagesAnswerDecides) {
    // Only a 302 may lead to the launch link; 301 and 307 with the same target are refused.
    const struct {
        const char* name;
        SignInPageAnswer answer;
        bool valid;
    } cases[] = {
        {"200", SignInPageAnswer::Page, true},
        {"302 to another https address that answers 200", SignInPageAnswer::RedirectToHttps, true},
        {"302 to the site's launch link", SignInPageAnswer::RedirectToLaunch, true},
        {"301 to the launch link", SignInPageAnswer::MovedPermanently, false},
        {"307 to the launch link", SignInPageAnswer::TemporaryRedirect, false},
        {"404", SignInPageAnswer::NotFound, false},
    };
    const std::string site = "127.0.0.1:" + port_;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One sheet serves all cases, so what an earlier valid case stored and reported has to go,
        // or a later refusal would seem to have added a site.
        settings_.removeObjectForKey("Servers");
        delegate_.added.clear();
        pages_->setSignInPageAnswer(c.answer);
        check(site);
        EXPECT_EQ(sheet_->isInvalidSite(), !c.valid);
        EXPECT_EQ(view_.invalid, !c.valid);
        // The typed text is stored, not the host a redirect went to.
        EXPECT_EQ(servers(), c.valid ? QStringList{QString::fromStdString(site)} : QStringList{});
        EXPECT_EQ(delegate_.added, c.valid ? std::vector<std::string>{site} : std::vector<std::string>{});
    }
}

TEST_F(SiteViewControllerTest, ASiteIsStoredOnceAsTypedAndOnlyAnswersCount) {
    const std::string site = "127.0.0.1:" + port_;
    const std::string otherCase = "LOCALHOST:" + port_;
    settings_.setObject("Servers", QStringList{"a.example"});
    check(site);
    check(site);
    check(otherCase);
    // Three checks add two entries: the repeated site is not stored again, while LOCALHOST keeps
    // its capitals and its own entry. The delegate is still told about each success, the repeated
    // one included.
    EXPECT_EQ(servers(), (QStringList{"a.example", QString::fromStdString(site), QString::fromStdString(otherCase)}));
    EXPECT_EQ(delegate_.added, (std::vector<std::string>{site, site, otherCase}));

    // Nothing listens there, and text that is no host at all.
    for (const std::string& unreachable : {std::string("127.0.0.1:1"), std::string("no site/with a path")}) {
        SCOPED_TRACE(unreachable);
        check(unreachable);
        EXPECT_EQ(sheet_->isInvalidSite(), true);
        EXPECT_TRUE(view_.invalid);
    }
    // Still a.example and the two checked sites, so neither failed check was stored.
    EXPECT_EQ(servers().size(), 3);
}

TEST_F(SiteViewControllerTest, TheFieldAndButtonsFollowTheText) {
    // Both effects come from viewWillAppear in SetUp; the test has not touched the sheet yet.
    EXPECT_EQ(view_.cleared, 1);
    EXPECT_FALSE(view_.addEnabled);
    sheet_->controlTextDidChange("a");
    EXPECT_TRUE(view_.addEnabled);
    sheet_->controlTextDidChange("");
    EXPECT_FALSE(view_.addEnabled);
    // Return in an empty field asks nothing.
    sheet_->textFieldEnterPressed("");
    EXPECT_FALSE(sheet_->verifying());
    // No value means no verdict yet, which is different from false, the result of a successful
    // check.
    EXPECT_EQ(sheet_->isInvalidSite(), std::nullopt);
    EXPECT_TRUE(server_->requestLog().empty());

    // A second press replaces the running check; Cancel ends the sheet and
    // no verdict arrives after it.
    pages_->setSignInPageAnswer(SignInPageAnswer::Page);
    sheet_->addSitePressed("127.0.0.1:1");
    sheet_->addSitePressed("127.0.0.1:" + port_);
    sheet_->cancel();
    EXPECT_EQ(delegate_.cancelled, 1);
    // Gives a late verdict the chance to arrive; without it the checks below would pass before one
    // could be delivered.
    brv::test::processEvents();
    EXPECT_FALSE(sheet_->verifying());
    EXPECT_TRUE(delegate_.added.empty());
    // Asks whether the key exists, which is stricter than an empty list: nothing may have been
    // written at all.
    EXPECT_FALSE(settings_.objectForKey("Servers").isValid());
}

TEST(SiteViewControllerAnswers, A302CountsOnlyToALaunchLinkOfTheTypedSite) {
    const struct {
        long status;
        std::optional<std::string> location;
        bool valid;
    } cases[] = {
        {200, std::nullopt, true},
        {302, "brivaro://a.example:8443/recorderlaunch", true},
        {302, "brivaro://a.example:8443", true},
        {302, "brivaro://b.example:8443/recorderlaunch", false},
        {302, "brivaro://A.example:8443/recorderlaunch", false},
        {302, "brivaro://a.example/recorderlaunch", false},
        {302, "https://a.example:8443/recorderlaunch", false},
        {302, std::nullopt, false},
        {301, "brivaro://a.example:8443/recorderlaunch", false},
        {204, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.location.value_or("-"));
        // Called without a sheet or server, so this covers the rule alone.
        EXPECT_EQ(SiteViewController::isValidAnswer(c.status, c.location, "a.example:8443"), c.valid);
    }
}
