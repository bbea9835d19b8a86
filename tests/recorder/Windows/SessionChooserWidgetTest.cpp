// The session chooser's row as real X11 widgets on the program's private
// Xvfb, over a real sign-in and folder list against devserver: a folder
// chosen through the (fake) picker shows on the button, and the sessions
// pull-down lists that folder's sessions. The picture of the open menu is
// kept beside the test's build output for people to look at.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <filesystem>

#include "base/Clock.h"
#include "recorder/App/SessionChooserController.h"
#include "recorder/Models/BRVFoldersModel.h"
#include "recorder/Services/CoursesController.h"
#include "recorder/Services/REST/BRVRESTAPIClient.h"
#include "recorder/Services/REST/BRVRESTMethodCaller.h"
#include "recorder/Windows/BRVFolderPickerButton.h"
#include "recorder/Windows/BRVFolderPickerSearchField.h"
#include "recorder/Windows/BRVFolderPickerWindow.h"
#include "recorder/Windows/SessionChooserWidget.h"
#include "tests/support/EventLoop.h"
#include "tests/support/SignedInSite.h"
#include "tests/support/WidgetInput.h"
#include "tests/support/XvfbTestDisplay.h"

using namespace brivaro;

namespace {

using brv::test::click;
using brv::test::typeText;

constexpr const char* kChemistry = "545584d5-9162-4011-9bc2-b9a0993666ff";

// Remembers the chooser that opened it, so the test can choose for the user.
struct RecordingPicker : FolderPicker {
    // Counts into the caller's variable rather than its own, because the picker itself is handed
    // away in a unique_ptr; the counter has to outlive the picker.
    explicit RecordingPicker(int& presented) : presented(presented) {}
    void presentView() override { ++presented; }
    void dismissView() override {}
    int& presented;
};

// Flattens a menu into one comparable list: a separator becomes "---" and a disabled entry gets
// brackets, so a heading reads "[Available Sessions]". A single comparison then checks order,
// grouping and enabled state together. The separator is tested first because its own text would
// say nothing useful.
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
        ASSERT_NO_FATAL_FAILURE(site_.start());
        // A skip inside start() leaves only start(), and the macro above returns on fatal failures
        // alone, so without this check the set-up would go on with a site that never started.
        if (IsSkipped()) return;
        courses_ = CoursesController::create(site_.controller, site_.coursesEnvironment(queue_));
        // Registered before a test signs in, so the first list cannot arrive uncounted. The lambda
        // holds this fixture, which is one reason TearDown releases the controller early.
        courses_->addCoursesUpdatedObserver([this](bool) { ++lists_; });

        // The chooser shares the login controller, settings and clock with the rest of the site.
        // Clock and settings are plain pointers into site_, which is declared first and so
        // destroyed last.
        SessionChooserController::Environment environment;
        environment.clock = &site_.clock;
        environment.coursesController = courses_;
        environment.loginController = site_.controller;
        environment.settings = &site_.settings;
        environment.serviceOptions = site_.serviceOptions();
        // realPickers_ is looked up when a picker is requested, not when the chooser is built, so
        // a test can still set it after SetUp. Otherwise the owner is kept, and the test answers
        // through it in the user's place.
        environment.folderPickerFactory = [this](BRVFolderPickerOwner& owner,
                                                 bool offline) -> std::unique_ptr<FolderPicker> {
            if (realPickers_) return realPickers_(owner, offline);
            pickerOwner_ = &owner;
            return std::make_unique<RecordingPicker>(presented_);
        };
        chooser_ = SessionChooserController::create(environment);
    }

    // Members are destroyed in reverse order, so lists_ and presented_ would go before the
    // controllers whose callbacks write to them. Dropping the chooser and then the courses
    // controller here avoids that, and the pending events run while site_ and queue_ still exist.
    void TearDown() override {
        chooser_.reset();
        courses_.reset();
        brv::test::processEvents();
    }

    brv::test::SignedInSite site_{DEVSERVER_FIXTURE};
    std::shared_ptr<brv::dispatch::SerialQueue> queue_ = std::make_shared<brv::dispatch::SerialQueue>("test.poller");
    std::shared_ptr<CoursesController> courses_;
    int lists_ = 0;
    std::shared_ptr<SessionChooserController> chooser_;
    BRVFolderPickerOwner* pickerOwner_ = nullptr;
    int presented_ = 0;
    // Set by a test that opens the real picker instead of the fake one.
    FolderPickerFactory realPickers_;
};

TEST_F(SessionChooserWidgetTest, AChosenFolderShowsOnTheButtonAndItsSessionsInTheMenu) {
    site_.signIn();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return lists_ >= 1; }));
    QWidget window;
    window.setWindowTitle("Brivaro Recorder");
    auto* folderButton = new QPushButton;
    // Both name callbacks are left empty, and the folder's name is still expected as the plain
    // button's text.
    auto* widget = new SessionChooserWidget(*chooser_, {folderButton, {}, {}}, &window);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(widget);
    layout->addStretch();
    window.resize(640, 360);
    window.move(40, 40);
    window.show();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return window.windowHandle()->isExposed(); }));
    // With no folder id the chooser stands on offline recording: there are no sessions to offer,
    // so the pull-down is disabled, while the given name stays in the field.
    chooser_->resetWithSessionGroupId(std::nullopt, std::nullopt, "Chemistry lab");
    EXPECT_EQ(folderButton->text(), "Offline Recording");
    EXPECT_FALSE(widget->sessionsButton()->isEnabled());
    EXPECT_EQ(widget->sessionNameField()->text(), "Chemistry lab");

    folderButton->click();
    ASSERT_EQ(presented_, 1);
    // The answer takes effect within the call; the checks that follow run no event loop.
    pickerOwner_->folderPickerDidSelectFolderWithID(kChemistry);
    EXPECT_EQ(folderButton->text(), "Chemistry 200");
    EXPECT_TRUE(widget->sessionsButton()->isEnabled());

    // The menu has to open without blocking, since click() must return before the wait below can
    // start.
    widget->sessionsButton()->click();
    QMenu* menu = widget->sessionsMenu();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return menu->isVisible(); }));
    // "lab 1" comes before "Lab 3" although a plain character-code sort would put it last, as
    // lower-case "l" follows both "L" and "R". "Review" stands in both groups, so a text alone
    // does not identify a session.
    EXPECT_EQ(actionTexts(*menu),
              (QStringList{"[In Progress Sessions]", "lab 1: Titration", "Lab 3: Kinetics", "Review", "---",
                           "[Available Sessions]", "Lab 2: Spectroscopy", "Review"}));
    // Under the name field, as wide as it.
    const QRect field(widget->sessionNameField()->mapToGlobal(QPoint(0, 0)), widget->sessionNameField()->size());
    EXPECT_EQ(menu->geometry().left(), field.left());
    // QRect::bottom() is top + height - 1: a field at y 100 and 30 high ends at 129, and a menu
    // starting at 129 or lower passes.
    EXPECT_GE(menu->geometry().top(), field.bottom());
    EXPECT_GE(menu->width(), field.width());

    brv::test::processEvents();
    std::filesystem::create_directories(SCREENSHOT_DIR);
    const QString shot = QString(SCREENSHOT_DIR) + "/session-chooser.png";
    // Window 0 means the whole screen; the menu is a top-level window of its own and would be
    // missing from a grab of the main window.
    const QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    ASSERT_TRUE(image.save(shot, "PNG"));
    QSet<QRgb> colours;
    // Every fourth pixel in both directions is enough to tell a drawn screen from a blank one, at
    // a sixteenth of the reads.
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 3) << "an empty screen is one colour";

    // A session from the menu fills the field and locks it.
    for (QAction* action : menu->actions())
        if (action->text() == "Lab 2: Spectroscopy") action->trigger();
    // trigger() runs the action without closing the menu as a mouse click would, so it is hidden
    // by hand.
    menu->hide();
    EXPECT_EQ(widget->sessionNameField()->text(), "Lab 2: Spectroscopy");
    EXPECT_TRUE(widget->sessionNameField()->isReadOnly());
}

// The whole row as the windows will hold it: the real picker over the real
// folder button, searching the folders API, hands its choice to the chooser,
// whose menu then lists the chosen folder's sessions from the folder list.
TEST_F(SessionChooserWidgetTest, AFolderFoundInTheRealPickerBringsItsSessionsIntoTheMenu) {
    site_.signIn();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return lists_ >= 1; }));
    auto model = BRVFoldersModel::create(site_.controller,
                                         [&](const std::string& server) { return site_.foldersClient(server); });
    QWidget window;
    window.setWindowTitle("Brivaro Recorder");
    auto* folderButton = new BRVFolderPickerButton;
    // The picker's search delay runs on this clock, so it passes only when the test advances it.
    brv::ManualClock pickerClock;
    BRVFolderPickerController::Environment pickers;
    pickers.model = model;
    pickers.loginController = site_.controller;
    pickers.clock = &pickerClock;
    pickers.openUrl = [](const std::string&) { return false; };
    // Must be set before the button is clicked, or the factory from SetUp would hand out the fake
    // picker.
    realPickers_ = folderPickerFactoryForButton(*folderButton, pickers);
    auto* widget = new SessionChooserWidget(
        *chooser_,
        {folderButton, [folderButton](const QString& name) { folderButton->showFolderWithName(name.toStdString()); },
         [folderButton] { folderButton->showOfflineRecording(); }},
        &window);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(widget);
    layout->addStretch();
    window.resize(640, 480);
    window.move(40, 40);
    window.show();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return window.windowHandle()->isExposed(); }));
    chooser_->resetWithSessionGroupId(std::nullopt, std::nullopt, "Chemistry lab");

    click(folderButton, folderButton->rect().center());
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return chooser_->folderPickerOpen(); }));
    // The search field is looked up inside the main window, while the result list below belongs to
    // a separate top-level window. QPointer turns null if the picker deletes the field.
    QPointer<BRVFolderPickerSearchField> field =
        window.findChild<BRVFolderPickerSearchField*>("folderPickerSearchField");
    ASSERT_TRUE(field && field->isVisible());
    QListWidget* list = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == "folderPickerWindow") list = top->findChild<QListWidget*>("searchTableView");
    ASSERT_TRUE(list);
    typeText(field, "Chem");
    // Steps the clock over the whole delay at once, so the typed text is searched without real
    // waiting.
    pickerClock.advance(BRVFolderPickerController::kSearchDelay);
    // The results come from the server, so the rows are polled. Only the tail of "Chemistry 200"
    // is matched, which keeps the check independent of how the row holds the typed "Chem".
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
        for (int row = 0; row < list->count(); ++row)
            if (list->item(row)->data(Qt::UserRole + 1).toString().contains("istry 200")) return true;
        return false;
    }));
    // visualItemRect() is in viewport coordinates, so the click goes to the viewport and not to
    // the list.
    for (int row = 0; row < list->count(); ++row)
        if (list->item(row)->data(Qt::UserRole + 1).toString().contains("istry 200"))
            click(list->viewport(), list->visualItemRect(list->item(row)).center());

    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !chooser_->folderPickerOpen(); }));
    ASSERT_TRUE(chooser_->selectedSessionGroup());
    EXPECT_EQ(chooser_->selectedSessionGroup()->publicID, std::optional<std::string>(kChemistry));
    EXPECT_EQ(folderButton->text(), "Chemistry 200");
    widget->sessionsButton()->click();
    QMenu* menu = widget->sessionsMenu();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return menu->isVisible(); }));
    EXPECT_TRUE(actionTexts(*menu).contains("Lab 2: Spectroscopy"));
    menu->hide();
    brv::test::processEvents();
}

}  // namespace
