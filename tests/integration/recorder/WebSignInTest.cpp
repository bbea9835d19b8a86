// The whole road of a web sign-in outside the recorder: the view's Sign In (or
// the site's own Record button) goes through xdg-open to the stand-in browser,
// registered for https in this test's private XDG folders; the browser signs
// in on devserver's form and ends at a brivaro: link, which the launch-link
// handler signs in with. xdg-open needs a display: a private Xvfb gives one.
#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStringList>

#include <cstdlib>
#include <fstream>

#include "Groundwork/BRVCrypto.h"
#include "devserver/Services.h"
#include "devserver/core/DevServerHarness.h"
#include "http/CookieJar.h"
#include "keychain/MemoryKeychain.h"
#include "recorder/Services/BRVKeychainHelper.h"
#include "recorder/Services/BRVLaunchLink.h"
#include "recorder/Services/BRVLaunchLinkHandler.h"
#include "recorder/Services/BRVRecorderClient.h"
#include "recorder/Services/LoginController.h"
#include "recorder/Services/SystemUrlOpener.h"
#include "recorder/Services/WebLoginViewController.h"
#include "recorder/Windows/WebLoginWidget.h"
#include "settings/UserDefaults.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/recorder/Services/SignInTestSupport.h"
#include "tests/support/EventLoop.h"
#include "tests/support/PrivateXvfb.h"
#include "tests/support/TestFiles.h"

using namespace brivaro;

namespace {

constexpr const char* kPassword = "correct horse battery";
// Nothing in this test creates the folder, so devserver has to know this id already. It goes out
// as f= in the page address and must come back in the link and from the delegate.
constexpr const char* kPhysics = "7e52c243-b593-414e-800a-aa086a42194b";

// Keeps what the handler reports, so a test can wait for it: a launch with a folder adds that
// folder's id, or an empty entry if it has none, and a launch without one adds to the count.
struct FakeDelegate : BRVLaunchLinkHandlerDelegate {
    std::vector<std::string> folders;
    int plain = 0;
    void launchLinkHandler(BRVLaunchLinkHandler&, const SimpleSessionGroup& folder) override {
        folders.push_back(folder.publicID.value_or(""));
    }
    void launchLinkHandler(BRVLaunchLinkHandler&, const SimpleSession&) override {}
    void launchLinkHandlerDidLaunch(BRVLaunchLinkHandler&) override { ++plain; }
};

class WebSignInTest : public ::testing::Test {
protected:
    // The desktop's choice of browser comes from these folders alone; set
    // before any thread of the test starts, since xdg-open inherits them.
    static void SetUpTestSuite() {
        // One folder serves the whole suite, so files one test leaves here are still there for the
        // next. registerBrowser() clears the one that matters.
        xdg_ = new brv::test::TempDir("brv-xdg");
        setenv("XDG_DATA_HOME", (xdg_->path() / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (xdg_->path() / "config").c_str(), 1);
        for (const char* name : {"BROWSER", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                 "GNOME_DESKTOP_SESSION_ID", "WAYLAND_DISPLAY"})
            unsetenv(name);
        xvfb_ = new brv::test::PrivateXvfb;
        // An empty text means the server started. Otherwise it is the reason, kept so that SetUp()
        // can skip each test with it, and DISPLAY is left alone.
        whyNot_ = new std::string(xvfb_->start(800, 600));
        if (whyNot_->empty()) setenv("DISPLAY", xvfb_->displayName().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete xvfb_;
        delete xdg_;
        delete whyNot_;
    }

    void SetUp() override {
        // A skip leaves SetUp() here with the server, handler and view still null. TearDown() runs
        // all the same, and resetting null pointers does nothing.
        if (!whyNot_->empty()) GTEST_SKIP() << *whyNot_;
        if (QProcess::execute(
                "sh", {"-c", "command -v xdg-open >/dev/null && command -v update-desktop-database >/dev/null"}) != 0)
            GTEST_SKIP() << "xdg-utils or desktop-file-utils is not installed (scripts/setup.sh installs them)";
        devserver::HarnessOptions options;
        options.services = {devserver::makeRecorderSoapService, devserver::makeSitePagesService};
        server_ = std::make_unique<devserver::DevServerHarness>(options);
        ASSERT_TRUE(server_->ok()) << server_->error();
        site_ = server_->baseUrl().substr(std::string("https://").size());
        registerBrowser();
        settings_.setString("Server", site_);
        WebLoginViewController::registerDefaults(settings_);

        LoginController::Environment login;
        // The login, the SOAP client, the cookie jar and the view share this manual clock, so
        // their timers fire only when a test advances it.
        login.clock = &clock_;
        login.host = &host_;
        login.settings = &settings_;
        login.keychain = &helper_;
        // The SOAP client below gets the same jar, so a cookie set by a sign-in reply is there for
        // the handler's own requests.
        login.cookieJar = jar_;
        login.serviceOptions.caBundlePath = server_->caPath();
        login.recorderVersion = "1.0.0";
        login.buildVersion = "1.0.0";
        login.machineInfo = signintest::machine;
        coordinator_ = LoginController::create(login);
        BRVAsyncSoapOptions soap;
        soap.cookieJar = jar_;
        soap.clock = &clock_;
        soap.caBundlePath = server_->caPath();
        // The server is looked up through the lambda when the client asks, not copied now. The
        // lambda holds the fixture's address, so the client must not outlive the fixture;
        // TearDown() drops the handler that owns it.
        auto client =
            std::make_unique<BRVRecorderClient>(soap, [this] { return settings_.stringForKey("Server").value_or(""); });
        handler_ = std::make_unique<BRVLaunchLinkHandler>(std::move(client), coordinator_, host_, settings_);
        handler_->setDelegate(&delegate_);
    }

    void TearDown() override {
        // Users go before what they use: the widget refers to the view, and the view and handler
        // hold the coordinator. The last round of events runs while the clock, settings and host
        // still exist.
        widget_.reset();
        view_.reset();
        handler_.reset();
        coordinator_.reset();
        brv::test::processEvents();
    }

    // The stand-in browser as the desktop's https handler, the way a user's
    // browser registers itself.
    void registerBrowser() {
        const auto applications = xdg_->path() / "data" / "applications";
        std::filesystem::create_directories(applications);
        std::filesystem::create_directories(xdg_->path() / "config");
        // A link left by an earlier test would end the wait in linkFromBrowser() at once, with the
        // wrong link.
        std::filesystem::remove(linkFile());
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before any browser can be started. The same holds for the two files below.
        std::ofstream(xdg_->path() / "password") << kPassword << "\n";
        // xdg-open puts the address in place of %u. The paths are written as strings because
        // streaming a filesystem path would add quotes. The --out file is the one
        // linkFromBrowser() waits for.
        std::ofstream(applications / "standin-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Stand-in browser\n"
            << "Exec=" << STANDIN_BROWSER_PATH << " --ca " << server_->caPath() << " --user ada --password-file "
            << (xdg_->path() / "password").string() << " --out " << linkFile() << " %u\n"
            << "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
        std::ofstream(xdg_->path() / "config" / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=standin-browser.desktop\n"
            << "x-scheme-handler/http=standin-browser.desktop\n";
        // Rebuilds the folder's cache of MIME types, through which desktop tools find the entry
        // for a scheme.
        ASSERT_EQ(QProcess::execute("update-desktop-database", {QString::fromStdString(applications.string())}), 0);
    }

    std::string linkFile() const { return (xdg_->path() / "link").string(); }

    // The link the browser ended at, as the desktop hands it to the recorder.
    std::optional<BRVLaunchLink> linkFromBrowser() {
        // A timeout is recorded as a failure but does not stop the helper; the caller then asserts
        // on the result.
        EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return std::filesystem::exists(linkFile()); }));
        std::ifstream in(linkFile());
        std::string text;
        std::getline(in, text);
        // Removed once read, so that a second call waits for a new link.
        std::filesystem::remove(linkFile());
        const auto url = brv::Url::parse(text);
        // Any other scheme means the browser stopped on a web page and never reached the
        // recorder's link.
        if (!url || url->scheme() != "brivaro") return std::nullopt;
        return BRVLaunchLink(*url);
    }

    // Drives a link up to the timer its sign-in sets, then fires it. The outcome may still need
    // replies from the server, so callers wait for it themselves.
    void signInWith(const BRVLaunchLink& link) {
        handler_->handleLaunchLink(link);
        // The timer has to exist before the clock moves: advancing first would leave it pending,
        // since no real time passes on this clock.
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return clock_.activeTimers() > 0; }));
        clock_.advance(4.0);
        brv::test::processEvents();
    }

    void showView() {
        WebLoginViewController::Environment environment;
        environment.settings = &settings_;
        environment.loginCoordinator = coordinator_;
        environment.openUrl = SystemUrlOpener::open;
        environment.supportHost = "support.example";
        environment.clock = &clock_;
        view_ = std::make_unique<WebLoginViewController>(environment);
        widget_ = std::make_unique<WebLoginWidget>(*view_);
        // Qt reports a label as visible only when its window is shown too, so waitingForBrowser()
        // would be false without this.
        widget_->show();
        brv::test::processEvents();
    }

    bool waitingForBrowser() const {
        auto* label = widget_->findChild<QLabel*>("continueInBrowserLabel");
        return label && label->isVisible() && label->text() == "Continue in your browser";
    }

    static brv::test::TempDir* xdg_;
    static brv::test::PrivateXvfb* xvfb_;
    static std::string* whyNot_;

    brv::test::TempDir dir_{"brv-websignin"};
    brv::UserDefaults settings_{(dir_.path() / "Brivaro.ini").string()};
    // Declared before the jar, whose initializer takes it; likewise the folder comes before the
    // settings and the keychain before its helper. Members are built in this order and destroyed
    // in reverse.
    brv::ManualClock clock_;
    std::shared_ptr<brv::http::CookieJar> jar_ = std::make_shared<brv::http::CookieJar>(clock_);
    brv::keychain::MemoryKeychain keychain_;
    // Items in memory only; no Secret Service is asked for earlier items.
    BRVKeychainHelper helper_{"Brivaro", &keychain_,
                              [](std::vector<BRVKeychainHelper::ItemAttributes>*, brv::Error*) { return true; }};
    signintest::FakeHost host_;
    std::unique_ptr<devserver::DevServerHarness> server_;
    std::string site_;
    std::shared_ptr<LoginController> coordinator_;
    std::unique_ptr<BRVLaunchLinkHandler> handler_;
    FakeDelegate delegate_;
    std::unique_ptr<WebLoginViewController> view_;
    std::unique_ptr<WebLoginWidget> widget_;
};

brv::test::TempDir* WebSignInTest::xdg_ = nullptr;
brv::test::PrivateXvfb* WebSignInTest::xvfb_ = nullptr;
std::string* WebSignInTest::whyNot_ = nullptr;

}  // namespace

TEST_F(WebSignInTest, TheSitesRecordLinkThroughTheBrowserSignsInAndNamesTheWritableFolder) {
    // Starts before the browser is opened, so the search for secrets at the end covers the whole
    // sign-in.
    brv::test::LogCapture log;
    ASSERT_TRUE(SystemUrlOpener::open(server_->baseUrl() +
                                      "/Brivaro/Pages/Recorder/LaunchRecorder.aspx?a=record&f=" + kPhysics));
    const auto link = linkFromBrowser();
    ASSERT_TRUE(link);
    EXPECT_EQ(link->serverName(), site_);
    EXPECT_EQ(link->folderId(), kPhysics);
    signInWith(*link);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !delegate_.folders.empty(); }));
    EXPECT_EQ(delegate_.folders, std::vector<std::string>{kPhysics});
    EXPECT_TRUE(coordinator_->loggedIn());
    // The name given to the browser as --user. It reached the recorder by way of the link, as
    // nobody typed it here.
    EXPECT_EQ(settings_.stringForKey("Login"), "ada");

    // Neither the link's signature nor the password is kept anywhere.
    const std::string signature = link->parameters().at("signature");
    // Writes pending settings out first, otherwise the search of the file could miss a secret
    // still held in memory.
    settings_.synchronize();
    for (const std::string& secret : {signature, std::string(kPassword)}) {
        EXPECT_EQ(log.all().find(secret), std::string::npos);
        EXPECT_FALSE(signintest::fileContains(settings_.filePath(), secret));
    }
}

TEST_F(WebSignInTest, SignInFromTheViewComesBackAsALinkAndAFailedSignInShowsTheWait) {
    showView();
    widget_->findChild<QPushButton*>("signInButton")->click();
    // Checked with no event loop in between: the click itself must bring up the wait.
    EXPECT_TRUE(waitingForBrowser());
    const auto link = linkFromBrowser();
    ASSERT_TRUE(link);
    signInWith(*link);
    // The view's sign-in names no folder, so the handler reports a plain launch, and exactly one.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return delegate_.plain == 1; }));
    EXPECT_TRUE(coordinator_->loggedIn());

    // The user went back to the site choice; a link whose signature does not
    // match is refused and the view waits on the browser again.
    widget_->findChild<QPushButton*>("cancelLoginButton")->click();
    EXPECT_FALSE(waitingForBrowser());
    std::string forged = link->signedURL();
    // Changes the last character whatever it is: an ending of 3f0 becomes 3f1, and 3fc becomes
    // 3f0. Always writing 0 would leave a signature that ends in 0 valid.
    forged.back() = forged.back() == '0' ? '1' : '0';
    const std::size_t mark = forged.find('?');
    const auto url =
        brv::Url::parse(forged.substr(0, mark + 1) + groundwork::base64EncodedString(forged.substr(mark + 1)));
    ASSERT_TRUE(url);
    signInWith(BRVLaunchLink(*url));
    // The refusal arrives through the event loop, so the label is waited for, not checked once.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return waitingForBrowser(); }));
    // The first link had signed in, so this also shows that nothing of that sign-in remains.
    EXPECT_FALSE(coordinator_->loggedIn());
}
