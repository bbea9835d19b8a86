// The web sign-in view's decisions with a fake view: which site it offers and
// opens, its two faces, the add-site sheet's coming and going, and what it
// hands to the coordinator. The coordinator is the real one, on a keychain in
// memory; its failures come from a site nothing listens on.
#include <gtest/gtest.h>

#include <QStringList>

#include "Groundwork/BRVURLAdditions.h"
#include "http/CookieJar.h"
#include "keychain/MemoryKeychain.h"
#include "recorder/Services/BRVKeychainHelper.h"
#include "recorder/Services/LoginController.h"
#include "recorder/Services/WebLoginView.h"
#include "recorder/Services/WebLoginViewController.h"
#include "settings/UserDefaults.h"
#include "tests/recorder/Services/SignInTestSupport.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestFiles.h"

using namespace brivaro;

namespace {

// Lets tests read the sign-in screen as plain fields: a show call overwrites one field of the
// fake, so it holds the present state, while copied texts and ended sheets accumulate. start()
// builds the coordinator and then the controller over one settings store, so a test writes its
// settings first when the opening state is to depend on them. The test then presses something on
// the controller and compares the fake's fields, the opened addresses and the fake host's
// counters. Results that come later, such as a failed sign-in or a setting written elsewhere, are
// awaited by running the event loop.
struct FakeView : WebLoginView {
    // Empty until showFace has been called, so comparing it with false also proves that the
    // controller put up a face.
    std::optional<bool> face;
    std::vector<std::string> servers;
    std::optional<std::string> selected;
    std::optional<std::string> loginUrl;
    bool saveLogin = false;
    std::string status;
    std::optional<std::string> manageUrl;
    bool download = false;
    // Borrowed from beginSiteSheet and cleared by endSiteSheet, so a non-null pointer means the
    // sheet is up and may be called through.
    SiteViewController* sheet = nullptr;
    int sheetsEnded = 0;
    std::vector<std::string> copied;

    void showFace(bool launched) override { face = launched; }
    void showServers(const std::vector<std::string>& list) override { servers = list; }
    void selectServer(const std::optional<std::string>& server) override { selected = server; }
    void showLoginUrl(const std::optional<std::string>& url) override { loginUrl = url; }
    void showSaveLogin(bool value) override { saveLogin = value; }
    void showLoginStatus(const std::string& text) override { status = text; }
    void showManageUrl(const std::optional<std::string>& url) override { manageUrl = url; }
    void showDownloadUpdate(bool shown) override { download = shown; }
    void beginSiteSheet(SiteViewController& controller) override { sheet = &controller; }
    void endSiteSheet() override {
        sheet = nullptr;
        ++sheetsEnded;
    }
    void copyText(const std::string& text) override { copied.push_back(text); }
};

class WebLoginViewControllerTest : public ::testing::Test {
protected:
    // The controller goes before the coordinator it was given, and queued events run last, while
    // the view, host and settings still exist. Table tests also call this at the head of a round,
    // the first included; resetting an empty pointer does nothing.
    void TearDown() override {
        controller_.reset();
        coordinator_.reset();
        brv::test::processEvents();
    }

    // The application's order: defaults before anyone reads "Servers".
    void start() {
        WebLoginViewController::registerDefaults(settings_);
        LoginController::Environment login;
        login.clock = &clock_;
        login.host = &host_;
        login.settings = &settings_;
        login.keychain = &helper_;
        login.cookieJar = jar_;
        login.recorderVersion = "1.0.0";
        login.buildVersion = "1.0.0";
        login.machineInfo = signintest::machine;
        coordinator_ = LoginController::create(login);
        WebLoginViewController::Environment environment;
        environment.settings = &settings_;
        environment.loginCoordinator = coordinator_;
        // Records the address instead of starting a browser. browserStarts_ is read at the moment
        // of the call, so a test can change the answer between two sign-ins without a new
        // controller.
        environment.openUrl = [this](const std::string& url) {
            opened_.push_back(url);
            return browserStarts_;
        };
        environment.supportHost = "support.example";
        environment.clock = &clock_;
        controller_ = std::make_unique<WebLoginViewController>(environment);
        controller_->setView(&view_);
        controller_->viewWillAppear();
    }

    // The expected address comes from the Groundwork function, so these tests check which site was
    // chosen and not how a sign-in address is spelled. The site must be one for which that
    // function yields a URL.
    static std::string loginUrlOf(const std::string& site) {
        return groundwork::logInUrlWithHost(site)->absoluteString();
    }

    // Members are built in this order and destroyed in reverse: the directory must exist before
    // the settings file inside it and outlast it.
    brv::test::TempDir dir_{"brv-weblogin"};
    brv::UserDefaults settings_{(dir_.path() / "Brivaro.ini").string()};
    brv::ManualClock clock_;
    std::shared_ptr<brv::http::CookieJar> jar_ = std::make_shared<brv::http::CookieJar>(clock_);
    brv::keychain::MemoryKeychain keychain_;
    // Items in memory only; no Secret Service is asked for earlier items.
    BRVKeychainHelper helper_{"Brivaro", &keychain_,
                              [](std::vector<BRVKeychainHelper::ItemAttributes>*, brv::Error*) { return true; }};
    signintest::FakeHost host_;
    // Declared after the clock, host, settings and keychain whose addresses it is given, so those
    // outlive it.
    std::shared_ptr<LoginController> coordinator_;
    FakeView view_;
    std::unique_ptr<WebLoginViewController> controller_;
    std::vector<std::string> opened_;
    bool browserStarts_ = true;
};

}  // namespace

// Each key fills in for the other when one is absent. With just Server set to a.example:8443 the
// list becomes that one site; with just b.example and c.example stored, the first of them is
// selected. With both present they are not merged: a.example stays selected although the list
// lacks it.
TEST_F(WebLoginViewControllerTest, TheSiteOfferedFollowsServerAndTheStoredList) {
    const struct {
        const char* name;
        std::optional<std::string> server;
        std::optional<QStringList> stored;
        std::vector<std::string> listed;
        std::optional<std::string> selected;
    } cases[] = {
        {"first start", std::nullopt, std::nullopt, {}, std::nullopt},
        {"a site signed in to, no list", "a.example:8443", std::nullopt, {"a.example:8443"}, "a.example:8443"},
        {"the stored list wins",
         "a.example",
         QStringList{"b.example", "c.example"},
         {"b.example", "c.example"},
         "a.example"},
        {"no site signed in to",
         std::nullopt,
         QStringList{"b.example", "c.example"},
         {"b.example", "c.example"},
         "b.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous round's objects are released before the settings are rewritten beneath
        // them.
        TearDown();
        settings_.removeObjectForKey("Server");
        settings_.removeObjectForKey("Servers");
        // Removing keys concerns stored values. The registered default is reset separately, to an
        // empty list, so a round does not begin with one registered by an earlier start().
        settings_.registerDefaults({{"Servers", QStringList{}}});
        if (c.server) settings_.setString("Server", *c.server);
        if (c.stored) settings_.setObject("Servers", *c.stored);
        opened_.clear();
        view_ = FakeView{};
        start();
        EXPECT_EQ(view_.servers, c.listed);
        EXPECT_EQ(view_.selected, c.selected);
        EXPECT_EQ(controller_->selectedServer(), c.selected);
        const std::optional<std::string> url = c.selected ? std::optional(loginUrlOf(*c.selected)) : std::nullopt;
        EXPECT_EQ(controller_->logInUrl(), url);
        EXPECT_EQ(view_.loginUrl, url);
        // Without a site there is no address: Sign In and copying do nothing.
        controller_->logIn();
        controller_->copyLoginURL();
        EXPECT_EQ(opened_.size(), c.selected ? 1u : 0u);
        EXPECT_EQ(view_.copied.size(), c.selected ? 1u : 0u);
        // browserStarts_ is still true here, so signing in with a site moves to the waiting face.
        // Without a site the face stays at the false that start() put up.
        EXPECT_EQ(view_.face, c.selected.has_value());
    }
}

TEST_F(WebLoginViewControllerTest, SignInWaitsForTheBrowserOnlyWhenOneWasAskedAndAFailureShowsTheWait) {
    settings_.setString("Server", "a.example");
    browserStarts_ = false;
    start();
    controller_->logIn();
    // The address was handed over although the opener then answered false; that answer is what
    // keeps the view at the site choice.
    EXPECT_EQ(opened_, std::vector<std::string>{loginUrlOf("a.example")});
    EXPECT_EQ(view_.face, false);

    browserStarts_ = true;
    controller_->logIn();
    EXPECT_EQ(view_.face, true);
    controller_->cancelLoginTapped();
    EXPECT_EQ(view_.face, false);

    // A launch link for a site nothing answers on: the sign-in fails at once.
    coordinator_->logInWithLaunchLink("brivaro://127.0.0.1:1/recorderlaunch?a=record", "127.0.0.1:1");
    // The cancel above left the face at false, so this wait cannot be met by the earlier sign-in.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return view_.face == true; }));
    EXPECT_TRUE(controller_->hasLaunchedBrowser());
    EXPECT_EQ(view_.status, coordinator_->loginStatus());
    // Each showing starts at the site choice.
    controller_->viewWillAppear();
    EXPECT_EQ(view_.face, false);
}

TEST_F(WebLoginViewControllerTest, AddSiteComesAndGoesWithoutChangingTheChosenSiteUntilOneIsAdded) {
    settings_.setObject("Servers", QStringList{"a.example", "b.example"});
    start();
    controller_->popUpChanged(std::string("b.example"));
    EXPECT_EQ(controller_->logInUrl(), loginUrlOf("b.example"));

    // "+ Add Site": the sheet opens while the pop-up shows the previous site.
    controller_->popUpChanged(std::nullopt);
    ASSERT_TRUE(view_.sheet);
    // Choosing the add entry is not a choice of site, so the controller puts the pop-up back to
    // b.example.
    EXPECT_EQ(view_.selected, "b.example");
    view_.sheet->cancel();
    EXPECT_EQ(view_.sheetsEnded, 1);
    EXPECT_EQ(controller_->selectedServer(), "b.example");
    EXPECT_EQ(controller_->logInUrl(), loginUrlOf("b.example"));
    // cancel() is a method of the sheet's own controller and was still running when the sheet
    // ended, so the release of that object is looked for after the queued events.
    brv::test::processEvents();
    EXPECT_EQ(controller_->siteController(), nullptr);

    // A verified site (told by the sheet) is chosen and the sheet ends.
    controller_->addSiteTapped();
    ASSERT_TRUE(view_.sheet);
    settings_.setObject("Servers", QStringList{"a.example", "b.example", "c.example:8443"});
    // The test plays the sheet's part: it writes the longer list and then reports the site. No
    // events run before the checks, so this callback itself has to bring the new list to the view.
    controller_->siteViewController(*view_.sheet, "c.example:8443");
    EXPECT_EQ(view_.sheetsEnded, 2);
    EXPECT_EQ(view_.servers, (std::vector<std::string>{"a.example", "b.example", "c.example:8443"}));
    EXPECT_EQ(view_.selected, "c.example:8443");
    EXPECT_EQ(controller_->logInUrl(), loginUrlOf("c.example:8443"));
}

TEST_F(WebLoginViewControllerTest, TheListFollowsTheSettingWrittenElsewhere) {
    start();
    settings_.setObject("Servers", QStringList{"a.example"});
    // The view's list was empty after start(), so a size of one can come only from the later
    // write.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return view_.servers.size() == 1; }));
    EXPECT_EQ(view_.servers.front(), "a.example");
}

TEST_F(WebLoginViewControllerTest, TheViewsSmallerButtonsDoWhatTheySay) {
    settings_.setString("Server", "a.example");
    start();
    controller_->learnMorePressed();
    EXPECT_EQ(opened_, std::vector<std::string>{"https://support.example/7/SupportedBrowsers"});

    controller_->saveLoginChanged(true);
    EXPECT_TRUE(settings_.boolForKey("SaveLogin"));
    controller_->saveLoginChanged(false);
    EXPECT_FALSE(settings_.boolForKey("SaveLogin"));

    // Signed out: no manage link, and pressing it opens nothing.
    EXPECT_EQ(view_.manageUrl, std::nullopt);
    controller_->manageLinkPressed();
    // The one address is still that of the support page opened above.
    EXPECT_EQ(opened_.size(), 1u);
    EXPECT_FALSE(view_.download);
}

TEST_F(WebLoginViewControllerTest, ContinueOfflineEndsTheSheetAndQuitsOnlyALegacyFirstStart) {
    const struct {
        const char* name;
        bool legacy;
        bool signedInBefore;
        int quits;
    } cases[] = {
        {"web method, first start", false, false, 0},
        {"legacy method, signed in before", true, true, 0},
        {"legacy method, first start", true, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        // The fake's counters would add up over the rounds. It is replaced after TearDown, when
        // the old coordinator has been let go.
        host_ = signintest::FakeHost{};
        settings_.setBool("BRVUseLegacyLoginMethod", c.legacy);
        if (c.signedInBefore) {
            settings_.setString("LastLogIn", "2026-01-01T00:00:00Z");
        } else {
            // Settings outlive a round, so the key left by the second case must be removed for the
            // third to count as a first start.
            settings_.removeObjectForKey("LastLogIn");
        }
        start();
        // Marked after start(), so that continueOffline has a showing sheet to end.
        host_.showing = true;
        controller_->continueOffline();
        EXPECT_EQ(host_.sheetsEnded, 1);
        EXPECT_EQ(host_.quits, c.quits);
    }
}
