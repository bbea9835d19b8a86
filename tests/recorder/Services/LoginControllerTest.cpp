// The sign-in coordinator against a whole devserver in the process, a real
// Secret Service (gnome-keyring on the test's own bus) and settings in a
// private file; every delay on a manual clock.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>

#include "Groundwork/BRVCrypto.h"
#include "devserver/Services.h"
#include "devserver/core/DevServerHarness.h"
#include "devserver/core/Faults.h"
#include "http/CookieJar.h"
#include "keychain/SecretServiceKeychain.h"
#include "recorder/Services/BRVKeychainHelper.h"
#include "recorder/Services/BRVLaunchLink.h"
#include "recorder/Services/BRVLaunchLinkHandler.h"
#include "recorder/Services/BRVRecorderClient.h"
#include "recorder/Services/ClientVersionManager.h"
#include "recorder/Services/LoginController.h"
#include "settings/UserDefaults.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/recorder/Services/SignInTestSupport.h"
#include "tests/support/EventLoop.h"
#include "tests/support/PrivateKeyring.h"
#include "tests/support/TestFiles.h"

using namespace brivaro;

namespace {

// The password the successful sign-ins use, and also the text searched for in logs, settings and
// keychain items to show that it did not leak.
constexpr const char* kPassword = "correct horse battery";

// Tests start the server first, because that sets site_, then fill the settings with prepare and
// build the controller. A sign-in needs real event loop turns for the network and manual clock
// time for the pause after the reply; applyAfterPause supplies both.
class LoginControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = keyring_.start();
        if (!why.empty()) GTEST_SKIP() << why;
    }

    void TearDown() override {
        // The controller must go while the whole fixture still stands. Its observers write to
        // loggedInNotices_ and failures_, which are declared after it and would otherwise be
        // destroyed first. The events left over are then run with those members alive.
        if (controller_) controller_.reset();
        brv::test::processEvents();
    }

    // Starts a fresh server with an empty request log. The members given change its SOAP fixture,
    // and port 0 leaves the harness's own choice of port. With trusted false the server is the
    // same, but makeController leaves out its CA, so the certificate fails the check.
    void startServer(const QJsonObject& soapMembers = {}, int port = 0, bool trusted = true) {
        devserver::HarnessOptions options;
        options.services = {devserver::makeRecorderSoapService, devserver::makeSitePagesService};
        if (!soapMembers.isEmpty()) options.fixturePath = signintest::fixtureWith(dir_, soapMembers);
        if (port) options.adjust = [port](devserver::DevServerOptions& o) { o.port = port; };
        // The old server has to be gone before the new one is built, or a test that asks for the
        // same port again would find it taken.
        server_.reset();
        server_ = std::make_unique<devserver::DevServerHarness>(options);
        ASSERT_TRUE(server_->ok()) << server_->error();
        // What remains is the host with its port, the form in which the controller keeps the
        // Server setting and names the keychain item.
        site_ = server_->baseUrl().substr(std::string("https://").size());
        trusted_ = trusted;
    }

    // Copies trusted_, logSoap_ and versionNotice_ as they are now, so a test sets them before
    // this call. The clock, host, settings and helper are passed as pointers into the fixture.
    // Notices from successive controllers are added to the same two lists unless a test clears
    // them.
    std::shared_ptr<LoginController> makeController() {
        LoginController::Environment environment;
        environment.clock = &clock_;
        environment.host = &host_;
        environment.settings = &settings_;
        environment.keychain = &helper_;
        environment.cookieJar = jar_;
        if (trusted_) environment.serviceOptions.caBundlePath = server_->caPath();
        environment.serviceOptions.logSoap = logSoap_;
        environment.recorderVersion = "1.0.0";
        environment.buildVersion = "1.0.0";
        environment.machineInfo = signintest::machine;
        environment.versionNotice = versionNotice_;
        auto controller = LoginController::create(environment);
        controller->addLoggedInObserver([this](bool value) { loggedInNotices_.push_back(value); });
        controller->addLoginFailedObserver([this](LoginFailedReason reason) { failures_.push_back(reason); });
        return controller;
    }

    // Called before the controller is made in these tests, because a change of Login under a
    // living controller makes it forget the password and delete the previous user's item.
    void prepare(const std::string& server, const std::string& user) {
        settings_.setString("Server", server);
        settings_.setString("Login", user);
    }

    // Waits for the server's reply: the outcome then waits 4 s on the clock.
    void waitForReply() {
        // The reply is recognised by the timer it starts on the manual clock. An outcome that is
        // reported without a pause starts none, so such a test has to wait for the notice itself.
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return clock_.activeTimers() > 0; }));
    }
    // Runs a sign-in to its end. A failed assertion in waitForReply leaves that function alone, so
    // the clock is still advanced here and later checks may fail as a result of the first.
    void applyAfterPause() {
        waitForReply();
        clock_.advance(4.0);
        brv::test::processEvents();
    }

    // Names the calls in the order the server logged them. A request without a noted method gives
    // an empty string, and startServer begins a new list.
    std::vector<std::string> soapMethods() const {
        std::vector<std::string> methods;
        for (const auto& line : server_->requestLog("soap.recorder"))
            methods.push_back(line["notes"].toObject()["soapMethod"].toString().toStdString());
        return methods;
    }

    // The saved item of the user and site as the keychain answers it, after
    // every change started before.
    std::optional<std::string> savedItem(const std::string& user = "ada", const std::string& site = "") {
        auto answer = std::make_shared<std::optional<std::optional<std::string>>>();
        // An empty site stands for the current server, whose port is not known when the default
        // argument is written.
        helper_.passwordForUser(user, site.empty() ? site_ : site,
                                [answer](std::optional<std::string> value) { *answer = std::move(value); });
        EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return answer->has_value(); }));
        return answer->value_or(std::nullopt);
    }
    bool saveItem(const std::string& text, const std::string& user, const std::string& site) {
        auto answer = std::make_shared<std::optional<std::optional<brv::Error>>>();
        helper_.savePassword(text, user, site,
                             [answer](std::optional<brv::Error> error) { *answer = std::move(error); });
        // True needs both an answer in time and no error in it.
        return brv::test::runEventLoopUntil([&] { return answer->has_value(); }) && !answer->value();
    }
    // What the controller answers about a saved item.
    bool controllerSeesSavedItem() {
        // Empty until the callback runs, so a plain "no" can be told from no answer yet.
        auto answer = std::make_shared<std::optional<bool>>();
        controller_->hasSavedCredentials([answer](bool saved) { *answer = saved; });
        EXPECT_FALSE(answer->has_value()) << "answered inside the call";
        EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return answer->has_value(); }));
        return answer->value_or(false);
    }

    // The order of these members matters: helper_ is built on keychain_, settings_ on the folder
    // of dir_, and jar_ on clock_. Destruction runs the other way round, so the keyring outlasts
    // what talks to it.
    brv::test::PrivateKeyring keyring_;
    brv::keychain::SecretServiceKeychain keychain_;
    BRVKeychainHelper helper_{"Brivaro", &keychain_};
    brv::test::TempDir dir_{"brv-login"};
    brv::UserDefaults settings_{(dir_.path() / "Brivaro.ini").string()};
    brv::ManualClock clock_;
    std::shared_ptr<brv::http::CookieJar> jar_ = std::make_shared<brv::http::CookieJar>(clock_);
    signintest::FakeHost host_;
    std::unique_ptr<devserver::DevServerHarness> server_;
    std::string site_;
    bool trusted_ = true;
    bool logSoap_ = false;
    // Not owned. A test that points it at a local object must drop the controller before that
    // object goes out of scope.
    ClientVersionManager* versionNotice_ = nullptr;
    std::shared_ptr<LoginController> controller_;
    std::vector<bool> loggedInNotices_;
    std::vector<LoginFailedReason> failures_;
};

}  // namespace

TEST_F(LoginControllerTest, RememberMeKeepsTheCookiesForTheNextStartAndSignOutForgetsThem) {
    startServer();
    brv::test::LogCapture log;
    prepare(site_, "ada");
    // Without this setting the sign-in would leave no item for the second start to use.
    settings_.setBool("SaveLogin", true);
    logSoap_ = true;  // the password's cipher text is masked too
    controller_ = makeController();
    controller_->setPassword(std::string(kPassword));
    controller_->logIn();
    EXPECT_EQ(controller_->loginStatus(), "Signing in\u2026");
    // Nothing is applied before the pause has passed.
    waitForReply();
    // 3.9 s leaves the outcome pending and the next 0.1 s completes the 4 s, so both sides of the
    // limit are checked.
    clock_.advance(3.9);
    brv::test::processEvents();
    EXPECT_FALSE(controller_->loggedIn());
    clock_.advance(0.1);
    brv::test::processEvents();
    ASSERT_TRUE(controller_->loggedIn());
    EXPECT_EQ(loggedInNotices_, std::vector<bool>{true});
    EXPECT_EQ(controller_->loginStatus(), "Signed In");
    EXPECT_EQ(controller_->manageUrl(), "https://" + site_ + "/Brivaro/Pages/Sessions/List.aspx");
    EXPECT_TRUE(controller_->hasLoggedIn());
    EXPECT_EQ(settings_.integerForKey("HLSSegmentSeconds"), 4);

    // One item for the site holds the cookie JSON.
    const auto item = savedItem();
    ASSERT_TRUE(item);
    // The item is a JSON array with an object per cookie. The sign-in cookie is expected to be the
    // single entry.
    const QJsonArray cookies = QJsonDocument::fromJson(QByteArray::fromStdString(*item)).array();
    ASSERT_EQ(cookies.size(), 1);
    EXPECT_EQ(cookies[0].toObject()["Name"].toString(), ".ASPXAUTH");
    EXPECT_EQ(signintest::itemsOfService("Brivaro-" + site_), 1u);

    // The next start, with an empty cookie storage, signs in by cookie.
    controller_.reset();
    // With the jar emptied and no password given to the new controller, the cookies for the second
    // sign-in have to come from the keychain item.
    jar_->deleteAllCookies();
    controller_ = makeController();
    EXPECT_TRUE(controllerSeesSavedItem());
    controller_->logIn();
    applyAfterPause();
    EXPECT_TRUE(controller_->loggedIn());
    // The server was not restarted, so its log holds the calls of both controllers.
    EXPECT_EQ(soapMethods(), (std::vector<std::string>{"LoginWithPassword", "LoginWithCookie"}));

    controller_->logOut();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return soapMethods().size() == 3; }));
    // Three notices: true from the first controller, true from the second, and false from this
    // sign-out.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !controller_->loggedIn() && loggedInNotices_.size() == 3; }));
    EXPECT_EQ(soapMethods().back(), "Logout");
    // The notice alone does not prove the deletion. This read is answered after the changes
    // started before it, so it sees the item gone.
    EXPECT_EQ(savedItem(), std::nullopt);
    EXPECT_TRUE(jar_->allCookies().empty());
    EXPECT_EQ(controller_->loginStatus(), "Not Signed In");

    // The password reached no log, setting or keychain item.
    EXPECT_EQ(log.all().find(kPassword), std::string::npos);
    // The settings file is searched as it lies on disk, and the next line searches the stored
    // items, so a copy under an unexpected name would be found too.
    EXPECT_FALSE(signintest::fileContains(settings_.filePath(), kPassword));
    EXPECT_FALSE(signintest::anyItemContains(keychain_, kPassword));
}

// An observer may let go of another during the same notice (a replaced
// upload client stops listening): the one let go hears nothing more.
TEST_F(LoginControllerTest, AnObserverRemovedDuringANoticeIsNotCalled) {
    startServer();
    prepare(site_, "ada");
    controller_ = makeController();
    int later = 0;
    // Held by reference in the first observer, because the second one's token does not exist until
    // after the first has been added.
    int laterToken = 0;
    int heard = 0;
    controller_->addLoggedInObserver([&](bool) {
        ++heard;
        controller_->removeLoggedInObserver(laterToken);
    });
    laterToken = controller_->addLoggedInObserver([&](bool) { ++later; });
    controller_->setPassword(std::string(kPassword));
    controller_->logIn();
    applyAfterPause();
    ASSERT_TRUE(controller_->loggedIn());
    EXPECT_EQ(heard, 1);
    // The second observer was registered when the notice began, so zero shows that the list is
    // checked again during the notice and not just before it.
    EXPECT_EQ(later, 0);
}

TEST_F(LoginControllerTest, EachOutcomeKeepsOrDeletesTheSavedItemAndSaysWhy) {
    // An empty fault leaves the server working. The flag paused marks outcomes that come from a
    // reply: they wait out the 4 s and bring up the sheet. A failed connection does neither.
    const struct {
        const char* name;
        QJsonObject soap;
        std::string fault;
        LoginFailedReason reason;
        const char* message;
        bool itemKept;
        bool paused;
    } cases[] = {
        {"refused", {}, "", LoginFailedReason::CredentialsRefused, "Invalid username or password", false, true},
        {"agreement",
         {{"eulaAcceptanceRequired", true}},
         "",
         LoginFailedReason::AgreementRequired,
         "You must accept the EULA",
         false,
         true},
        {"unsupported",
         {{"recorderIsSupported", false}},
         "",
         LoginFailedReason::RecorderUnsupported,
         "Brivaro is out of date. Please download the newest version.",
         true,
         true},
        {"unreachable",
         {},
         "route=soap.recorder,status=503,body=down",
         LoginFailedReason::ConnectionFailed,
         "Unable to reach the specified server. Please check your server name and connection settings.",
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case keeps the request count at one and may change the port, so
        // site_ is read again for the settings and the saved item below.
        startServer(c.soap);
        if (!c.fault.empty()) {
            std::string why;
            server_->server().faults().add(*devserver::parseFaultRule(c.fault, &why));
        }
        prepare(site_, "ada");
        // A stale saved sign-in: the attempt takes the cookie path.
        ASSERT_TRUE(
            saveItem(R"([{"Name":".ASPXAUTH","Value":"stale","Domain":"127.0.0.1","Path":"/"}])", "ada", site_));
        // Emptied because the lists belong to the fixture and still hold the notices of the case
        // before.
        failures_.clear();
        loggedInNotices_.clear();
        controller_ = makeController();
        controller_->logIn();
        if (c.paused) {
            waitForReply();
            brv::test::processEvents();
            // The reply is in but the pause is not over, so no failure may have been reported yet.
            EXPECT_TRUE(failures_.empty());
            clock_.advance(4.0);
        }
        // The unreachable case gets here without the clock being moved, which shows that its
        // failure does not wait for the pause.
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !failures_.empty(); }));
        EXPECT_EQ(failures_, std::vector<LoginFailedReason>{c.reason});
        EXPECT_EQ(loggedInNotices_, std::vector<bool>{false});
        EXPECT_EQ(controller_->loginMessage(), std::string(c.message));
        EXPECT_EQ(savedItem().has_value(), c.itemKept);
        // One call, by cookie (the refused one has no method noted).
        EXPECT_EQ(server_->requestLog("soap.recorder").size(), 1u);
        EXPECT_EQ(host_.sheetsShown, c.paused ? 1 : 0);
        // The host is shared by the cases as well. With the count and the showing flag put back,
        // the next case again expects 1 or 0.
        host_.sheetsShown = 0;
        host_.showing = false;
        // Two of the four outcomes keep the item, so it is removed here whatever the case.
        helper_.deletePasswordForUser("ada", site_);
        controller_.reset();
    }
}

// The site's own text is left alone and signs in. The other three texts are cut down to the same
// site, which counts as a change of site and drops the password typed before it.
TEST_F(LoginControllerTest, TheSiteIsNormalisedAndAChangedSiteForgetsThePassword) {
    startServer();
    const struct {
        std::string typed;
        bool signsIn;
    } cases[] = {
        {site_, true},
        {"http://" + site_ + "/Brivaro/Pages", false},
        {"HTTPS://" + site_, false},
        {site_ + "/path", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        prepare(c.typed, "ada");
        controller_ = makeController();
        controller_->setPassword(std::string(kPassword));
        // The server serves the four cases together, so the calls of one case are counted as a
        // difference.
        const std::size_t calls = soapMethods().size();
        controller_->logIn();
        // An attempt that ends without a call still goes through the pause: waitForReply would
        // fail if no timer had been started.
        applyAfterPause();
        EXPECT_EQ(settings_.stringForKey("Server"), site_);
        EXPECT_EQ(controller_->loggedIn(), c.signsIn);
        // A password typed for another site text is not sent: no call at all.
        EXPECT_EQ(soapMethods().size(), calls + (c.signsIn ? 1 : 0));
        if (!c.signsIn) {
            EXPECT_EQ(controller_->loginStatus(), "Not Signed In");
        }
        // The password survives a successful sign-in and is gone when the site text had to be
        // changed.
        EXPECT_EQ(controller_->password(), c.signsIn ? std::optional<std::string>(kPassword) : std::nullopt);
        controller_.reset();
    }
}

TEST_F(LoginControllerTest, ALaunchLinkSignsInOnceAndNamesTheUser) {
    startServer();
    brv::test::LogCapture log;
    // The link is fetched from the site's own page, so it carries a signature this server accepts.
    const std::string link =
        signintest::launchLinkFromSite(*server_, "a=record&f=7e52c243-b593-414e-800a-aa086a42194b");
    ASSERT_FALSE(link.empty());
    // Turned on so that there is an item in which a kept signature could be found.
    settings_.setBool("SaveLogin", true);
    logSoap_ = true;  // SOAP traffic is logged, still without the signature
    controller_ = makeController();
    controller_->logInWithLaunchLink(link, site_);
    applyAfterPause();
    EXPECT_TRUE(controller_->loggedIn());
    EXPECT_EQ(settings_.stringForKey("Login"), "ada");
    EXPECT_EQ(settings_.stringForKey("Server"), site_);
    // Read after the write the sign-in started, so the search below finds it stored.
    EXPECT_TRUE(savedItem().has_value());
    EXPECT_EQ(signintest::itemsOfService("Brivaro-" + site_), 1u);
    // The link signed in once; neither its signature nor the link itself was kept.
    const std::string signature = link.substr(link.find("signature=") + 10);
    ASSERT_EQ(signature.size(), 64u);
    EXPECT_FALSE(signintest::anyItemContains(keychain_, signature));
    EXPECT_FALSE(signintest::fileContains(settings_.filePath(), signature));

    // A link of another consumer names "<consumer>\<user>", even when refused
    // (signed out first, as the link handler does: the saved cookies would win).
    controller_->logOut();
    // This link has no signature and is refused, yet the user it names is put into the settings.
    controller_->logInWithLaunchLink("brivaro://" + site_ + "/recorderlaunch?userkey=ada&oauth_consumer_key=campus",
                                     site_);
    applyAfterPause();
    EXPECT_FALSE(controller_->loggedIn());
    EXPECT_EQ(settings_.stringForKey("Login"), "campus\\ada");

    EXPECT_EQ(log.all().find(signature), std::string::npos);
    EXPECT_FALSE(signintest::fileContains(settings_.filePath(), signature));
    // The link is not left behind as a setting either, which would let a later start use it again.
    EXPECT_EQ(settings_.objectForKey("OAuthURL").isValid(), false);
}

TEST_F(LoginControllerTest, ConnectAnywayTrustsTheCertificateShownForOneRetryOnly) {
    // Without the CA the server's certificate cannot be verified, so the controller has to ask.
    startServer({}, 0, false);
    prepare(site_, "ada");
    controller_ = makeController();
    controller_->setPassword(std::string(kPassword));
    controller_->logIn();
    // The host's list of alerts is not cleared in this test, so the sizes waited for run from 1 to
    // 5: first question, fingerprint, second question, third question, and the question about the
    // other server.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return host_.alerts.size() == 1; }));
    EXPECT_EQ(host_.alerts[0].title, "This site isn't secure");
    EXPECT_NE(host_.alerts[0].informativeText.find("Because " + site_ + " is using a self-signed"), std::string::npos);
    EXPECT_EQ(host_.alerts[0].buttons, (std::vector<std::string>{"Don't connect", "Connect anyway", "Details"}));
    EXPECT_TRUE(failures_.empty());  // reported once the question is answered
    host_.answer(2);                 // Details: the fingerprint, no retry
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return host_.alerts.size() == 2 && !failures_.empty(); }));
    EXPECT_NE(host_.alerts[1].informativeText.find("SHA-256 "), std::string::npos);
    EXPECT_EQ(failures_, std::vector<LoginFailedReason>{LoginFailedReason::ConnectionFailed});
    // Closes the fingerprint alert before the next attempt brings up its own question.
    host_.answer(0);

    // Again, and this time connect anyway: the retry signs in.
    controller_->setPassword(std::string(kPassword));
    controller_->logIn();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return host_.alerts.size() == 3; }));
    // Index 1 is "Connect anyway" in the button order checked above.
    host_.answer(1);
    applyAfterPause();
    EXPECT_TRUE(controller_->loggedIn());
    // The consent must not turn into the general switch that ignores certificate errors.
    EXPECT_FALSE(controller_->ignoreCertificateErrors());

    // The certificate shown is trusted for that one retry: a server with
    // another key on the same port is refused when the retry reaches it.
    const int port = server_->server().port();
    controller_->setPassword(std::string(kPassword));
    controller_->logIn();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return host_.alerts.size() == 4; }));
    // Swapped while the question is still open, so the user's consent is for the old certificate
    // and the retry meets the new one.
    startServer({}, port, false);
    host_.answer(1);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return host_.alerts.size() == 5; }));
    EXPECT_FALSE(controller_->loggedIn());
    // This is the log of the new server. It is empty because the connection was refused before a
    // request, and with it the password, was sent.
    EXPECT_TRUE(soapMethods().empty());
    host_.answer(0);
}

// Sign-in and sign-out are queued, so a sign-out asked for during a sign-in does not overtake it.
// The second half looks at when cancelling quits and at what opening the sheet forgets.
TEST_F(LoginControllerTest, AttemptsRunInOrderAndTheSheetFollowsTheLegacyMethod) {
    startServer();
    prepare(site_, "ada");
    controller_ = makeController();
    controller_->setPassword(std::string(kPassword));
    controller_->logIn();
    controller_->logIn();  // one is queued already: nothing more
    controller_->logOut();
    // The sign-out waits for the sign-in, pause included.
    waitForReply();
    brv::test::processEvents();
    // The reply has come but its outcome has not been applied, so no Logout may have been sent
    // yet.
    EXPECT_EQ(soapMethods(), std::vector<std::string>{"LoginWithPassword"});
    clock_.advance(4.0);
    // Two notices show that both attempts are finished: true from the sign-in, then false from the
    // sign-out.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return loggedInNotices_.size() == 2; }));
    EXPECT_EQ(soapMethods(), (std::vector<std::string>{"LoginWithPassword", "Logout"}));
    EXPECT_EQ(loggedInNotices_, (std::vector<bool>{true, false}));

    // Without an earlier sign-in, cancelling quits only with the legacy method.
    settings_.removeObjectForKey("LastLogIn");
    controller_->cancelLogin();
    EXPECT_EQ(host_.quits, 0);
    settings_.setBool("BRVUseLegacyLoginMethod", true);
    controller_->cancelLogin();
    EXPECT_EQ(host_.quits, 1);

    // Opening the sheet without Remember Me forgets the user and the password.
    controller_->setPassword(std::string(kPassword));
    controller_->showLoginWindow();
    EXPECT_EQ(settings_.stringForKey("Login"), std::nullopt);
    EXPECT_EQ(controller_->password(), std::nullopt);
    EXPECT_EQ(controller_->loginMessage(),
              "Welcome to Brivaro. You must sign in before using the application for the first time.");
}

// The items belong to a user and a site together, so changing the user deletes the one for the
// current site and leaves the same user's item for other.example.
TEST_F(LoginControllerTest, AnotherUserDeletesThePreviousUsersItemAndTheUpdateOpensOnlyOverHttps) {
    startServer({{"recorderIsSupported", false}});
    prepare(site_, "ada");
    ASSERT_TRUE(saveItem("[]", "ada", site_));
    ASSERT_TRUE(saveItem("[]", "ada", "other.example"));
    controller_ = makeController();
    // Typed before the user changes, so that the check below can show the change dropped it.
    controller_->setPassword(std::string("typed"));
    settings_.setString("Login", "ben");
    // The controller acts on the changed setting from the event loop. Without this turn the old
    // item and the password could still be there.
    brv::test::processEvents();
    EXPECT_EQ(savedItem("ada"), std::nullopt);
    EXPECT_EQ(savedItem("ada", "other.example"), "[]");
    EXPECT_EQ(controller_->password(), std::nullopt);
    helper_.deletePasswordForUser("ada", "other.example");

    controller_->setPassword(std::string(kPassword));
    settings_.setString("Login", "ada");
    brv::test::processEvents();
    // Set again once the change to ada has been processed, because a change of user forgets a
    // password typed before it.
    controller_->setPassword(std::string(kPassword));
    controller_->logIn();
    applyAfterPause();
    // devserver offers its download page over https.
    ASSERT_EQ(controller_->requiredVersion(), server_->baseUrl() + "/Brivaro/Pages/Recorder/Download.aspx");
    controller_->downloadUpdate();
    EXPECT_EQ(host_.opened, std::vector<std::string>{*controller_->requiredVersion()});
}

TEST_F(LoginControllerTest, ASignInThatAllowsItTellsOfANewerRecorderAndOneThatDoesNotForgetsIt) {
    startServer({{"allowAdvertisementOfNewClientVersions", true}, {"currentRecorderVersion", "2.0.0"}});
    std::vector<std::string> notices;
    // The running version is 1.0.0 and the server offers 2.0.0, so one notice is due. A notice
    // without an address would be recorded as an empty string and fail the comparison below.
    ClientVersionManager versions(settings_, clock_, "1.0.0",
                                  [&](const std::optional<std::string>& url) { notices.push_back(url.value_or("")); });
    // Has to be set before makeController, which copies the pointer into the controller's
    // environment.
    versionNotice_ = &versions;
    prepare(site_, "ada");
    controller_ = makeController();
    controller_->setPassword(std::string(kPassword));
    controller_->logIn();
    applyAfterPause();
    ASSERT_TRUE(controller_->loggedIn());
    EXPECT_EQ(notices, std::vector<std::string>{server_->baseUrl() + "/Brivaro/Pages/Recorder/Download.aspx"});
    EXPECT_EQ(versions.availableVersion(), "2.0.0");

    controller_.reset();
    // Started without the two members, so this server's reply does not allow telling of newer
    // versions.
    startServer();
    prepare(site_, "ada");
    controller_ = makeController();
    controller_->setPassword(std::string(kPassword));
    controller_->logIn();
    applyAfterPause();
    ASSERT_TRUE(controller_->loggedIn());
    // Still the one notice from the first sign-in: the known version is dropped without telling
    // the user again.
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_EQ(versions.availableVersion(), std::nullopt);
    // versions is a local of this test and is destroyed before TearDown runs, so the controller
    // that points to it must go first.
    controller_.reset();
}

// Cancelling after the reply changes the status text at once but does not stop the attempt, so
// signingIn stays true until the pause has passed and the outcome is applied.
TEST_F(LoginControllerTest, ACancelledSignInIsStillAppliedWhenItEnds) {
    startServer({{"hlsSegmentSeconds", 0}});
    prepare(site_, "ada");
    // A value from before, so that the last check shows the setting being removed and not merely
    // left unset.
    settings_.setInteger("HLSSegmentSeconds", 12);
    controller_ = makeController();
    controller_->setPassword(std::string(kPassword));
    controller_->logIn();
    waitForReply();
    controller_->cancelLogin();
    EXPECT_EQ(controller_->loginStatus(), "Not Signed In");
    EXPECT_TRUE(controller_->signingIn());
    clock_.advance(4.0);
    brv::test::processEvents();
    EXPECT_TRUE(controller_->loggedIn());
    EXPECT_FALSE(controller_->signingIn());
    // Without a positive segment duration the engine's own default stays.
    EXPECT_FALSE(settings_.objectForKey("HLSSegmentSeconds").isValid());
}

namespace {

// Ids that the links name and the delegate must report back: the first is passed as a folder (f),
// the second as a session (d or s).
constexpr const char* kPhysics = "7e52c243-b593-414e-800a-aa086a42194b";
constexpr const char* kWeek1 = "ab77ad9b-aedb-4a38-ae39-afc7711dd360";

// Records what the handler reports, by kind. A folder or session without an id is stored as an
// empty string, so it still counts as a report.
struct FakeDelegate : BRVLaunchLinkHandlerDelegate {
    std::vector<std::string> folders;
    std::vector<std::string> sessions;
    int plain = 0;
    void launchLinkHandler(BRVLaunchLinkHandler&, const SimpleSessionGroup& folder) override {
        folders.push_back(folder.publicID.value_or(""));
    }
    void launchLinkHandler(BRVLaunchLinkHandler&, const SimpleSession& session) override {
        sessions.push_back(session.publicID.value_or(""));
    }
    void launchLinkHandlerDidLaunch(BRVLaunchLinkHandler&) override { ++plain; }
    // Tests wait for this sum and not for one list, so a report of the wrong kind ends the wait at
    // once and then fails the comparison.
    std::size_t told() const { return folders.size() + sessions.size() + static_cast<std::size_t>(plain); }
};

// Adds the link handler on top of the controller. Both use the same cookie jar, clock and
// settings, so the handler's client can make its calls with the cookies of the controller's
// sign-in.
class LaunchLinkHandlerTest : public LoginControllerTest {
protected:
    // A site listed under Servers is signed in to without a question. With siteKnown false the
    // handler has to ask the user first.
    void startHandler(bool siteKnown) {
        startServer();
        if (siteKnown) settings_.setObject("Servers", QStringList{QString::fromStdString(site_)});
        controller_ = makeController();
        BRVAsyncSoapOptions options;
        options.cookieJar = jar_;
        options.clock = &clock_;
        options.caBundlePath = server_->caPath();
        options.logSoap = false;
        // The site is looked up through a function because the Server setting is still unset here.
        // It is filled in when the link signs in.
        auto client = std::make_unique<BRVRecorderClient>(
            options, [this] { return settings_.stringForKey("Server").value_or(""); });
        handler_ = std::make_unique<BRVLaunchLinkHandler>(std::move(client), controller_, host_, settings_);
        handler_->setDelegate(&delegate_);
    }

    // The support function gives the link with a readable query, while the handler takes the query
    // in base64. What stands up to and including the question mark is kept and the rest is encoded
    // again.
    BRVLaunchLink linkFromSite(const std::string& query) {
        const std::string decoded = signintest::launchLinkFromSite(*server_, query);
        EXPECT_FALSE(decoded.empty());
        const std::size_t mark = decoded.find('?');
        return BRVLaunchLink(
            brv::Url::parse(decoded.substr(0, mark + 1) + groundwork::base64EncodedString(decoded.substr(mark + 1)))
                .value());
    }

    void TearDown() override {
        // The handler refers to the controller, the host, the settings and the delegate, so it
        // goes first and the base class then drops the controller.
        handler_.reset();
        LoginControllerTest::TearDown();
    }

    FakeDelegate delegate_;
    std::unique_ptr<BRVLaunchLinkHandler> handler_;
};

}  // namespace

TEST_F(LaunchLinkHandlerTest, ARecordLinkWithAFolderSignsInAndReportsTheWritableFolder) {
    startHandler(true);
    handler_->handleLaunchLink(linkFromSite(std::string("a=record&f=") + kPhysics));
    applyAfterPause();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return delegate_.told() == 1; }));
    EXPECT_EQ(delegate_.folders, std::vector<std::string>{kPhysics});
    // The sign-in has to come first, since the folder is looked up as the signed-in user.
    EXPECT_EQ(soapMethods(), (std::vector<std::string>{"LoginWithOAuth", "GetWriteableSessionGroup"}));
    EXPECT_FALSE(handler_->linkBeingHandled());
    EXPECT_TRUE(host_.alerts.empty());
}

TEST_F(LaunchLinkHandlerTest, ALinkForAnotherSiteWaitsForTheUsersYes) {
    startHandler(false);
    const BRVLaunchLink link = linkFromSite(std::string("a=play&d=") + kWeek1);
    handler_->handleLaunchLink(link);
    // The question is there as soon as the call returns, without a turn of the event loop.
    ASSERT_EQ(host_.alerts.size(), 1u);
    EXPECT_NE(host_.alerts[0].title.find(site_), std::string::npos);
    EXPECT_EQ(host_.alerts[0].buttons.front(), "No");
    host_.answer(0);
    brv::test::processEvents();
    // 10 s is well past the 4 s pause, so a sign-in started in spite of the No would have shown
    // itself by now.
    clock_.advance(10.0);
    brv::test::processEvents();
    EXPECT_TRUE(soapMethods().empty());
    EXPECT_FALSE(controller_->signingIn());

    // The No dropped the link without barring it: the same link can be opened again, and button 1
    // lets it go on.
    handler_->handleLaunchLink(link);
    host_.answer(1);
    applyAfterPause();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return delegate_.told() == 1; }));
    EXPECT_EQ(delegate_.sessions, std::vector<std::string>{kWeek1});
}

TEST_F(LaunchLinkHandlerTest, ASecondLinkReplacesTheFirstAndAFailedSignInDropsItsLink) {
    startHandler(true);
    handler_->handleLaunchLink(linkFromSite(std::string("a=record&f=") + kPhysics));
    // The clock has not moved since the first link, so its sign-in cannot have been applied yet
    // and its folder must not be reported afterwards.
    handler_->handleLaunchLink(linkFromSite(std::string("a=record&s=") + kWeek1));
    applyAfterPause();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return delegate_.told() == 1; }));
    EXPECT_EQ(delegate_.sessions, std::vector<std::string>{kWeek1});
    EXPECT_TRUE(delegate_.folders.empty());

    // A link the site did not sign is refused; a later sign-in by password
    // looks nothing up for it.
    const std::string forged = "brivaro://" + site_ + "/recorderlaunch?" +
                               groundwork::base64EncodedString(std::string("a=browse&f=") + kPhysics +
                                                               "&userkey=ada&oauth_consumer_key=brivarointernal");
    handler_->handleLaunchLink(BRVLaunchLink(brv::Url::parse(forged).value()));
    applyAfterPause();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !failures_.empty(); }));
    EXPECT_FALSE(handler_->linkBeingHandled());
    // The user is set and processed before the password is typed, for a change of user would
    // forget it.
    settings_.setString("Login", "ada");
    brv::test::processEvents();
    controller_->setPassword(std::string(kPassword));
    controller_->logIn();
    applyAfterPause();
    EXPECT_TRUE(controller_->loggedIn());
    brv::test::processEvents();
    // Still the single report from the second link. The sign-in by password succeeded without
    // reviving the refused link.
    EXPECT_EQ(delegate_.told(), 1u);
    const auto methods = soapMethods();
    // Counted over the whole test, so this also shows that the replaced first link did not look up
    // its folder.
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "GetWriteableSessionGroup"), 0);
}
