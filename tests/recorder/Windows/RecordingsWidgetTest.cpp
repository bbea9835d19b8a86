// The Manage Recordings view as a real X11 window on the program's private
// Xvfb, in five states of its list: empty, ready to upload, uploading,
// paused and failed. Each named control that the state shows is visible and
// lies inside the window, the texts are the window's own, and a picture of
// each state is kept beside the build output for people to look at.

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QToolButton>
#include <QWindow>

#include <filesystem>
#include <fstream>

#include "recorder/App/RecordingActions.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingState.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/Stream.h"
#include "recorder/Windows/RecordingsWidget.h"
#include "tests/recorder/Library/FakeLibraryEnvironment.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestFiles.h"
#include "tests/support/XvfbTestDisplay.h"

namespace brivaro {
namespace {

using recorder::Recording;

// One row of the table at the end: what the recording looks like and the name used for both the
// test and its picture.
struct State {
    const char* name;
    std::optional<int32_t> state;  // none: the empty list
    bool finalized;
    bool hasSession;
};

// Only names that hold in all five states belong here. A control that depends on the state is
// added in the test itself.
const char* kAlwaysShown[] = {"ManageRecordingsView",  "createRecordingButton", "signedInStatusMessageLabel",
                              "signOutButton",         "recordingsShownLabel",  "recordingDetailsBox",
                              "recordingFolderLabel",  "recordingSessionLabel", "recordingStreamsLabel",
                              "recordingWebcastLabel", "recordingStatusLabel",  "linksLabel",
                              "previewLabel",          "actionControl",         "streamPreviewChooserControl"};

// Runs the same test once for each State, each time with a new temporary folder, store and widget.
class RecordingsWidgetTest : public ::testing::TestWithParam<State> {
protected:
    void SetUp() override {
        if (!brv::test::xvfbUnavailableReason().empty()) GTEST_SKIP() << brv::test::xvfbUnavailableReason();
        environment_ = std::make_unique<recorder::test::FakeLibraryEnvironment>(dir_.path());
        // Keeps the recordings inside the temporary folder, so that the test does not touch the
        // user's own.
        environment_->settings().setString("RecordingFolder", (dir_.path() / "Recordings").string());
        brv::Error error;
        // A failed open gives a null store and the reason in error, which the next line prints.
        // The store is given the environment by reference, so the environment must outlive it.
        store_ = recorder::RecordingStore::open((dir_.path() / "store.sqlite").string(), *environment_, &error);
        ASSERT_TRUE(store_) << error.message();
    }
    // The widget goes before the store because it was given plain pointers to recordings that live
    // in the store. This runs after a skip too, when both are null and reset() does nothing.
    void TearDown() override {
        widget_.reset();
        store_.reset();
    }

    // Declared first and so destroyed last, after the store that keeps its file in this folder has
    // been closed.
    brv::test::TempDir dir_{"recordings-widget"};
    std::unique_ptr<recorder::test::FakeLibraryEnvironment> environment_;
    std::unique_ptr<recorder::RecordingStore> store_;
    std::unique_ptr<RecordingsWidget> widget_;
};

TEST_P(RecordingsWidgetTest, NamedControlsShowInsideTheWindowWithTheirTexts) {
    if (IsSkipped()) return;
    const State& param = GetParam();
    std::vector<Recording*> rows;
    // With no state the block is passed over and rows stays empty, which is the whole setup of the
    // empty list.
    if (param.state) {
        Recording* r = Recording::insertInManagedObjectContext(*store_);
        r->setState(*param.state);
        r->setIsFinalized(param.finalized);
        r->setSessionName("Chemistry lecture");
        r->setStartTime(std::chrono::system_clock::now());
        // Uploading, paused and failed recordings have a session here; the one ready to upload has
        // none yet.
        if (param.hasSession) {
            r->setSessionID("61B5C31D-DE79-44BF-BF77-B5BD30B3F307");
            r->setSessionGroupID("545584D5-9162-4011-9BC2-B9A0993666FF");
            r->setSessionGroupName("Chemistry 200");
        }
        if (*param.state == recorder::BRVRecordingStateFailed) r->setFaultString("The server refused the upload.");
        // Saved before the widget sees the row, so a record that the store refuses stops the test
        // here.
        ASSERT_TRUE(store_->save());
        rows.push_back(r);
    }
    // Built from the same parameter as the record, so that the action fits the row on show. For
    // the empty list the state stays unset.
    app::RecordingActions::Inputs inputs;
    inputs.state = param.state;
    inputs.isFinalized = param.finalized;
    inputs.hasSessionId = param.hasSession;
    inputs.loggedIn = true;
    // The expected label and its enabled flag come from the real rules. The checks further down
    // therefore prove that the widget shows what it is given, not that the rules choose the right
    // action.
    app::RecordingActions::Current action = app::RecordingActions::currentAction(inputs);

    widget_ = std::make_unique<RecordingsWidget>();
    widget_->setWindowTitle("Manage Recordings");
    widget_->showRecordings(rows);
    // Selects the first row, or clears the selection when there is none, since index 0 would not
    // exist in an empty list.
    widget_->selectRow(rows.empty() ? std::nullopt : std::optional<std::size_t>(0));
    widget_->showActionButton(action.label, action.enabled);
    widget_->showSignedIn(true, "Signed in to site.example");
    // Given in every state, not just the empty one. Whether it is seen depends on the list, so the
    // label is expected only when rows is empty.
    widget_->showNoRecordingsMessage("You currently have no recordings on your system.",
                                     std::string("https://site.example/Brivaro/Pages/Sessions/List.aspx"));
    widget_->show();
    ASSERT_TRUE(
        brv::test::runEventLoopUntil([&] { return widget_->isVisible() && widget_->windowHandle()->isExposed(); }));
    brv::test::processEvents();

    std::vector<const char*> shown(std::begin(kAlwaysShown), std::end(kAlwaysShown));
    // The message and the table take each other's place, so just one of them is added to the names
    // that must show.
    shown.push_back(rows.empty() ? "noRecordingsMessageLabel" : "recordingsTableView");
    const QRect window = widget_->rect();
    for (const char* name : shown) {
        SCOPED_TRACE(name);
        // findChild searches the descendants and not the widget itself, so the view's own name has
        // to be answered separately.
        QWidget* control =
            std::string(name) == "ManageRecordingsView" ? widget_.get() : widget_->findChild<QWidget*>(name);
        // Stops the test at a missing control, with its name in the trace, because the lines below
        // use the pointer.
        ASSERT_NE(control, nullptr);
        EXPECT_TRUE(control->isVisible());
        // Moves the control's rectangle into the window's coordinates, whatever containers lie
        // between. The whole of it must fit: in a window 800 wide, a control 120 wide at x 700
        // would reach pixel 819, past the last one at 799, and fail.
        QRect inWindow(control->mapTo(widget_.get(), QPoint(0, 0)), control->size());
        EXPECT_TRUE(window.contains(inWindow))
            << inWindow.x() << "," << inWindow.y() << " " << inWindow.width() << "x" << inWindow.height();
    }
    // The first two belong to the signed-out view, and showSignedIn(true) was called above. The
    // other two must stay hidden in all five states.
    for (const char* hidden : {"signedOutStatusMessageLabel", "signInButton", "uploadControl", "sessionChooser"}) {
        SCOPED_TRACE(hidden);
        EXPECT_FALSE(widget_->findChild<QWidget*>(hidden)->isVisible());
    }

    // The action control is made of two tool buttons told apart by the number after the dot: 0
    // carries the current action and 1 the fixed "Actions" text.
    auto* actionButton = widget_->findChild<QToolButton*>("actionControl.0");
    EXPECT_EQ(actionButton->text().toStdString(), action.label);
    EXPECT_EQ(actionButton->isEnabled(), action.enabled);
    EXPECT_EQ(widget_->findChild<QToolButton*>("actionControl.1")->text(), "Actions");
    EXPECT_EQ(widget_->findChild<QPushButton*>("createRecordingButton")->text(), "Create New Recording");
    EXPECT_EQ(widget_->findChild<QLabel*>("recordingsShownLabel")->text(),
              "Only recordings stored on this computer are shown below.");
    EXPECT_EQ(widget_->findChild<QGroupBox*>("recordingDetailsBox")->title(), "Recording Details");
    EXPECT_EQ(widget_->findChild<QLabel*>("signedInStatusMessageLabel")->text(), "Signed in to site.example");
    // The model is there in the empty state as well, so the headers are checked in all five.
    QAbstractItemModel* model = widget_->findChild<QTableView*>("recordingsTableView")->model();
    QStringList headers;
    for (int c = 0; c < model->columnCount(); ++c) headers << model->headerData(c, Qt::Horizontal).toString();
    EXPECT_EQ(headers, (QStringList{"Session", "Date", "Length", "Status"}));
    if (!rows.empty()) {
        // Columns follow the headers above: 3 is Status and 0 is Session. The expected status is
        // asked of the recording itself, so a change of wording there needs no change here.
        EXPECT_EQ(model->data(model->index(0, 3)).toString().toStdString(), rows[0]->DetailedStatus());
        EXPECT_EQ(model->data(model->index(0, 0)).toString(), "Chemistry lecture");
    } else {
        // The address passed to showNoRecordingsMessage has to come out as a link inside the
        // label's text.
        EXPECT_TRUE(widget_->findChild<QLabel*>("noRecordingsMessageLabel")
                        ->text()
                        .contains("href=\"https://site.example/Brivaro/Pages/Sessions/List.aspx\""));
    }

    std::filesystem::create_directories(SCREENSHOT_DIR);
    // The state's name keeps the five pictures apart; with one shared name each run would
    // overwrite the last.
    const QString shot = QString(SCREENSHOT_DIR) + "/manage-recordings-" + param.name + ".png";
    const QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    ASSERT_TRUE(image.save(shot, "PNG"));
}

// The lambda turns each name into the test's suffix, as in FiveStates/RecordingsWidgetTest with
// /empty at the end. googletest wants these names unique and made of letters, digits and
// underscores, which a new state must respect.
INSTANTIATE_TEST_SUITE_P(FiveStates, RecordingsWidgetTest,
                         ::testing::Values(State{"empty", std::nullopt, false, false},
                                           State{"ready", recorder::BRVRecordingStateReadyToUpload, false, false},
                                           State{"uploading", recorder::BRVRecordingStateUploading, true, true},
                                           State{"paused", recorder::BRVRecordingStatePaused, true, true},
                                           State{"failed", recorder::BRVRecordingStateFailed, false, true}),
                         [](const ::testing::TestParamInfo<State>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brivaro
