// The main window as a real X11 window on the program's private Xvfb: its
// views change with the top edge kept, its title reaches the window system,
// alerts and the sign-in sheet are window-modal and answer posted, closing
// asks to quit, and the menus hold the items the shell keeps.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>

#include "recorder/Windows/AppMenus.h"
#include "recorder/Windows/MainWindow.h"
#include "tests/support/EventLoop.h"
#include "tests/support/WidgetInput.h"
#include "tests/support/XvfbTestDisplay.h"

using namespace brivaro;
using app::MainView;

namespace {

QWidget* sizedView(const char* name, QSize size) {
    auto* view = new QLabel(name);
    view->setObjectName(name);
    view->setMinimumSize(size);
    return view;
}

class MainWindowTest : public ::testing::Test {
protected:
    // Builds a new window for each test and waits until it is both visible and active, so that no
    // test begins while the window manager is still handling it. When the display is missing the
    // window stays null, and the test body does not run.
    void SetUp() override {
        if (!brv::test::xvfbUnavailableReason().empty()) GTEST_SKIP() << brv::test::xvfbUnavailableReason();
        MainWindow::Handlers handlers;
        // Only counts the request; nothing here closes the window, so a test can see that it stays
        // open.
        handlers.closeRequested = [this] { ++closeRequests; };
        handlers.makeSignInView = [](QWidget* parent) { return new QLabel("Sign in here", parent); };
        window = std::make_unique<MainWindow>(sizedView("manage", {700, 450}), sizedView("recording", {420, 300}),
                                              std::move(handlers));
        window->bringToFront();
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return window->isVisible() && window->isActiveWindow(); }));
    }

    // Window ids of the X server's windows of exactly this name.
    static QString windowsNamed(const QString& name) {
        // Asks the X server through a separate program instead of Qt, so a match proves that the
        // title has left the process. xdotool reads the name as a regular expression: the anchors
        // rule out longer titles, and special characters in a name would act as a pattern. No
        // match gives an empty string.
        QProcess search;
        search.start("xdotool", {"search", "--name", "^" + name + "$"});
        search.waitForFinished(10000);
        return QString::fromUtf8(search.readAllStandardOutput()).trimmed();
    }

    // Changes the view and returns once the change has reported its end. That report must come
    // later through the event loop, not from inside showView(). Callers wrap this in
    // ASSERT_NO_FATAL_FAILURE, because a failed ASSERT here leaves only the helper.
    void changeTo(MainView view, double seconds) {
        bool stopped = false;
        window->showView(view, seconds, [&] { stopped = true; });
        EXPECT_FALSE(stopped);
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return stopped; }));
    }

    std::unique_ptr<MainWindow> window;
    int closeRequests = 0;
};

TEST_F(MainWindowTest, ChangingViewsKeepsTheTopEdgeAndTheTitleReachesTheWindowSystem) {
    // This first change settles the window on the larger view and gives the geometry that the
    // later checks compare with.
    ASSERT_NO_FATAL_FAILURE(changeTo(MainView::ManageRecordings, 0.1));
    window->setTitle("Manage Recordings");
    const QRect manage = window->geometry();
    ASSERT_NO_FATAL_FAILURE(changeTo(MainView::Recording, 0.1));
    window->setManageLayout(false);
    window->setTitle("Record A Session");
    // The new title reaches the X server with some delay, so the question is repeated until a
    // window answers to it.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !windowsNamed("Record A Session").isEmpty(); }));
    EXPECT_EQ(window->currentView(), MainView::Recording);
    const QRect recording = window->geometry();
    EXPECT_EQ(recording.top(), manage.top());
    // The window shrinks to the view's own hint, 420 pixels wide here.
    EXPECT_EQ(recording.width(), window->findChild<QWidget*>("recording")->sizeHint().width());
    // The window narrows around its centre. One pixel of tolerance covers rounding, since
    // QRect::center() is a whole number and an odd difference in width cannot be split evenly.
    EXPECT_NEAR(recording.center().x(), manage.center().x(), 1);
    EXPECT_TRUE(window->findChild<QWidget*>("recording")->isVisible());
    EXPECT_FALSE(window->findChild<QWidget*>("manage")->isVisible());

    ASSERT_NO_FATAL_FAILURE(changeTo(MainView::ManageRecordings, 0.1));
    window->setManageLayout(true);
    // Back on Manage Recordings the window is no smaller than at launch.
    EXPECT_GE(window->width(), manage.width());
    EXPECT_GE(window->height(), manage.height());
}

TEST_F(MainWindowTest, AnAlertIsASheetThatAnswersWithItsButtonAfterItCloses) {
    app::AppAlert alert;
    alert.title = "You are not the owner of your home folder";
    alert.buttons = {"Fix", "Ignore"};
    std::optional<std::size_t> answer;
    // The answer is an index into alert.buttons: 0 for "Fix" and 1 for "Ignore".
    window->runAlert(alert, [&](std::size_t button) { answer = button; });
    QMessageBox* box = nullptr;
    // The box is looked up again on each turn, so it may appear at any time after runAlert().
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
        box = window->findChild<QMessageBox*>();
        return box && box->isVisible();
    }));
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->text(), QString::fromStdString(alert.title));
    ASSERT_EQ(box->buttons().size(), 2);
    QAbstractButton* ignore = nullptr;
    // Found by its text, so the test does not depend on the order in which QMessageBox lists its
    // buttons.
    for (QAbstractButton* button : box->buttons())
        if (button->text() == "Ignore") ignore = button;
    ASSERT_NE(ignore, nullptr);
    brv::test::click(ignore, ignore->rect().center());
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, 1u);
}

TEST_F(MainWindowTest, TheSignInSheetShowsTheSignInViewOnTheWindow) {
    EXPECT_FALSE(window->loginWindowShowing());
    window->showLoginSheet();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return window->loginWindowShowing(); }));
    auto* sheet = window->findChild<QDialog*>("SignInSheet");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    // The fixture's makeSignInView makes a QLabel, so a label inside the sheet shows that the view
    // was put there.
    EXPECT_NE(sheet->findChild<QLabel*>(), nullptr);
    window->endLoginSheet();
    // Checked without running the event loop: the sheet must count as gone as soon as
    // endLoginSheet() returns.
    EXPECT_FALSE(window->loginWindowShowing());
}

TEST_F(MainWindowTest, ClosingTheWindowAsksToQuitAndKeepsItOpen) {
    // The first close() must only reach closeRequested. After allowClose() the second one goes
    // through without asking again, which is why the count is still 1 at the end.
    window->close();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return closeRequests == 1; }));
    EXPECT_TRUE(window->isVisible());
    window->allowClose();
    window->close();
    brv::test::processEvents();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(closeRequests, 1);
}

TEST_F(MainWindowTest, TheMenusHoldTheShellsItems) {
    int newRecordings = 0;
    AppMenus::Actions actions;
    actions.newRecording = [&] { ++newRecordings; };
    actions.signIn = [] {};
    actions.signOut = [] {};
    actions.quit = [] {};
    actions.help = [] {};
    actions.about = [] {};
    AppMenus::install(*window, std::move(actions));

    // Lists a menu's item texts in their order, leaving out separators; the comparisons below
    // therefore fix both the wording and the order, but not the grouping.
    auto titles = [&](const char* menu) {
        QStringList texts;
        for (QAction* action : window->findChild<QMenu*>(menu)->actions())
            if (!action->isSeparator()) texts << action->text();
        return texts;
    };
    EXPECT_EQ(titles("fileMenu"),
              (QStringList{"Start New Recording", "Sign In", "Sign Out", "Preferences…", "Quit Brivaro"}));
    EXPECT_EQ(titles("editMenu"), (QStringList{"Undo", "Redo", "Cut", "Copy", "Paste", "Select All"}));
    EXPECT_EQ(titles("windowMenu"), (QStringList{"Minimize", "Zoom", "Bring All to Front"}));
    EXPECT_EQ(titles("helpMenu"), (QStringList{"Brivaro Help", "About Brivaro"}));
    // Without a Preferences window its item cannot be chosen.
    EXPECT_FALSE(window->findChild<QAction*>("preferencesMenuItem")->isEnabled());
    // Triggering the item directly, without opening the menu, shows that it is wired to the
    // callback given to install().
    window->findChild<QAction*>("startNewRecordingMenuItem")->trigger();
    EXPECT_EQ(newRecordings, 1);
}

}  // namespace
