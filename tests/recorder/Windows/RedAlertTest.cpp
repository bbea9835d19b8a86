// The red alert as a real window on the program's private Xvfb under
// openbox: it stays above the other windows, centred on the screen, and a
// button clicked through the X server hides it and reports its code once.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include <optional>
#include <string>
#include <vector>

#include "recorder/Windows/BRVRedAlert.h"
#include "tests/recorder/Windows/XDesktopTools.h"
#include "tests/support/EventLoop.h"
#include "tests/support/XvfbTestDisplay.h"

using namespace brivaro;
using brivaro::test::runTool;

namespace {

QString windowId(const QWidget& window) { return QString::number(window.winId()); }

// The window manager's record of the window: its states, and where the
// client windows stand from bottom to top.
QString wmState(const QWidget& window) { return runTool("xprop", {"-id", windowId(window), "_NET_WM_STATE"}); }
QStringList stackingOrder() {
    const QString line = runTool("xprop", {"-root", "_NET_CLIENT_LIST_STACKING"});
    QStringList ids;
    for (const QString& id : line.section('#', 1).split(',', Qt::SkipEmptyParts))
        ids << QString::number(id.trimmed().toULongLong(nullptr, 16));
    return ids;
}

// The frame's corner as the X server has it.
QPoint frameAt(const QWidget& window) {
    const auto placement = brivaro::test::placementOnServer(window);
    return placement ? placement->frame.topLeft() : QPoint(-1, -1);
}

class RedAlertTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!brv::test::xvfbUnavailableReason().empty()) GTEST_SKIP() << brv::test::xvfbUnavailableReason();
        if (!brivaro::test::toolAvailable("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    }

    // Clicks the button at its centre through the X server.
    static void clickThroughX(QPushButton* button) {
        ASSERT_TRUE(button->isVisible());
        brivaro::test::pointerTo(brivaro::test::screenPoint(*button, button->rect().center()));
        brivaro::test::pointerButton(true);
        brivaro::test::pointerButton(false);
    }

    static void showAndWait(BRVRedAlert& alert, BRVRedAlert::CompletionHandler handler) {
        alert.showWithHandler(std::move(handler));
        // Mapped and framed by the window manager.
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return alert.isVisible(); }));
        ASSERT_TRUE(brivaro::test::waitForPlacement(alert)) << "the window manager does not frame the alert";
        brv::test::processEvents();
    }
};

TEST_F(RedAlertTest, EachButtonHidesTheWindowThenReportsItsCodeOnce) {
    struct Row {
        const char* button;
        long code;
    };
    for (const Row row : {Row{"firstButton", 1000}, Row{"secondButton", 1001}, Row{"thirdButton", 1002}}) {
        SCOPED_TRACE(row.button);
        BRVRedAlert alert("Audio samples were lost", "Ignore", "Stop Recording", "Pause",
                          "The microphone stopped delivering sound.");
        std::vector<long> codes;
        bool hiddenFirst = false;
        ASSERT_NO_FATAL_FAILURE(showAndWait(alert, [&](long code) {
            hiddenFirst = !alert.isVisible();
            codes.push_back(code);
        }));
        EXPECT_EQ(alert.findChild<QLabel*>("messageTextLabel")->text(), "Audio samples were lost");
        EXPECT_TRUE(alert.findChild<QLabel*>("informativeTextLabel")->isVisible());
        EXPECT_TRUE(alert.findChild<QLabel*>("appIconView")->isVisible());
        EXPECT_EQ(alert.findChild<QPushButton*>("secondButton")->text(), "Stop Recording");

        ASSERT_NO_FATAL_FAILURE(clickThroughX(alert.findChild<QPushButton*>(row.button)));
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !codes.empty(); }));
        brv::test::processEvents();
        EXPECT_EQ(codes, std::vector<long>{row.code});
        EXPECT_TRUE(hiddenFirst);
        EXPECT_FALSE(alert.isVisible());
    }
}

TEST_F(RedAlertTest, OneButtonFormShowsOnlyTheThirdButton) {
    BRVRedAlert alert("Video frames were dropped", "OK", std::nullopt);
    std::optional<long> code;
    ASSERT_NO_FATAL_FAILURE(showAndWait(alert, [&](long answer) { code = answer; }));
    EXPECT_FALSE(alert.findChild<QPushButton*>("firstButton")->isVisible());
    EXPECT_FALSE(alert.findChild<QPushButton*>("secondButton")->isVisible());
    EXPECT_FALSE(alert.findChild<QLabel*>("informativeTextLabel")->isVisible());
    auto* ok = alert.findChild<QPushButton*>("thirdButton");
    EXPECT_EQ(ok->text(), "OK");
    ASSERT_NO_FATAL_FAILURE(clickThroughX(ok));
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return code.has_value(); }));
    EXPECT_EQ(code, 1002);
    EXPECT_FALSE(alert.isVisible());
}

TEST_F(RedAlertTest, WithoutAHandlerAClickOnlyHides) {
    BRVRedAlert alert("Video frames were dropped", "OK", std::nullopt);
    ASSERT_NO_FATAL_FAILURE(showAndWait(alert, {}));
    ASSERT_NO_FATAL_FAILURE(clickThroughX(alert.findChild<QPushButton*>("thirdButton")));
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !alert.isVisible(); }));
    brv::test::processEvents();
}

// Above every ordinary window, also one raised after it, centred on the
// screen by its own size, and the key window.
TEST_F(RedAlertTest, StaysAboveOtherWindowsCentredAndKey) {
    QWidget other;
    other.setWindowTitle("Another program");
    other.resize(900, 700);
    other.show();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return other.isVisible(); }));

    BRVRedAlert alert("Audio samples were lost", "Ignore", "Stop Recording", "Pause", std::nullopt);
    ASSERT_NO_FATAL_FAILURE(showAndWait(alert, {}));
    EXPECT_TRUE(wmState(alert).contains("_NET_WM_STATE_ABOVE")) << wmState(alert).toStdString();
    EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return QApplication::activeWindow() == &alert; }));

    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    const QPoint expected(screen.width() / 2 - alert.width() / 2, screen.height() / 2 - alert.height() / 2);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return frameAt(alert) == expected; }))
        << "at " << frameAt(alert).x() << "," << frameAt(alert).y() << ", expected " << expected.x() << ","
        << expected.y();

    // Another window raised later still stays below it.
    other.raise();
    brv::test::processEvents();
    const QStringList order = stackingOrder();
    ASSERT_TRUE(order.contains(windowId(alert)) && order.contains(windowId(other))) << order.join(' ').toStdString();
    EXPECT_GT(order.indexOf(windowId(alert)), order.indexOf(windowId(other)));

    // Shown again: re-centred at its new size, the new handler in place.
    alert.hide();
    alert.resize(alert.width() + 100, alert.height() + 40);
    std::optional<long> code;
    ASSERT_NO_FATAL_FAILURE(showAndWait(alert, [&](long answer) { code = answer; }));
    const QPoint again(screen.width() / 2 - alert.width() / 2, screen.height() / 2 - alert.height() / 2);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return frameAt(alert) == again; }));
    ASSERT_NO_FATAL_FAILURE(clickThroughX(alert.findChild<QPushButton*>("firstButton")));
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return code.has_value(); }));
    EXPECT_EQ(code, 1000);
}

// The window is filled the first time it shows; later texts stay off it.
TEST_F(RedAlertTest, TextsAreTakenOnceWhenTheWindowFirstShows) {
    BRVRedAlert alert;
    alert.setMessageText("First message");
    alert.setThirdButtonText("OK");
    ASSERT_NO_FATAL_FAILURE(showAndWait(alert, {}));
    alert.hide();
    alert.setMessageText("Second message");
    alert.setInformativeText("Details");
    ASSERT_NO_FATAL_FAILURE(showAndWait(alert, {}));
    EXPECT_EQ(alert.findChild<QLabel*>("messageTextLabel")->text(), "First message");
    EXPECT_FALSE(alert.findChild<QLabel*>("informativeTextLabel")->isVisible());
}

}  // namespace
