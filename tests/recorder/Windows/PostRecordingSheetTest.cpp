// The post-recording sheet as a real window on the program's private Xvfb:
// a sheet on the main window that draws what it is given and forwards the
// buttons and the fields' editing. Its picture in the countdown variant is
// kept beside the test's build output.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QWindow>

#include <filesystem>
#include <string>
#include <vector>

#include "Groundwork/BRVLocalized.h"
#include "recorder/Windows/PostRecordingSheet.h"
#include "tests/recorder/Windows/XDesktopTools.h"
#include "tests/support/EventLoop.h"
#include "tests/support/WidgetInput.h"
#include "tests/support/XvfbTestDisplay.h"

using namespace brivaro;

namespace {

// Writes down what the sheet forwards.
class InputLog : public app::PostRecordingViewInput {
public:
    // Button entries are bare words and field entries carry the text after a space, all in one
    // vector, so a test can compare the order across buttons, fields and focus changes in a single
    // comparison.
    void mainButtonClicked() override { log.push_back("main"); }
    void leftButtonClicked() override { log.push_back("left"); }
    void sessionNameChanged(const std::string& text) override { log.push_back("name " + text); }
    void sessionDescriptionChanged(const std::string& text) override { log.push_back("description " + text); }
    void editingBeganOrEnded() override { log.push_back("editing"); }
    std::vector<std::string> log;
};

// Fills the texts of rows this variant hides as well, such as offlineHelp and the two keynote
// messages. It leaves leftButtonHidden and offlineHelpShown at their defaults, so a test gets
// another variant by changing a flag and a title.
app::PostRecordingContent countdownContent() {
    app::PostRecordingContent content;
    content.title = "Recording Complete";
    content.nameCaption = "Session name";
    content.folderCaption = "Located in folder";
    content.descriptionCaption = "Enter a description (optional)";
    content.sessionName = "Lecture 4";
    content.folderName = "Chemistry 200";
    content.mainButtonTitle = "Upload";
    content.leftButtonTitle = "Delete and record again";
    content.offlineHelp =
        "Offline recordings are saved on your computer and can be uploaded later in Manage Recordings";
    content.warning = "This session will automatically upload after 5 minutes of inactivity.";
    content.keynoteProcessing = "Please avoid using Keynote while we process your slides.";
    content.keynoteProcessed = "Keynote slides have been processed.";
    return content;
}

// Each test gets a fresh main window, sheet and log, so log entries never carry over from one test
// to the next.
class PostRecordingSheetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here ends SetUp at once and the test body does not run, so sheet_ is still null
        // in that case and must not be used from a TearDown without a check.
        if (!brv::test::xvfbUnavailableReason().empty()) GTEST_SKIP() << brv::test::xvfbUnavailableReason();
        mainWindow_.setWindowTitle("Brivaro Recorder");
        mainWindow_.resize(800, 600);
        mainWindow_.show();
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return mainWindow_.isVisible(); }));
        // The parent passed here deletes the sheet together with mainWindow_, so the test must not
        // delete it.
        sheet_ = new PostRecordingSheet(&mainWindow_);
    }

    // Looks through all descendants by object name and by type, so a widget of another class under
    // the same name counts as missing. A miss is reported with the name but does not stop the
    // test: null is returned, and callers that use the result at once rely on the name being
    // there.
    template <typename T>
    T* child(const char* name) {
        T* found = sheet_->findChild<T*>(name);
        EXPECT_TRUE(found) << name;
        return found;
    }
    // isVisible() is also false for a child of a hidden window, so a check that a row is hidden
    // means something only while the sheet itself is up.
    bool shows(const char* name) { return child<QWidget>(name)->isVisible(); }

    // The ASSERT inside returns from this helper only. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that the test stops too when the sheet does not open.
    void openCountdown() {
        sheet_->show(countdownContent(), input_);
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return sheet_->isVisible(); }));
    }

    QWidget mainWindow_;
    PostRecordingSheet* sheet_ = nullptr;  // owned by the main window
    InputLog input_;
};

TEST_F(PostRecordingSheetTest, CountdownVariantDrawsItsContentAsASheet) {
    ASSERT_NO_FATAL_FAILURE(openCountdown());
    // Window-modal blocks the main window under the sheet and not the other windows of the
    // application.
    EXPECT_EQ(sheet_->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet_->parentWidget(), &mainWindow_);
    EXPECT_EQ(child<QLabel>("titleLabel")->text(), "Recording Complete");
    EXPECT_EQ(child<QPushButton>("rightButton")->text(), "Upload");
    EXPECT_EQ(child<QPushButton>("leftButton")->text(), "Delete and record again");
    EXPECT_TRUE(shows("leftButton"));
    EXPECT_EQ(child<QLineEdit>("sessionNameTextField")->text(), "Lecture 4");
    EXPECT_FALSE(child<QLabel>("iconImageView")->pixmap().isNull());
    // The folder row stays hidden in every variant, its field filled all the same.
    EXPECT_FALSE(shows("sessionFolderTextField"));
    EXPECT_EQ(child<QLineEdit>("sessionFolderTextField")->text(), "Chemistry 200");
    EXPECT_FALSE(shows("offlineRecordingHelpLabel"));
    EXPECT_FALSE(shows("automaticDismissalMessageLabel"));
    EXPECT_FALSE(shows("keynoteSlidesProgressIndicator"));
    EXPECT_FALSE(shows("keynoteCompleteMessageLabel"));

    // The warning text was already part of the content; this call only brings its row into view,
    // which is why the same label was checked as hidden just before.
    sheet_->showWarning(true);
    brv::test::processEvents();
    EXPECT_TRUE(shows("automaticDismissalMessageLabel"));
    EXPECT_EQ(child<QLabel>("automaticDismissalMessageLabel")->text(),
              "This session will automatically upload after 5 minutes of inactivity.");

    // Painted into its window on the server before the picture is taken
    // (the grab goes over the same connection, after the paint).
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return sheet_->windowHandle()->isExposed(); }));
    // repaint() paints at once, where update() would only queue a paint that might come after the
    // grab.
    sheet_->repaint();
    // Window 0 stands for the whole screen, so the picture holds the main window as well as the
    // sheet.
    const QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    QSet<QRgb> colours;
    // Every fourth pixel in both directions is enough to tell a drawn screen from an empty one: at
    // 1024 by 768 that is 256 times 192, or 49152 samples, instead of 786432.
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4) colours.insert(image.pixel(x, y));
    // The set drops repeated colours, so this asks for at least four different ones among the
    // samples.
    EXPECT_GT(colours.size(), 3) << "an empty screen is one colour";
    // Creates missing parent folders too and accepts a folder that is already there. Without it
    // the save below would fail on a fresh build.
    std::filesystem::create_directories(SCREENSHOT_DIR);
    ASSERT_TRUE(image.save(QString(SCREENSHOT_DIR) + "/post-recording-countdown.png", "PNG"));
}

// Shows two variants one after the other on the same sheet with no dismiss between them, so the
// second show() has to undo what the first one hid.
TEST_F(PostRecordingSheetTest, VariantsShowAndHideTheirRows) {
    app::PostRecordingContent content = countdownContent();
    content.title = "Webcast Complete";
    content.mainButtonTitle = "Done";
    content.leftButtonHidden = true;
    sheet_->show(content, input_);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return sheet_->isVisible(); }));
    EXPECT_FALSE(shows("leftButton"));
    EXPECT_EQ(child<QPushButton>("rightButton")->text(), "Done");

    // Starts again from the full content, which puts leftButtonHidden back to its default. The
    // left button must therefore return below, after being hidden in the first variant.
    content = countdownContent();
    content.title = "Offline Recording Complete";
    content.offlineHelpShown = true;
    sheet_->show(content, input_);
    brv::test::processEvents();
    EXPECT_TRUE(shows("offlineRecordingHelpLabel"));
    EXPECT_TRUE(shows("leftButton"));

    // Walks through in progress, processed and hidden in turn. The bar and the message are checked
    // after each step, since they must never be up together and Hidden must clear both.
    sheet_->showKeynoteInfo(app::KeynoteInfo::InProgress);
    brv::test::processEvents();
    EXPECT_TRUE(shows("keynoteSlidesProgressIndicator"));
    // A bar without a range is the one that keeps moving.
    EXPECT_EQ(child<QProgressBar>("keynoteSlidesProgressIndicator")->maximum(), 0);
    EXPECT_FALSE(shows("keynoteCompleteMessageLabel"));
    sheet_->showKeynoteInfo(app::KeynoteInfo::Processed);
    brv::test::processEvents();
    EXPECT_FALSE(shows("keynoteSlidesProgressIndicator"));
    EXPECT_TRUE(shows("keynoteCompleteMessageLabel"));
    sheet_->showKeynoteInfo(app::KeynoteInfo::Hidden);
    brv::test::processEvents();
    EXPECT_FALSE(shows("keynoteSlidesProgressIndicator"));
    EXPECT_FALSE(shows("keynoteCompleteMessageLabel"));
}

TEST_F(PostRecordingSheetTest, ForwardsEditingAndButtonsAndOnlyTheControllerEndsIt) {
    ASSERT_NO_FATAL_FAILURE(openCountdown());
    auto* name = child<QLineEdit>("sessionNameTextField");
    // A click through the X server brings the sheet the focus, as a person's would.
    ASSERT_TRUE(brivaro::test::waitForPlacement(*sheet_));
    // The field's centre is turned into screen coordinates because the pointer belongs to the X
    // server. That is also why the sheet's placement is awaited first: a point worked out before
    // the window settles could miss the field.
    brivaro::test::pointerTo(brivaro::test::screenPoint(*name, name->rect().center()));
    brivaro::test::pointerButton(true);
    brivaro::test::pointerButton(false);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return name->hasFocus(); }));
    // With "Lecture 4" selected, the first key replaces it, so the log gets "name A" and then
    // "name Ab". Without the selection the old text would still be in the entries.
    name->selectAll();
    brv::test::typeText(name, "Ab");
    // Moving the focus gives two "editing" entries, one for the name field's end and one for the
    // description's beginning.
    child<QLineEdit>("sessionDescriptionTextField")->setFocus();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !name->hasFocus(); }));
    brv::test::processEvents();
    // The content sets no description, so the field starts empty and one key gives exactly
    // "description x".
    brv::test::typeText(child<QLineEdit>("sessionDescriptionTextField"), "x");
    // click() emits the button's signal directly and does not move the focus, so no further
    // "editing" entry comes between "description x" and "main".
    child<QPushButton>("rightButton")->click();
    child<QPushButton>("leftButton")->click();
    EXPECT_EQ(input_.log, (std::vector<std::string>{"editing", "name A", "name Ab", "editing", "editing",
                                                    "description x", "main", "left"}));

    // Escape and the window's close leave the sheet up.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // sendEvent hands the key straight to the sheet and returns after it is handled, whichever
    // widget has the focus.
    QApplication::sendEvent(sheet_, &escape);
    sheet_->close();
    brv::test::processEvents();
    EXPECT_TRUE(sheet_->isVisible());

    // The controller's way to end the sheet, and the only one of the three tried here that hides
    // it.
    sheet_->dismiss();
    brv::test::processEvents();
    EXPECT_FALSE(sheet_->isVisible());
    // Nothing is forwarded after the end.
    const std::size_t before = input_.log.size();
    // click() works on a hidden button as long as it is enabled, so an unchanged log shows that
    // the sheet itself has stopped forwarding.
    child<QPushButton>("rightButton")->click();
    EXPECT_EQ(input_.log.size(), before);
}

// The delete question is a sheet on the sheet; its answer comes back later,
// as the index of the button pressed.
TEST_F(PostRecordingSheetTest, AlertOnTheSheetAnswersWithTheButtonsIndex) {
    ASSERT_NO_FATAL_FAILURE(openCountdown());
    app::AppAlert alert;
    alert.style = app::AppAlert::Style::Critical;
    alert.title = "Delete recording?";
    alert.informativeText = "This recording has not yet been uploaded. Are you sure you want to delete it?";
    alert.buttons = {"Cancel", "Delete"};
    // One way of answering the alert: the button to press, or -1 for the key, and the index the
    // callback must receive.
    struct Press {
        const char* name;
        int button;  // -1: Escape
        std::size_t answer;
    };
    // Cancel is button 0 and answers 0, Delete is button 1 and answers 1. Escape presses no button
    // and must still answer 0, the same as Cancel, so that leaving the question never deletes.
    for (const Press press : {Press{"Cancel", 0, 0}, Press{"Delete", 1, 1}, Press{"Escape", -1, 0}}) {
        SCOPED_TRACE(press.name);
        // A new vector for each round. The callback holds a reference to it, so the round waits
        // for the answer before the vector goes out of scope.
        std::vector<std::size_t> answers;
        sheet_->runAlert(alert, [&](std::size_t button) { answers.push_back(button); });
        // The one showing now, not a box of an earlier answer on its way out.
        QMessageBox* box = nullptr;
        for (QMessageBox* candidate : sheet_->findChildren<QMessageBox*>())
            if (candidate->isVisible()) box = candidate;
        ASSERT_TRUE(box);
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return box->isVisible(); }));
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        EXPECT_EQ(box->text(), "Delete recording?");
        QStringList titles;
        for (QAbstractButton* button : box->buttons()) titles << button->text();
        // Checks the order as well as the texts, because the press below picks its button by
        // position in this same list.
        EXPECT_EQ(titles, (QStringList{"Cancel", "Delete"}));
        if (press.button >= 0) {
            box->buttons().at(press.button)->click();
        } else {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(box, &escape);
        }
        // The answer has to come through the event loop, after the click or key has been handled,
        // so nothing may have arrived yet.
        EXPECT_TRUE(answers.empty()) << "answered inside the click";
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !answers.empty(); }));
        // Comparing whole vectors also catches a second answer to the same question, not just a
        // wrong index.
        EXPECT_EQ(answers, std::vector<std::size_t>{press.answer});
        EXPECT_TRUE(sheet_->isVisible());
        // Lets events left over from this round run before the next round opens its own box.
        brv::test::processEvents();
    }
}

}  // namespace
