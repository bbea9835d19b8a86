// The environment following a real sign-in against devserver (private bus and
// keyring): what the upload clients and the library read of it changes with
// the coordinator, and its alerts reach the windows' presenter.
#include <gtest/gtest.h>

#include <QJsonObject>

#include "recorder/App/AppEnvironment.h"
#include "tests/support/EventLoop.h"
#include "tests/support/FakeAlertPresenter.h"
#include "tests/support/SignedInSite.h"

using namespace brivaro;

namespace {

// Checks that the application environment reports the state of a real sign-in coordinator and
// passes alerts on to the presenter it was given. Each test calls startSite(), which starts the
// site and builds the environment on its controller, settings and clock. The tests then sign in
// and out through the site and read the result from the environment, without telling it anything
// themselves.
class AppEnvironmentShellTest : public ::testing::Test {
protected:
    // Called by the tests and not from SetUp, because one of them passes its own SOAP options. The
    // return on a skip or failure leaves only this function with the environment still null, so
    // each test repeats the check before using it.
    void startSite(const QJsonObject& soap = {}) {
        site.start(soap);
        if (IsSkipped() || HasFatalFailure()) return;
        app::AppEnvironment::Options options;
        options.loginController = site.controller;
        options.settings = &site.settings;
        options.alerts = &alerts;
        environment = std::make_unique<app::AppEnvironment>(options, site.clock);
    }

    brv::test::SignedInSite site{DEVSERVER_FIXTURE};
    test::FakeAlertPresenter alerts;
    std::unique_ptr<app::AppEnvironment> environment;
};

TEST_F(AppEnvironmentShellTest, FollowsTheCoordinatorInAndOut) {
    startSite();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string server = site.settings.stringForKey("Server").value_or("");

    // Signed out, the endpoint and the cookie are absent, not empty, so callers have to test for
    // them.
    EXPECT_FALSE(environment->isLoggedIn());
    EXPECT_FALSE(environment->dataReceiverEndpoint());
    EXPECT_FALSE(environment->cookieValue("https://" + server + "/", ".ASPXAUTH"));

    ASSERT_NO_FATAL_FAILURE(site.signIn());
    EXPECT_TRUE(environment->isLoggedIn());
    EXPECT_EQ(environment->server(), server);
    ASSERT_TRUE(environment->dataReceiverEndpoint());
    EXPECT_FALSE(environment->dataReceiverEndpoint()->empty());
    // The sign-in's cookie is the one every later call of the application sends.
    EXPECT_TRUE(environment->cookieValue("https://" + server + "/", ".ASPXAUTH"));
    // The settings are the shell's own, not a file the environment made.
    EXPECT_EQ(&environment->settings(), &site.settings);

    ASSERT_NO_FATAL_FAILURE(site.signOut());
    EXPECT_FALSE(environment->isLoggedIn());
    EXPECT_FALSE(environment->dataReceiverEndpoint());
}

TEST_F(AppEnvironmentShellTest, NewUploadApiFollowsTheSitesLowestBuild) {
    // The coordinator's build is 1.0.0.
    struct Case {
        const char* lowest;
        bool newApi;
    };
    // The lowest build is inclusive: 1.0.0 is enough for 1.0.0, and a short "1" is met as well.
    // 1.0.1 and 2 lie above the coordinator's build, so the old API stays in use.
    for (const Case& c : {Case{"1", true}, Case{"1.0.0", true}, Case{"1.0.1", false}, Case{"2", false}}) {
        SCOPED_TRACE(c.lowest);
        // Only the first case builds the environment. The later ones restart the server alone, so
        // the same environment has to pick up the new lowest build at its next sign-in.
        if (!site.controller) {
            startSite({{"uploadApiMinVersion", c.lowest}});
            if (IsSkipped() || HasFatalFailure()) return;
        } else {
            ASSERT_NO_FATAL_FAILURE(site.startServer({{"uploadApiMinVersion", c.lowest}}));
        }
        ASSERT_NO_FATAL_FAILURE(site.signIn());
        EXPECT_EQ(environment->shouldUseNewUploadApi(), c.newApi);
        // Signs out so that the next case begins with a fresh sign-in against its own server.
        ASSERT_NO_FATAL_FAILURE(site.signOut());
    }
}

TEST_F(AppEnvironmentShellTest, SignInNoticesReachTheLibraryPosted) {
    startSite();
    if (IsSkipped() || HasFatalFailure()) return;
    std::vector<bool> seen;
    // The observer reads the state at the moment it is called. A true in the list therefore shows
    // that the environment already counted as signed in when the notice came.
    const int token = environment->addLoggedInObserver([&] { seen.push_back(environment->isLoggedIn()); });

    ASSERT_NO_FATAL_FAILURE(site.signIn());
    EXPECT_EQ(seen, std::vector<bool>{true});

    // Once the token is removed, the list has to keep its single entry through the sign-out.
    environment->removeLoggedInObserver(token);
    ASSERT_NO_FATAL_FAILURE(site.signOut());
    EXPECT_EQ(seen, std::vector<bool>{true});
}

TEST_F(AppEnvironmentShellTest, AlertsAndNoticesGoToTheShell) {
    startSite();
    if (IsSkipped() || HasFatalFailure()) return;
    // One call for each kind of alert; the presenter keeps them in order, so the indexes below
    // follow these three lines. The sheets name their button, while the error alert has no
    // argument for one.
    environment->showCriticalSheet("Upload failed", "The daemon stopped.", "OK");
    environment->showSheet("Uploaded", "All done.", "Close");
    environment->showErrorAlert("Could not save", "Disk full.");
    ASSERT_EQ(alerts.shown.size(), 3u);
    EXPECT_EQ(alerts.shown[0].style, app::AppAlert::Style::Critical);
    EXPECT_EQ(alerts.shown[0].presentation, app::AppAlert::Presentation::Sheet);
    EXPECT_EQ(alerts.shown[0].title, "Upload failed");
    EXPECT_EQ(alerts.shown[0].informativeText, "The daemon stopped.");
    EXPECT_EQ(alerts.shown[0].buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(alerts.shown[1].style, app::AppAlert::Style::Informational);
    EXPECT_EQ(alerts.shown[1].buttons, std::vector<std::string>{"Close"});
    // An error alert stands above every window, with the one default button.
    EXPECT_EQ(alerts.shown[2].presentation, app::AppAlert::Presentation::Modal);
    EXPECT_TRUE(alerts.shown[2].buttons.empty());
}

}  // namespace
