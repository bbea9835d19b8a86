// The post-recording sheet's decisions with a fake sheet, over a real
// sign-in coordinator against devserver (private bus and keyring), a real
// store, and every delay on the site's manual clock.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "recorder/App/AppContext.h"
#include "recorder/App/AppEnvironment.h"
#include "recorder/App/BRVPostRecordingViewController.h"
#include "recorder/App/DeckhandExtraction.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/Stream.h"
#include "recorder/Services/SettingsKeys.h"
#include "tests/support/EventLoop.h"
#include "tests/support/FakeAlertPresenter.h"
#include "tests/support/SignedInSite.h"

using namespace brivaro;
using namespace brivaro::app;

namespace {

// Stands in for the sheet. It keeps what the controller shows, and tests type and click through
// the input pointer that show() delivers.
class FakeView : public PostRecordingView {
public:
    void show(const PostRecordingContent& shown, PostRecordingViewInput& from) override {
        content = shown;
        input = &from;
        ++shows;
    }
    void showWarning(bool shown) override { warningShown = shown; }
    void showKeynoteInfo(KeynoteInfo info) override { keynote.push_back(info); }
    void runAlert(const AppAlert& alert, std::function<void(std::size_t)> answered) override {
        alerts.runAlert(alert, std::move(answered));
    }
    // Counted rather than flagged, so that a second dismissal shows up as 2.
    void dismiss() override { ++dismissals; }

    PostRecordingContent content;
    // Null until show() runs, so a test may use it only after the sheet has opened.
    PostRecordingViewInput* input = nullptr;
    int shows = 0;
    int dismissals = 0;
    bool warningShown = false;
    // The whole history in order, which lets a test tell a row that was hidden again from one that
    // was never reported.
    std::vector<KeynoteInfo> keynote;
    test::FakeAlertPresenter alerts;
};

class FakeDeckhand : public DeckhandExtraction {
public:
    // Does nothing and never calls back; a test decides when extraction ends by calling
    // finishExtraction().
    void extractPresentation(recorder::Stream&, recorder::Recording&,
                             std::function<void(const std::optional<brv::Error>&)>) override {}
    int addExtractionFinishedObserver(std::function<void()> observer) override {
        // Tokens start at 1 and only grow, so a removed observer's token is not given out again.
        observers[++last] = std::move(observer);
        return last;
    }
    void removeExtractionFinishedObserver(int token) override { observers.erase(token); }
    // As the service does it: every observer later, on the main queue.
    void finishExtraction() {
        // Posting instead of calling means the observers run in a later settle(), and none of them
        // can change the map during this loop.
        for (auto& [token, observer] : observers) brv::dispatch::mainQueue().async(observer);
    }
    std::map<int, std::function<void()>> observers;
    int last = 0;
};

// One recording's situation when its sheet opens.
struct Situation {
    // The defaults are the countdown case, so present({}) opens a sheet that uploads by itself
    // after five minutes. The tables fill these fields by position.
    bool signedIn = true;
    bool hasServer = true;
    bool autoUpload = true;
    bool webcast = false;
};

class PostRecordingViewControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(site_.start());
        // A skip inside start() leaves only that function, and the macro above catches failures
        // but not skips, so it has to be checked here.
        if (IsSkipped()) return;
        AppEnvironment::Options options;
        // Settings, recordings and the store all live in the site's temporary folder, away from
        // the user's own files.
        options.settingsPath = (site_.dir.path() / "Environment.ini").string();
        options.recordingFolder = (site_.dir.path() / "Recordings").string();
        environment_ = std::make_unique<AppEnvironment>(options, site_.clock);
        brv::Error error;
        store_ = recorder::RecordingStore::open((site_.dir.path() / "Brivaro Recorder.sqlite").string(), *environment_,
                                                &error);
        ASSERT_TRUE(store_) << error.message();
        // Filled by position, so the order must match AppContext. The store is handed over as a
        // function that dereferences store_ when called, which is why store_ is opened and checked
        // first.
        context_ = std::make_unique<AppContext>(
            AppContext{site_.clock, site_.settings, *environment_, site_.controller, presenter_,
                       std::make_shared<brv::dispatch::SerialQueue>("test.zip"),
                       std::make_shared<brv::dispatch::SerialQueue>("test.poller"), zipGroup_,
                       [this]() -> recorder::RecordingStore& { return *store_; }, [] { return nullptr; }});
        context_->deckhand = &deckhand_;
    }

    void TearDown() override {
        // The controller goes first, so whatever is still posted runs without it but while the
        // view, store and context exist.
        controller_.reset();
        brv::test::processEvents();
    }

    // Puts the site and a fresh recording named "Lecture 4" into `situation`
    // and opens its sheet.
    void present(const Situation& situation) {
        // Signs in or out only when the state differs, so rows that share a state do not repeat
        // the exchange with the server.
        if (situation.signedIn != site_.controller->loggedIn()) {
            if (situation.signedIn)
                ASSERT_NO_FATAL_FAILURE(site_.signIn());
            else
                ASSERT_NO_FATAL_FAILURE(site_.signOut());
        }
        site_.settings.setBool(settingkeys::kAutoUpload, situation.autoUpload);
        // Each call adds a new recording, so nothing an earlier sheet stored can show in this one.
        // Its fields are set before open(), which builds the sheet from them.
        recording_ = recorder::Recording::insertInManagedObjectContext(*store_);
        recording_->setSessionName(std::string("Lecture 4"));
        recording_->setSessionGroupName(std::string("Chemistry"));
        if (situation.hasServer) recording_->setServer(site_.controller->server());
        recording_->setIsBroadcast(situation.webcast);
        open();
    }

    void open() {
        // Also called directly by tests that change the recording after present() and need a sheet
        // that shows the change. The old controller has to go before the view it refers to is
        // replaced.
        controller_.reset();
        view_ = std::make_unique<FakeView>();
        // Cleared so that the check in the callback below is per sheet: one result each, and a
        // second is a failure.
        result_.reset();
        controller_ = std::make_unique<BRVPostRecordingViewController>(*context_, *recording_, *view_);
        controller_->present([this](BRVPostRecordingViewResult result) {
            EXPECT_FALSE(result_) << "finished twice";
            result_ = result;
        });
        // Presenting has to show the sheet at once, without waiting for the event loop, and
        // exactly once.
        ASSERT_EQ(view_->shows, 1);
    }

    // Moves the clock to `seconds` after the sheet opened and lets what fell due run.
    void advanceTo(double seconds) {
        // Turns a time since opening into a step. With the sheet opened at 50 and the clock at
        // 169, advanceTo(120) moves it by 120 - (169 - 50) = 1 second. Needs markOpened() first,
        // and times that do not go backwards within one sheet.
        site_.clock.advance(seconds - (site_.clock.elapsed() - openedAt_));
        settle();
    }
    // To be called right after the sheet opens, before the clock moves; otherwise advanceTo()
    // counts from an earlier sheet or from zero.
    void markOpened() { openedAt_ = site_.clock.elapsed(); }

    // Runs what is posted, and what that posts in turn.
    static void settle() {
        brv::test::processEvents();
        // Repeats until a pass runs nothing, because a task may post another one.
        while (brv::dispatch::runPendingMainQueueTasks() > 0) {}
    }

    // Declared first and so destroyed last: the environment and context are built from its clock,
    // settings and sign-in controller. Further down, view_ precedes controller_ for the same
    // reason.
    brv::test::SignedInSite site_{DEVSERVER_FIXTURE};
    std::unique_ptr<AppEnvironment> environment_;
    std::unique_ptr<recorder::RecordingStore> store_;
    test::FakeAlertPresenter presenter_;
    brv::dispatch::Group zipGroup_;
    FakeDeckhand deckhand_;
    std::unique_ptr<AppContext> context_;
    recorder::Recording* recording_ = nullptr;
    std::unique_ptr<FakeView> view_;
    std::unique_ptr<BRVPostRecordingViewController> controller_;
    std::optional<BRVPostRecordingViewResult> result_;
    double openedAt_ = 0;
};

// Each variant's title, buttons and help, and whether the sheet ends by
// itself after five minutes, and with what.
TEST_F(PostRecordingViewControllerTest, VariantFollowsSignInServerAutoUploadAndWebcast) {
    if (IsSkipped()) return;
    // Being a webcast outweighs being offline: the signed-out webcast has the webcast title, no
    // help and no left button. A countdown needs sign-in, a server and automatic upload together,
    // and ends in Upload for a recording but Done for a webcast.
    struct Row {
        const char* name;
        Situation situation;
        const char* title;
        const char* mainButton;
        bool leftHidden;
        bool helpShown;
        std::optional<BRVPostRecordingViewResult> afterFiveMinutes;
    };
    // Signed-out rows first: the site signs in once, on the first row that needs it.
    const Row rows[] = {
        {"signed out", {false, true, true, false}, "Offline Recording Complete", "Done", false, true, std::nullopt},
        {"webcast signed out", {false, true, true, true}, "Webcast Complete", "Done", true, false, std::nullopt},
        {"no server", {true, false, true, false}, "Offline Recording Complete", "Done", false, true, std::nullopt},
        {"countdown", {true, true, true, false}, "Recording Complete", "Upload", false, false, Upload},
        {"webcast countdown", {true, true, true, true}, "Webcast Complete", "Done", true, false, Done},
        {"automatic upload off", {true, true, false, false}, "Recording Complete", "Done", false, false, std::nullopt},
        {"webcast, automatic upload off",
         {true, true, false, true},
         "Webcast Complete",
         "Done",
         true,
         false,
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(present(row.situation));
        // The clock runs on from row to row, so each sheet needs its own starting point for the
        // 300 seconds.
        markOpened();
        const PostRecordingContent& content = view_->content;
        EXPECT_EQ(content.title, row.title);
        EXPECT_EQ(content.mainButtonTitle, row.mainButton);
        EXPECT_EQ(content.leftButtonHidden, row.leftHidden);
        EXPECT_EQ(content.offlineHelpShown, row.helpShown);
        EXPECT_EQ(content.leftButtonTitle, "Delete and record again");
        EXPECT_EQ(content.sessionName, "Lecture 4");
        EXPECT_EQ(content.folderName, "Chemistry");

        advanceTo(300);
        // Compares two optionals, so a row with nullopt demands that the sheet is still open.
        EXPECT_EQ(result_, row.afterFiveMinutes);
        EXPECT_EQ(view_->dismissals, row.afterFiveMinutes ? 1 : 0);
        if (!row.afterFiveMinutes) {
            // Without a countdown only a button ends the sheet.
            view_->input->mainButtonClicked();
            settle();
            EXPECT_EQ(result_, Done);
        }
    }
}

TEST_F(PostRecordingViewControllerTest, WarnsAtTwoMinutesAndUploadsAtFiveWithWhatWasTyped) {
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(present({}));
    markOpened();
    // Typing alone does not stop the countdown: editing's begin and end do.
    view_->input->sessionNameChanged("Lecture 4b");
    view_->input->sessionDescriptionChanged("Acids and bases");

    // Both limits are tested from each side: no warning at 119 and one at 120, no upload at 299
    // and one at 300.
    advanceTo(119);
    EXPECT_FALSE(view_->warningShown);
    advanceTo(120);
    EXPECT_TRUE(view_->warningShown);
    // The text came with the content when the sheet was shown; showWarning() carries only whether
    // it is visible.
    EXPECT_EQ(view_->content.warning, "This session will automatically upload after 5 minutes of inactivity.");
    advanceTo(299);
    EXPECT_FALSE(result_);
    // Typed text is held back until the sheet ends. One second before the time-out the recording
    // still has its old name.
    EXPECT_EQ(recording_->SessionName(), "Lecture 4");
    advanceTo(300);
    EXPECT_EQ(result_, Upload);
    EXPECT_EQ(view_->dismissals, 1);
    EXPECT_EQ(recording_->SessionName(), "Lecture 4b");
    EXPECT_EQ(recording_->SessionDescription(), "Acids and bases");
}

// The countdown starts when the sheet shows, not when the controller is made.
TEST_F(PostRecordingViewControllerTest, CountdownIsArmedWhenTheSheetShows) {
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(site_.signIn());
    site_.settings.setBool(settingkeys::kAutoUpload, true);
    recording_ = recorder::Recording::insertInManagedObjectContext(*store_);
    recording_->setServer(site_.controller->server());
    FakeView view;
    // Built by hand because open() presents at once, and this test needs a gap between
    // construction and presenting.
    BRVPostRecordingViewController controller(*context_, *recording_, view);
    // A countdown started at construction would have 100 of its 300 seconds left when the sheet
    // shows, and would end it during the 299 seconds below.
    site_.clock.advance(200.0);
    settle();
    std::optional<BRVPostRecordingViewResult> result;
    controller.present([&](BRVPostRecordingViewResult r) { result = r; });
    site_.clock.advance(299.0);
    settle();
    EXPECT_FALSE(result);
    site_.clock.advance(1.0);
    settle();
    EXPECT_EQ(result, Upload);
}

TEST_F(PostRecordingViewControllerTest, EditingCancelsTheCountdownForGood) {
    if (IsSkipped()) return;
    // One edit comes at 60 seconds, before the warning, and one at 150, while it is visible. Both
    // must stop the countdown.
    for (const char* when : {"editing began", "editing ended after the warning"}) {
        SCOPED_TRACE(when);
        ASSERT_NO_FATAL_FAILURE(present({}));
        markOpened();
        if (std::string(when) == "editing began") {
            advanceTo(60);
        } else {
            advanceTo(150);
            EXPECT_TRUE(view_->warningShown);
        }
        view_->input->editingBeganOrEnded();
        // Checked without settle(): the warning has to vanish during the call itself.
        EXPECT_FALSE(view_->warningShown);
        advanceTo(300);
        // Passing 300 rules out the old countdown. Going on to 1000 rules out a restarted one,
        // which would end at 360 or 450.
        advanceTo(1000);
        EXPECT_FALSE(result_);
        EXPECT_EQ(view_->dismissals, 0);
        EXPECT_FALSE(view_->warningShown);
        // The view now waits for a button.
        view_->input->mainButtonClicked();
        settle();
        // The main button keeps its Upload meaning; only the automatic end is gone.
        EXPECT_EQ(result_, Upload);
    }
}

TEST_F(PostRecordingViewControllerTest, DeleteAsksFirstAndCancelKeepsTheSheetWithoutCountdown) {
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(present({}));
    markOpened();
    view_->input->sessionNameChanged("Renamed");
    view_->input->leftButtonClicked();
    // The click by itself deletes nothing; the sheet stays open until the alert is answered.
    ASSERT_EQ(view_->alerts.shown.size(), 1u);
    const AppAlert& alert = view_->alerts.shown[0];
    EXPECT_EQ(alert.style, AppAlert::Style::Critical);
    EXPECT_EQ(alert.title, "Delete recording?");
    EXPECT_EQ(alert.informativeText, "This recording has not yet been uploaded. Are you sure you want to delete it?");
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Cancel", "Delete"}));

    // The answer is an index into the alert's buttons: 0 is Cancel, 1 is Delete.
    view_->alerts.answer(0);
    settle();
    // Well past the 300 seconds, so asking to delete has stopped the countdown and Cancel has not
    // brought it back.
    advanceTo(400);
    EXPECT_FALSE(result_);
    EXPECT_EQ(view_->dismissals, 0);

    view_->input->leftButtonClicked();
    view_->alerts.answer(1);
    settle();
    EXPECT_EQ(result_, Delete);
    EXPECT_EQ(view_->dismissals, 1);
    // A deleted recording takes none of the input.
    EXPECT_EQ(recording_->SessionName(), "Lecture 4");
}

TEST_F(PostRecordingViewControllerTest, ResumeEndsWithoutApplyingTheInput) {
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(present({}));
    view_->input->sessionNameChanged("Renamed");
    controller_->resumeRecording();
    settle();
    EXPECT_EQ(result_, ResumeRecording);
    EXPECT_EQ(recording_->SessionName(), "Lecture 4");
    // Nothing more after the end: not the time-out, not a late click.
    view_->input->mainButtonClicked();
    // The clock has not moved since the sheet opened, so 400 seconds pass the five-minute mark. A
    // second end would also trip the check in open()'s callback.
    site_.clock.advance(400.0);
    settle();
    EXPECT_EQ(result_, ResumeRecording);
    EXPECT_EQ(view_->dismissals, 1);
}

// The name is cleaned of control characters and cut to 255 characters in
// every variant, whichever button keeps the recording.
TEST_F(PostRecordingViewControllerTest, NameIsSanitisedInEveryVariant) {
    if (IsSkipped()) return;
    const std::string e = "\xC3\xA9";  // é, two bytes, one character
    // 300 characters take 600 bytes, and the 255 kept take 510. A limit counted in bytes would
    // store far fewer and, at the odd count of 255, cut one é in half.
    std::string e300;
    std::string e255;
    for (int i = 0; i < 300; ++i) e300 += e;
    for (int i = 0; i < 255; ++i) e255 += e;
    struct Typed {
        std::string typed;
        std::string stored;
    };
    // Each control character becomes one space, with no merging or trimming: \r\n gives two
    // spaces, and a trailing \v leaves a space at the end. The third literal is split after \x1b
    // because the f that follows is a hex digit and would be read as part of the escape.
    const std::vector<Typed> names = {
        {"Week\t1", "Week 1"},
        {"Line\none\r\ntwo", "Line one  two"},
        {"b\ae\bl\x1b"
         "f\fv\v",
         "b e l f v "},
        {std::string(300, 'x'), std::string(255, 'x')},
        {e300, e255},
        // An empty field keeps the recording's name.
        {"", "Lecture 4"},
    };
    const std::pair<const char*, Situation> variants[] = {
        {"offline", {false, true, true, false}},
        {"webcast", {true, true, true, true}},
        {"countdown", {true, true, true, false}},
        {"otherwise", {true, true, false, false}},
    };
    for (const auto& [variant, situation] : variants) {
        for (const Typed& name : names) {
            // The trace cuts the name at 20 bytes, which for the é name is ten whole characters.
            SCOPED_TRACE(std::string(variant) + ": " + name.stored.substr(0, 20));
            ASSERT_NO_FATAL_FAILURE(present(situation));
            view_->input->sessionNameChanged(name.typed);
            // This button is Done in some variants and Upload in others; both keep the recording
            // and have to store the cleaned name.
            view_->input->mainButtonClicked();
            settle();
            ASSERT_TRUE(result_);
            EXPECT_EQ(recording_->SessionName(), name.stored);
        }
        // A name that never went through the field is cleaned as well.
        SCOPED_TRACE(std::string(variant) + ": untouched");
        ASSERT_NO_FATAL_FAILURE(present(situation));
        recording_->setSessionName(std::string("Lab\treport"));
        // The name was set directly on the recording, so the sheet is opened anew to pick it up.
        // No sessionNameChanged follows, which leaves the cleaning to the end of the sheet.
        open();
        view_->input->mainButtonClicked();
        settle();
        EXPECT_EQ(recording_->SessionName(), "Lab report");
    }
}

TEST_F(PostRecordingViewControllerTest, EmptyDescriptionKeepsTheRecordingsDescription) {
    if (IsSkipped()) return;
    // Automatic upload is off, so no countdown plays a part and the button alone ends the sheet.
    ASSERT_NO_FATAL_FAILURE(present({true, true, false, false}));
    recording_->setSessionDescription(std::string("Set when recording"));
    open();
    EXPECT_EQ(view_->content.sessionDescription, "Set when recording");
    // An emptied field counts as no input, as it does for the name, so a description cannot be
    // cleared from the sheet.
    view_->input->sessionDescriptionChanged("");
    view_->input->mainButtonClicked();
    settle();
    EXPECT_EQ(recording_->SessionDescription(), "Set when recording");
}

TEST_F(PostRecordingViewControllerTest, KeynoteRowsFollowTheExtractionNotice) {
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(present({}));
    auto* keynote = recorder::Stream::insertInManagedObjectContext(*store_);
    keynote->setTag(std::string("KEY"));
    keynote->setType(std::string("PowerPoint"));
    recording_->addStreamsObject(keynote);
    // The sheet from present() opened before the stream existed; this second one finds it and
    // reports the extraction as in progress.
    open();
    markOpened();
    EXPECT_EQ(view_->keynote, std::vector<KeynoteInfo>{KeynoteInfo::InProgress});
    deckhand_.finishExtraction();
    // The notice is only posted by finishExtraction(), so the row changes here and not on the line
    // before.
    settle();
    EXPECT_EQ(view_->keynote.back(), KeynoteInfo::Processed);
    // The test fixes that the row is gone by two minutes after opening, not the exact moment it
    // goes.
    advanceTo(120);
    EXPECT_EQ(view_->keynote.back(), KeynoteInfo::Hidden);

    // A notice after the controller has gone reaches nothing.
    controller_.reset();
    // Empty means the controller withdrew its observer on destruction, and so did the earlier one
    // that open() replaced, if it had added any.
    EXPECT_TRUE(deckhand_.observers.empty());
}

TEST_F(PostRecordingViewControllerTest, RecordingWithoutSlidesShowsNoKeynoteRow) {
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(present({true, true, false, false}));
    // Stricter than a last state of Hidden: the controller must not have reported a keynote state
    // at all.
    EXPECT_TRUE(view_->keynote.empty());
}

}  // namespace
