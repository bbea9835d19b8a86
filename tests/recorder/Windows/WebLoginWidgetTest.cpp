// The web sign-in view's widgets offscreen, driven through their controls:
// both faces, editing the site list through the add-site sheet against
// devserver's sign-in page, and the untrusted-certificate alert's buttons.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

#include "base/Clock.h"
#include "devserver/Services.h"
#include "devserver/core/DevServerHarness.h"
#include "recorder/Services/UntrustedCertificateAlert.h"
#include "recorder/Services/WebLoginViewController.h"
#include "recorder/Windows/SignInAlertBox.h"
#include "recorder/Windows/SiteSheet.h"
#include "recorder/Windows/WebLoginWidget.h"
#include "settings/UserDefaults.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestFiles.h"

using namespace brivaro;

namespace {

// Finds the sign-in view's controls by object name and works them as a user would, then checks the
// widgets, the stored settings and the addresses passed to the browser hook. A fixture test writes
// its settings first and then calls start(), which builds the controller and the widget over it.
// The add-site test also needs a running devserver, whose CA path it passes to start(). The alert
// test at the end uses no fixture: it supplies its own host window and presses each button of the
// certificate question in turn.
template <class Control>
Control* control(QWidget& parent, const char* name) {
    auto* found = parent.findChild<Control*>(name);
    EXPECT_TRUE(found) << name;
    return found;
}

QStringList itemsOf(QComboBox* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i) items.append(box->itemText(i));
    return items;
}

class WebLoginWidgetTest : public ::testing::Test {
protected:
    // Called by each test instead of SetUp, because the controller should find the settings the
    // test has already written. Showing the widget matters too: isVisible() is false for any child
    // of a hidden window.
    void start(std::optional<std::string> caPath = std::nullopt) {
        WebLoginViewController::registerDefaults(settings_);
        WebLoginViewController::Environment environment;
        environment.settings = &settings_;
        // Records the address instead of starting a browser, and reports success so that the view
        // goes on to its waiting face.
        environment.openUrl = [this](const std::string& url) {
            opened_.push_back(url);
            return true;
        };
        environment.supportHost = "support.example";
        environment.caBundlePath = std::move(caPath);
        environment.clock = &clock_;
        controller_ = std::make_unique<WebLoginViewController>(environment);
        widget_ = std::make_unique<WebLoginWidget>(*controller_);
        widget_->show();
        brv::test::processEvents();
    }

    // The widget works on a reference to the controller, so it goes first. The controller's
    // openUrl hook writes to opened_, which is declared later and would otherwise be destroyed
    // before it.
    void TearDown() override {
        widget_.reset();
        controller_.reset();
        brv::test::processEvents();
    }

    // The order of declaration counts: settings_ takes its file path from dir_, and the controller
    // keeps pointers to settings_ and clock_, so those have to be built earlier and destroyed
    // later.
    brv::test::TempDir dir_{"brv-weblogin-widget"};
    brv::UserDefaults settings_{(dir_.path() / "Brivaro.ini").string()};
    brv::ManualClock clock_;  // the add-site check's idle time-out
    std::unique_ptr<WebLoginViewController> controller_;
    std::unique_ptr<WebLoginWidget> widget_;
    std::vector<std::string> opened_;
};

}  // namespace

TEST_F(WebLoginWidgetTest, SignInTurnsToTheWaitForTheBrowserAndCancelTurnsBack) {
    settings_.setString("Server", "a.example");
    start();
    const char* choice[] = {"welcomeLabel", "serverPopUpButton", "addSiteButton",
                            "signInButton", "saveLoginButton",   "continueOfflineButton"};
    const char* waiting[] = {"continueInBrowserLabel", "linkCopyPasteLabel", "learnMoreButton", "loginStatusLabel",
                             "cancelLoginButton"};
    // Checks both faces each time, so a control left over from the other face fails as surely as a
    // missing one.
    const auto faceShows = [&](bool launched) {
        for (const char* name : choice) EXPECT_EQ(control<QWidget>(*widget_, name)->isVisible(), !launched) << name;
        for (const char* name : waiting) EXPECT_EQ(control<QWidget>(*widget_, name)->isVisible(), launched) << name;
    };
    faceShows(false);
    EXPECT_EQ(control<QLabel>(*widget_, "welcomeLabel")->text(), "Welcome to Brivaro");
    EXPECT_EQ(control<QComboBox>(*widget_, "serverPopUpButton")->currentText(), "a.example");

    control<QPushButton>(*widget_, "signInButton")->click();
    // Has to be fatal, as opened_[0] is read below.
    ASSERT_EQ(opened_.size(), 1u);
    faceShows(true);
    EXPECT_EQ(control<QLabel>(*widget_, "continueInBrowserLabel")->text(), "Continue in your browser");
    // The hint carries the address the browser was given.
    EXPECT_TRUE(control<QLabel>(*widget_, "linkCopyPasteLabel")->text().contains(QString::fromStdString(opened_[0])));

    control<QPushButton>(*widget_, "cancelLoginButton")->click();
    faceShows(false);
    // A single click toggles the box, so a stored true also shows that it started unchecked.
    control<QCheckBox>(*widget_, "saveLoginButton")->click();
    EXPECT_TRUE(settings_.boolForKey("SaveLogin"));
}

TEST_F(WebLoginWidgetTest, TheSiteListGrowsThroughTheAddSiteSheet) {
    devserver::HarnessOptions options;
    options.services = {devserver::makeSitePagesService};
    devserver::DevServerHarness server(options);
    ASSERT_TRUE(server.ok()) << server.error();
    const QString site = QString::fromStdString(server.baseUrl().substr(std::string("https://").size()));
    settings_.setObject("Servers", QStringList{"a.example", "b.example"});
    start(server.caPath());
    auto* sites = control<QComboBox>(*widget_, "serverPopUpButton");
    // The add entry takes index 0, so the real sites start at 1. No "Server" is stored here, and
    // the first real site is the one chosen.
    EXPECT_EQ(itemsOf(sites), (QStringList{"+ Add Site", "a.example", "b.example"}));
    EXPECT_EQ(sites->currentText(), "a.example");

    // "+ Add Site", then Cancel: the sheet goes and the choice stays.
    sites->activated(0);
    ASSERT_TRUE(widget_->siteSheet());
    // Emitting activated(0) opened the sheet, yet the box must not be left showing "+ Add Site" as
    // if that were a site.
    EXPECT_EQ(sites->currentText(), "a.example");
    control<QPushButton>(*widget_->siteSheet(), "cancelButton")->click();
    EXPECT_FALSE(widget_->siteSheet());
    brv::test::processEvents();

    // Typing enables Add Site; a verified site joins the list and is chosen.
    control<QPushButton>(*widget_, "addSiteButton")->click();
    SiteSheet* sheet = widget_->siteSheet();
    ASSERT_TRUE(sheet);
    auto* field = control<QLineEdit>(*sheet, "siteTextField");
    auto* add = control<QPushButton>(*sheet, "addSiteButton");
    EXPECT_FALSE(add->isEnabled());
    field->setFocus();
    // QLineEdit emits textEdited only for a user's typing and not for setText(), so the signal is
    // sent by hand along with the text.
    field->textEdited(site);
    field->setText(site);
    EXPECT_TRUE(add->isEnabled());
    add->click();
    // The check of the site runs asynchronously; until it ends the field is locked and the
    // verifying label shows.
    EXPECT_FALSE(field->isEnabled());
    EXPECT_TRUE(control<QLabel>(*sheet, "verifyingLabel")->isVisible());
    // The sheet closes itself once the site is verified. From here on sheet, field and add may
    // point to deleted widgets and must not be used.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !widget_->siteSheet(); }));
    EXPECT_EQ(itemsOf(sites), (QStringList{"+ Add Site", "a.example", "b.example", site}));
    EXPECT_EQ(sites->currentText(), site);
    EXPECT_EQ(settings_.objectForKey("Servers").toStringList().last(), site);
}

TEST(SignInAlertBoxTest, TheUntrustedCertificateQuestionsThreeButtonsAnswerInOrder) {
    struct Host : SignInHost {
        QWidget window;
        bool loginWindowShowing() const override { return false; }
        void showLoginSheet() override {}
        void endLoginSheet() override {}
        // Passes the question to a real message box on this window; the other overrides do
        // nothing, as only alerts matter to this test.
        void runAlert(const SignInAlert& alert, std::function<void(std::size_t)> answered) override {
            SignInAlertBox::show(&window, alert, std::move(answered));
        }
        void openUrl(const std::string&) override {}
        void quitApplication() override {}
    } host;
    host.window.show();
    const brv::Error error{"BRVHTTPErrorDomain", 60, {}};
    const auto openBoxes = [&] { return host.window.findChildren<QMessageBox*>(); };
    // ASSERT_EQ leaves only this lambda, so the test itself goes on after a failure here. The
    // titles are compared in the order buttons() returns them, before the matching one is clicked.
    const auto press = [&](const QString& title) {
        const auto boxes = openBoxes();
        ASSERT_EQ(boxes.size(), 1);
        QStringList titles;
        for (QAbstractButton* button : boxes[0]->buttons()) titles.append(button->text());
        EXPECT_EQ(titles, (QStringList{"Don't connect", "Connect anyway", "Details"}));
        EXPECT_TRUE(boxes[0]->informativeText().contains("site.example:8443"));
        for (QAbstractButton* button : boxes[0]->buttons())
            if (button->text() == title) button->click();
    };
    // "Details" must not connect but opens one further box, while the other two leave none
    // showing.
    const struct {
        const char* button;
        int connects;
        int furtherBoxes;
    } cases[] = {{"Don't connect", 0, 0}, {"Connect anyway", 1, 0}, {"Details", 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        int connects = 0;
        int answers = 0;
        UntrustedCertificateAlert::run(
            host, "site.example:8443", error, [&] { ++connects; }, [&] { ++answers; });
        const auto boxes = openBoxes();
        // Exactly one box also proves that the previous case left nothing behind.
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_EQ(boxes[0]->text(), "This site isn't secure");
        EXPECT_EQ(boxes[0]->defaultButton()->text(), "Don't connect");
        press(c.button);
        // Every button, "Details" included, has to report that the question was answered, whether
        // or not it connects.
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return answers == 1; }));
        EXPECT_EQ(connects, c.connects);
        brv::test::processEvents();
        const auto left = openBoxes();
        // Closed boxes are deleted later; count the ones still shown.
        int shown = 0;
        for (QMessageBox* box : left) shown += box->isVisible() ? 1 : 0;
        EXPECT_EQ(shown, c.furtherBoxes);
        // Deleted at once so that the next case starts with no boxes. Qt drops a deferred deletion
        // still pending for an object when that object is destroyed.
        for (QMessageBox* box : left) delete box;
    }
}
