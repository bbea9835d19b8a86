// The link field as a real window on the program's private Xvfb, clicked
// through the X server: a link opens only when the button went down and came
// up on it, through the delegate first and else through the desktop's
// handler for the address (xdg-open with a handler of the test's own), and
// a secondary click on a link offers "Copy URL", also on a disabled field.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "recorder/App/ShellActions.h"
#include "recorder/Windows/DSClickableURLTextField.h"
#include "tests/recorder/Windows/XDesktopTools.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestFiles.h"
#include "tests/support/XvfbTestDisplay.h"

using namespace brivaro;

namespace {

const QUrl kLinkA("https://site.example/Brivaro/Pages/Sessions/List.aspx?folderID=a");
const QUrl kLinkB("https://other.example/b");

// The shell as the field's delegate: writes down each link and answers as told.
class LinkShell : public app::ShellActions {
public:
    void newRecording() override {}
    void manageRecordings() override {}
    void terminate() override {}
    app::MainView currentView() const override { return app::MainView::None; }
    bool openLink(const std::string& url) override {
        asked.push_back(url);
        return handles;
    }
    void openLocalFolder(const std::string&) override {}
    void openSupportArticle(const std::string&) override {}

    bool handles = true;
    std::vector<std::string> asked;
};

// Counts the mouse releases the field receives, so a test knows that a click
// has arrived even when it must do nothing.
class Releases : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease) ++count;
        return false;
    }
    int count = 0;
};

class ClickableURLTextFieldTest : public ::testing::Test {
protected:
    // The desktop's https handler comes from these folders alone; set before
    // any xdg-open starts.
    static void SetUpTestSuite() {
        xdg_ = new brv::test::TempDir("brv-links");
        setenv("XDG_DATA_HOME", (xdg_->path() / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (xdg_->path() / "config").c_str(), 1);
        for (const char* name : {"BROWSER", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                 "GNOME_DESKTOP_SESSION_ID", "WAYLAND_DISPLAY"})
            unsetenv(name);
    }
    static void TearDownTestSuite() {
        delete xdg_;
        xdg_ = nullptr;
    }

    void SetUp() override {
        if (!brv::test::xvfbUnavailableReason().empty()) GTEST_SKIP() << brv::test::xvfbUnavailableReason();
        if (!brivaro::test::toolAvailable("xdotool")) GTEST_SKIP() << "xdotool is not installed";
        window_.setWindowTitle("Links");
        auto* layout = new QVBoxLayout(&window_);
        field_ = new DSClickableURLTextField(&window_);
        field_->setAttributedStringValue(QString("<a href=\"%1\">Folder list</a> or <a href=\"%2\">elsewhere</a> "
                                                 "and plain words")
                                             .arg(kLinkA.toString(), kLinkB.toString()));
        field_->setDelegate(&shell_);
        field_->installEventFilter(&releases_);
        layout->addWidget(field_);
        window_.resize(500, 80);
        window_.show();
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return window_.isVisible(); }));
        ASSERT_TRUE(brivaro::test::waitForPlacement(window_)) << "the window manager does not frame the window";
        // The window manager may still move the window after framing it: the
        // field counts as placed once the X server puts the pointer in it
        // where Qt says the field is.
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
            brivaro::test::pointerTo(global(field_->rect().center()));
            brv::test::processEvents();
            return field_->underMouse();
        })) << "the field is not where Qt places it";
        ASSERT_FALSE(pointOn(kLinkA).isNull());
    }

    void TearDown() override { field_->setDelegate(nullptr); }

    // Half-way down the first line of text.
    int lineY() const { return field_->fontMetrics().height() / 2 + 2; }

    QPoint global(QPoint local) const { return brivaro::test::screenPoint(*field_, local); }

    // A point of the field over `link`, or over no link for an empty one.
    QPoint pointOn(const QUrl& link) const {
        const int y = lineY();
        for (int x = 1; x < field_->width(); ++x)
            if (field_->urlAt(QPoint(x, y)) == link) return QPoint(x + 3, y);
        return {};
    }

    // Presses over `from` and releases over `to`, through the X server, and
    // waits until the release has reached the field.
    void clickThroughX(QPoint from, QPoint to) {
        const int before = releases_.count;
        brivaro::test::pointerTo(global(from));
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return field_->underMouse(); }));
        brivaro::test::pointerButton(true);
        brivaro::test::pointerTo(global(to));
        brivaro::test::pointerButton(false);
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return releases_.count > before; }));
        brv::test::processEvents();
    }

    // The desktop's handler for web addresses: writes each address it gets.
    void registerHandler() {
        const auto applications = xdg_->path() / "data" / "applications";
        std::filesystem::create_directories(applications);
        std::filesystem::create_directories(xdg_->path() / "config");
        const auto script = xdg_->path() / "link-recorder";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened() << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        std::ofstream(applications / "link-recorder.desktop")
            << "[Desktop Entry]\nType=Application\nName=Link recorder\n"
            << "Exec=" << script.string() << " %u\n"
            << "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
        std::ofstream(xdg_->path() / "config" / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=link-recorder.desktop\n";
        QProcess::execute("update-desktop-database", {QString::fromStdString(applications.string())});
    }
    std::string opened() const { return (xdg_->path() / "opened").string(); }
    std::string openedText() const {
        std::ifstream in(opened());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static brv::test::TempDir* xdg_;
    QWidget window_;
    DSClickableURLTextField* field_ = nullptr;
    LinkShell shell_;
    Releases releases_;
};

brv::test::TempDir* ClickableURLTextFieldTest::xdg_ = nullptr;

TEST_F(ClickableURLTextFieldTest, OpensALinkOnlyWhenPressedAndReleasedOnIt) {
    const QPoint a = pointOn(kLinkA);
    const QPoint b = pointOn(kLinkB);
    const QPoint none = QPoint(field_->width() - 5, lineY());
    ASSERT_FALSE(a.isNull());
    ASSERT_FALSE(b.isNull());
    ASSERT_TRUE(field_->urlAt(none).isEmpty());
    struct Row {
        const char* name;
        QPoint from;
        QPoint to;
        std::vector<std::string> asked;
    };
    const Row rows[] = {
        {"press on one link, release on another", a, b, {}},
        {"press outside, release on a link", none, a, {}},
        {"press on a link, release outside", a, none, {}},
        {"press and release on the first link", a, a, {kLinkA.toString().toStdString()}},
        {"press and release on the second link", b, b, {kLinkB.toString().toStdString()}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        shell_.asked.clear();
        ASSERT_NO_FATAL_FAILURE(clickThroughX(row.from, row.to));
        EXPECT_EQ(shell_.asked, row.asked);
    }
}

TEST_F(ClickableURLTextFieldTest, PointingHandOnlyOverLinksOfAnEnabledField) {
    brivaro::test::pointerTo(global(pointOn(kLinkA)));
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return field_->cursor().shape() == Qt::PointingHandCursor; }));
    brivaro::test::pointerTo(global(QPoint(field_->width() - 5, lineY())));
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return field_->cursor().shape() == Qt::ArrowCursor; }));

    field_->setEnabled(false);
    brivaro::test::pointerTo(global(pointOn(kLinkA)));
    brv::test::processEvents();
    EXPECT_EQ(field_->cursor().shape(), Qt::ArrowCursor);
    // Nor does a click open anything.
    ASSERT_NO_FATAL_FAILURE(clickThroughX(pointOn(kLinkA), pointOn(kLinkA)));
    EXPECT_TRUE(shell_.asked.empty());
}

TEST_F(ClickableURLTextFieldTest, CopyURLIsOfferedOnLinksAlsoWhenDisabled) {
    struct Row {
        const char* name;
        bool enabled;
        bool canCopy;
        bool onLink;
        bool menu;
    };
    const Row rows[] = {
        {"disabled, on a link", false, true, true, true},
        {"enabled, on a link", true, true, true, true},
        {"enabled, beside the links", true, true, false, false},
        {"copying switched off", true, false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        field_->setEnabled(row.enabled);
        field_->setCanCopyURLs(row.canCopy);
        const QPoint at = row.onLink ? pointOn(kLinkA) : QPoint(field_->width() - 5, lineY());
        ASSERT_FALSE(at.isNull());
        brivaro::test::pointerTo(global(at));
        brivaro::test::pointerButton(true, 3);
        brivaro::test::pointerButton(false, 3);
        if (!row.menu) {
            // A left click afterwards shows the right one has been handled.
            ASSERT_NO_FATAL_FAILURE(clickThroughX(at, at));
            EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
            continue;
        }
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return QApplication::activePopupWidget() != nullptr; }));
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_TRUE(menu);
        ASSERT_EQ(menu->actions().size(), 1);
        EXPECT_EQ(menu->actions().front()->text(), "Copy URL");
        QGuiApplication::clipboard()->clear();
        // Chosen with the pointer, as a person does.
        const QPoint item = brivaro::test::screenPoint(*menu, menu->actionGeometry(menu->actions().front()).center());
        brivaro::test::pointerTo(item);
        brivaro::test::pointerButton(true);
        brivaro::test::pointerButton(false);
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return QApplication::activePopupWidget() == nullptr; }));
        brv::test::processEvents();
        const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
        ASSERT_TRUE(copied);
        EXPECT_EQ(copied->urls(), QList<QUrl>{kLinkA});
        EXPECT_EQ(copied->text(), kLinkA.toString());
    }
}

// A field that has not been on screen finds no link; once shown it does,
// and keeps finding them while disabled.
TEST_F(ClickableURLTextFieldTest, LinksAreFoundOnceTheFieldHasBeenShown) {
    DSClickableURLTextField fresh(&window_);
    fresh.setAttributedStringValue(QString("<a href=\"%1\">Folder list</a>").arg(kLinkA.toString()));
    fresh.setGeometry(field_->geometry().translated(0, field_->height() + 4));
    auto anyLink = [&] {
        for (int x = 1; x < fresh.width(); ++x)
            if (!fresh.urlAt(QPoint(x, lineY())).isEmpty()) return true;
        return false;
    };
    EXPECT_FALSE(anyLink());
    fresh.setEnabled(false);
    fresh.show();
    brv::test::processEvents();
    EXPECT_FALSE(anyLink()) << "shown disabled first";
    fresh.setEnabled(true);
    brv::test::processEvents();
    EXPECT_TRUE(anyLink());
    fresh.setEnabled(false);
    EXPECT_TRUE(anyLink());
}

TEST_F(ClickableURLTextFieldTest, WhatTheDelegateLeavesGoesToTheDesktopsHandler) {
    if (!brivaro::test::toolAvailable("xdg-open") || !brivaro::test::toolAvailable("update-desktop-database"))
        GTEST_SKIP() << "xdg-utils or desktop-file-utils is not installed (scripts/setup.sh installs them)";
    ASSERT_NO_FATAL_FAILURE(registerHandler());
    for (bool withDelegate : {true, false}) {
        SCOPED_TRACE(withDelegate ? "the delegate answers false" : "no delegate");
        std::filesystem::remove(opened());
        shell_.handles = false;
        shell_.asked.clear();
        field_->setDelegate(withDelegate ? &shell_ : nullptr);
        const QPoint b = pointOn(kLinkB);
        ASSERT_NO_FATAL_FAILURE(clickThroughX(b, b));
        EXPECT_EQ(shell_.asked.size(), withDelegate ? 1u : 0u);
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !openedText().empty(); }));
        EXPECT_EQ(openedText(), kLinkB.toString().toStdString() + "\n");
    }
}

}  // namespace
