// The session chooser's row as real X11 widgets on the program's private
// Xvfb, over a real sign-in and folder list against devserver: a folder
// chosen through the (fake) picker shows on the button, and the sessions
// pull-down lists that folder's sessions. The picture of the open menu is
// kept beside the test's build output for people to look at.
#include <gtest/gtest.h>

#include <QAction>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <filesystem>

#include "recorder/App/SessionChooserController.h"
#include "recorder/Services/CoursesController.h"
#include "recorder/Windows/SessionChooserWidget.h"
#include "tests/recorder/Services/SignedInSite.h"
#include "tests/support/EventLoop.h"
#include "tests/support/XvfbTestDisplay.h"

using namespace brivaro;

namespace {

constexpr const char* kChemistry = "545584d5-9162-4011-9bc2-b9a0993666ff";

// Remembers the chooser that opened it, so the test can choose for the user.
struct RecordingPicker : FolderPicker {
    explicit RecordingPicker(int& presented) : presented(presented) {}
    void presentView() override { ++presented; }
    void dismissView() override {}
    int& presented;
};

QStringList actionTexts(const QMenu& menu) {
    QStringList texts;
    for (const QAction* action : menu.actions())
        texts.append(action->isSeparator() ? "---" : action->isEnabled() ? action->text() : "[" + action->text() + "]");
    return texts;
}

class SessionChooserWidgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!brv::test::xvfbUnavailableReason().empty()) GTEST_SKIP() << brv::test::xvfbUnavailableReason();
        const std::string why = site_.startKeyring();
        if (!why.empty()) GTEST_SKIP() << why;
        site_.startServer();
        site_.makeController();
        RecorderService::Options options;
        options.cookieJar = site_.jar;
        options.caBundlePath = site_.server->caPath();
        options.logSoap = false;
        CoursesController::Environment courses;
        courses.clock = &site_.clock;
        courses.pollerQueue = queue_;
        courses.settings = &site_.settings;
        courses.serviceOptions = options;
        courses_ = CoursesController::create(site_.controller, courses);
        courses_->addCoursesUpdatedObserver([this](bool) { ++lists_; });

        SessionChooserController::Environment environment;
        environment.clock = &site_.clock;
        environment.coursesController = courses_;
        environment.loginController = site_.controller;
        environment.settings = &site_.settings;
        environment.serviceOptions = options;
        environment.folderPickerFactory = [this](BRVFolderPickerOwner& owner, bool) {
            pickerOwner_ = &owner;
            return std::make_unique<RecordingPicker>(presented_);
        };
        chooser_ = SessionChooserController::create(environment);
    }

    void TearDown() override {
        chooser_.reset();
        courses_.reset();
        brv::test::processEvents();
    }

    signintest::SignedInSite site_;
    std::shared_ptr<brv::dispatch::SerialQueue> queue_ = std::make_shared<brv::dispatch::SerialQueue>("test.poller");
    std::shared_ptr<CoursesController> courses_;
    int lists_ = 0;
    std::shared_ptr<SessionChooserController> chooser_;
    BRVFolderPickerOwner* pickerOwner_ = nullptr;
    int presented_ = 0;
};

TEST_F(SessionChooserWidgetTest, AChosenFolderShowsOnTheButtonAndItsSessionsInTheMenu) {
    site_.signIn();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return lists_ >= 1; }));
    QWidget window;
    window.setWindowTitle("Brivaro Recorder");
    auto* folderButton = new QPushButton;
    auto* widget = new SessionChooserWidget(*chooser_, {folderButton, {}, {}}, &window);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(widget);
    layout->addStretch();
    window.resize(640, 360);
    window.move(40, 40);
    window.show();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return window.windowHandle()->isExposed(); }));
    chooser_->resetWithSessionGroupId(std::nullopt, std::nullopt, "Chemistry lab");
    EXPECT_EQ(folderButton->text(), "Offline Recording");
    EXPECT_FALSE(widget->sessionsButton()->isEnabled());
    EXPECT_EQ(widget->sessionNameField()->text(), "Chemistry lab");

    folderButton->click();
    ASSERT_EQ(presented_, 1);
    pickerOwner_->folderPickerDidSelectFolderWithID(kChemistry);
    EXPECT_EQ(folderButton->text(), "Chemistry 200");
    EXPECT_TRUE(widget->sessionsButton()->isEnabled());

    widget->sessionsButton()->click();
    QMenu* menu = widget->sessionsMenu();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return menu->isVisible(); }));
    EXPECT_EQ(actionTexts(*menu),
              (QStringList{"[In Progress Sessions]", "lab 1: Titration", "Lab 3: Kinetics", "Review", "---",
                           "[Available Sessions]", "Lab 2: Spectroscopy", "Review"}));
    // Under the name field, as wide as it.
    const QRect field(widget->sessionNameField()->mapToGlobal(QPoint(0, 0)), widget->sessionNameField()->size());
    EXPECT_EQ(menu->geometry().left(), field.left());
    EXPECT_GE(menu->geometry().top(), field.bottom());
    EXPECT_GE(menu->width(), field.width());

    brv::test::processEvents();
    std::filesystem::create_directories(SCREENSHOT_DIR);
    const QString shot = QString(SCREENSHOT_DIR) + "/session-chooser.png";
    const QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    ASSERT_TRUE(image.save(shot, "PNG"));
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 3) << "an empty screen is one colour";

    // A session from the menu fills the field and locks it.
    for (QAction* action : menu->actions())
        if (action->text() == "Lab 2: Spectroscopy") action->trigger();
    menu->hide();
    EXPECT_EQ(widget->sessionNameField()->text(), "Lab 2: Spectroscopy");
    EXPECT_TRUE(widget->sessionNameField()->isReadOnly());
}

}  // namespace
