// The Preferences window as a real X11 window on the program's own Xvfb, with
// its real controller over first-run settings of the test's own: the texts it shows, OK
// keeps the edits, Cancel drops them. A picture of it is kept in the build's
// screenshots folder.
#include "recorder/Windows/PreferencesWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWindow>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "recorder/App/PreferencesController.h"
#include "tests/recorder/App/PreferencesTestSetup.h"
#include "tests/support/EventLoop.h"
#include "tests/support/WidgetInput.h"
#include "tests/support/XvfbTestDisplay.h"

namespace {

namespace fs = std::filesystem;
using brivaro::PreferencesWindow;
using brivaro::app::PreferencesController;
using brivaro::test::storedBool;
using brv::test::click;

class PreferencesWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // After a skip the test body does not run, and window_ and controller_ are both still
        // null.
        if (!brv::test::xvfbUnavailableReason().empty()) GTEST_SKIP() << brv::test::xvfbUnavailableReason();
        mainWindow_.setWindowTitle("Brivaro Recorder");
        mainWindow_.resize(800, 600);
        mainWindow_.show();
        // mainWindow_ owns the window through the parent link, so there is no delete in the
        // fixture.
        window_ = new PreferencesWindow(&mainWindow_);
        PreferencesController::Options options;
        // Becomes the folder the field shows until another one is stored, which the tests compare
        // against world_.defaultRoot.
        options.defaultRecordingDirectory = world_.defaultRoot.string();
        // Only a plain pointer is handed over; world_ keeps the ownership.
        options.permissionsHelper = world_.permissionsHelper.get();
        // The controller works on the window it is given, so the window has to be made first.
        // awake() then runs once, before the first showPreferences().
        controller_ = std::make_unique<PreferencesController>(*world_.context, *window_, options);
        controller_->awake();
    }

    // windowHandle() is null until the native window has been created, so it is tested before
    // isExposed() is asked. Exposure matters because the tests click at positions and take a
    // picture. The helper can be called again after the window has closed.
    void openWindow() {
        controller_->showPreferences();
        ASSERT_TRUE(brv::test::runEventLoopUntil(
            [&] { return window_->isVisible() && window_->windowHandle() && window_->windowHandle()->isExposed(); }));
    }

    template <typename Widget>
    Widget* child(const char* name) {
        auto* widget = window_->findChild<Widget*>(name);
        EXPECT_TRUE(widget) << name;
        return widget;
    }

    // On the box and its text: the rest of a checkbox's row takes no click.
    void toggle(const char* boxName) {
        QCheckBox* box = child<QCheckBox>(boxName);
        ASSERT_TRUE(box);
        // initFrom copies the box's rectangle, state and font into the option. Without it the
        // style would work out the click area from an empty rectangle and the click could land
        // anywhere.
        QStyleOptionButton option;
        option.initFrom(box);
        click(box, box->style()->subElementRect(QStyle::SE_CheckBoxClickRect, &option, box).center());
    }

    // A disabled button swallows clicks silently, so that is checked first and reported by name
    // instead of showing up later as a wait that runs out.
    void press(const char* buttonName) {
        QPushButton* button = child<QPushButton>(buttonName);
        ASSERT_TRUE(button && button->isEnabled()) << buttonName;
        click(button, button->rect().center());
    }

    // Members are destroyed in reverse order: the controller goes first, then the main window with
    // the Preferences window in it, and world_ last. The controller refers to both of the others,
    // so this order must be kept.
    brivaro::test::PreferencesTestSetup world_;
    QWidget mainWindow_;
    PreferencesWindow* window_ = nullptr;
    std::unique_ptr<PreferencesController> controller_;
};

TEST_F(PreferencesWindowTest, ShowsItsTextsAndOkKeepsTheEdits) {
    ASSERT_NO_FATAL_FAILURE(openWindow());
    EXPECT_EQ(window_->windowTitle(), "Brivaro Preferences");
    EXPECT_EQ(window_->windowModality(), Qt::WindowModal);
    EXPECT_EQ(window_->parentWidget(), &mainWindow_);
    const std::map<std::string, QString> labels = {
        {"primaryQualityLabel", "Primary Video Quality"},
        {"secondaryQualityLabel", "Secondary Video Quality"},
        {"recordingFolderLabel", "Local Recording Folder"},
    };
    for (const auto& [name, text] : labels) EXPECT_EQ(child<QLabel>(name.c_str())->text(), text);
    const std::map<std::string, QString> buttons = {
        {"browseButton", "Browse\u2026"},
        {"okButton", "OK"},
        {"cancelButton", "Cancel"},
        {"hotkeysCheckbox", "Enable Recording Hotkeys"},
        {"autoUploadCheckbox", "Upload Recordings Automatically"},
        {"screenPreviewCheckbox", "Disable preview of screen capture (check this only when Brivaro support advises)"},
        {"mediaConfigurationCheckbox",
         "Use the latest media configuration (uncheck this only when Brivaro support advises)"},
        {"legacyLoginCheckbox", "Use the legacy login (check this only when Brivaro support advises)"},
    };
    // Looking the names up as QAbstractButton lets one table cover push buttons and check boxes
    // alike.
    for (const auto& [name, text] : buttons) EXPECT_EQ(child<QAbstractButton>(name.c_str())->text(), text);
    EXPECT_EQ(child<QLineEdit>("recordingFolderField")->text().toStdString(), world_.defaultRoot.string());
    // Nothing has been chosen yet, so these are the values for a first run.
    EXPECT_EQ(child<QComboBox>("primaryQualityMenu")->currentText(), "Standard (motion)");
    EXPECT_EQ(child<QComboBox>("secondaryQualityMenu")->currentText(), "Standard (resolution)");
    EXPECT_TRUE(child<QCheckBox>("autoUploadCheckbox")->isChecked());
    EXPECT_TRUE(child<QCheckBox>("mediaConfigurationCheckbox")->isChecked());
    // Runs the waiting layout and paint events before the picture is taken.
    brv::test::processEvents();

    fs::create_directories(SCREENSHOT_DIR);
    const QString shot = QString(SCREENSHOT_DIR) + "/preferences.png";
    const QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    ASSERT_TRUE(image.save(shot, "PNG"));

    // While a check runs, every control waits but the legacy-login box.
    controller_->setControlsEnabled(false);
    for (const char* name :
         {"primaryQualityMenu", "secondaryQualityMenu", "recordingFolderField", "browseButton", "hotkeysCheckbox",
          "autoUploadCheckbox", "screenPreviewCheckbox", "mediaConfigurationCheckbox", "okButton", "cancelButton"})
        EXPECT_FALSE(child<QWidget>(name)->isEnabled()) << name;
    EXPECT_TRUE(child<QWidget>("legacyLoginCheckbox")->isEnabled());
    // The clicks that follow need enabled controls, so the block is lifted again here.
    controller_->setControlsEnabled(true);

    ASSERT_NO_FATAL_FAILURE(toggle("autoUploadCheckbox"));
    ASSERT_NO_FATAL_FAILURE(toggle("legacyLoginCheckbox"));
    EXPECT_FALSE(child<QCheckBox>("autoUploadCheckbox")->isChecked());
    // The box already shows the new state while the stored value is still the old one.
    EXPECT_EQ(storedBool(*world_.settings, "AutoUpload"), true) << "an edit waits for OK";
    QComboBox* primary = child<QComboBox>("primaryQualityMenu");
    // Setting the index from code changes the selection but does not emit activated, which Qt
    // keeps for a choice made by the user. The test therefore emits it by hand, so that the window
    // hears of the choice.
    primary->setCurrentIndex(2);
    emit primary->activated(2);

    ASSERT_NO_FATAL_FAILURE(press("okButton"));
    // Waits for the controls as well as for the window to go, since the controls are off while a
    // check runs. With both true, the work behind OK is over and the settings can be read.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !window_->isVisible() && controller_->controlsEnabled(); }));
    brv::test::processEvents();
    EXPECT_EQ(storedBool(*world_.settings, "AutoUpload"), false);
    EXPECT_EQ(storedBool(*world_.settings, "BRVUseLegacyLoginMethod"), true);
    // The third entry of the menu, index 2, has to be stored under this name and not as a number.
    EXPECT_EQ(world_.settings->stringForKey("VideoQuality_PrimaryDevice"), "BRVRVideoQualitySettings_HighMotion");
    // One OK with several edits gives a single notice to the recording window, not one for each
    // edit.
    EXPECT_EQ(world_.recordingWindow.preferencesUpdated, 1);
}

TEST_F(PreferencesWindowTest, CancelDropsTheEditsAndBrowseFillsTheField) {
    ASSERT_NO_FATAL_FAILURE(openWindow());
    ASSERT_NO_FATAL_FAILURE(toggle("hotkeysCheckbox"));
    EXPECT_FALSE(child<QCheckBox>("hotkeysCheckbox")->isChecked());

    // The folder has to exist on disk for the panel to be able to open in it.
    fs::create_directories(world_.videos / "Lectures");
    child<QLineEdit>("recordingFolderField")->setText(QString::fromStdString((world_.videos / "Lectures").string()));
    // The panel starts in the folder that the field names at this moment, not in the stored one,
    // which is still the default.
    ASSERT_NO_FATAL_FAILURE(press("browseButton"));
    QFileDialog* panel = nullptr;
    // The panel is looked up again on each pass because it may not exist yet when the wait begins.
    // The pointer it leaves in panel is used for the rest of the test.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
        panel = window_->findChild<QFileDialog*>("recordingFolderPanel");
        return panel && panel->isVisible();
    }));
    // Qt's own dialog is made of widgets that the test can find and click; a native one would
    // offer none.
    EXPECT_TRUE(panel->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(panel->fileMode(), QFileDialog::Directory);
    EXPECT_EQ(panel->directory().absolutePath().toStdString(), (world_.videos / "Lectures").string());
    // Moves up from Lectures to its parent, so that accepting the panel must change the field's
    // text.
    panel->setDirectory(QString::fromStdString(world_.videos.string()));
    auto* panelButtons = panel->findChild<QDialogButtonBox*>();
    // button() gives null when the box has no such standard button, so it is checked before the
    // click.
    ASSERT_TRUE(panelButtons && panelButtons->button(QDialogButtonBox::Open));
    QPushButton* choose = panelButtons->button(QDialogButtonBox::Open);
    click(choose, choose->rect().center());
    ASSERT_TRUE(brv::test::runEventLoopUntil(
        [&] { return child<QLineEdit>("recordingFolderField")->text().toStdString() == world_.videos.string(); }));

    ASSERT_NO_FATAL_FAILURE(press("cancelButton"));
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !window_->isVisible(); }));
    brv::test::processEvents();
    // Neither the unticked box nor the browsed folder may have reached the settings, and the
    // recording window has had no notice.
    EXPECT_EQ(storedBool(*world_.settings, "HOTKEYS_ENABLED"), true);
    EXPECT_EQ(world_.settings->stringForKey("RecordingFolder"), world_.defaultRoot.string());
    EXPECT_EQ(world_.recordingWindow.preferencesUpdated, 0);

    // Opens the same window again with the same controller. The dropped edits were still in its
    // widgets when it closed, so showing the default folder and a ticked box means the controls
    // were filled afresh from the settings.
    ASSERT_NO_FATAL_FAILURE(openWindow());
    EXPECT_EQ(child<QLineEdit>("recordingFolderField")->text().toStdString(), world_.defaultRoot.string());
    EXPECT_TRUE(child<QCheckBox>("hotkeysCheckbox")->isChecked());
}

}  // namespace
