// Manage Recordings' controller over a real store and a real sign-in to
// devserver (private bus and keyring): the list, the action button through
// pause and resume, one hand-over per retry, the preparation of an upload,
// the 10 s restart notice on the clock, deletion with the server's clean-up
// chain, and the local copy. The upload client is scripted here; the
// daemon's own answers are the integration tests'.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dispatch/Dispatch.h"
#include "recorder/App/AppContext.h"
#include "recorder/App/AppEnvironment.h"
#include "recorder/App/DeckhandExtraction.h"
#include "recorder/App/RecordingsController.h"
#include "recorder/App/SessionChooserController.h"
#include "recorder/App/ShellActions.h"
#include "recorder/Library/FileUpload.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingState.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/Stream.h"
#include "recorder/Liftwell/Client/BRVLiftwellClient.h"
#include "recorder/Services/CoursesController.h"
#include "tests/recorder/Library/FakeLibraryEnvironment.h"
#include "tests/support/EventLoop.h"
#include "tests/support/FakeAlertPresenter.h"
#include "tests/support/SignedInSite.h"

namespace brivaro::app {
namespace {

namespace fs = std::filesystem;
using recorder::Recording;
using std::chrono::hours;

// kChemistry serves as a session group ID and kLab2 as a session ID. The chooser test picks both
// out of what devserver lists, so they have to match its fixture data; the other tests just store
// them on a recording.
constexpr const char* kChemistry = "545584d5-9162-4011-9bc2-b9a0993666ff";
constexpr const char* kLab2 = "61b5c31d-de79-44bf-bf77-b5bd30b3f307";

// Keeps the last value the controller pushed for each part of the view, so a test reads what a
// user would see now, not a history. playerCleared is the exception and counts calls. The rows are
// plain pointers into the store: once a recording is deleted its pointer may be compared but not
// followed.
class FakeRecordingsView final : public RecordingsView {
public:
    void showRecordings(const std::vector<Recording*>& recordings) override { rows = recordings; }
    void selectRow(std::optional<std::size_t> row) override { selected = row; }
    void showActionButton(const std::string& label, bool enabled) override {
        actionLabel = label;
        actionEnabled = enabled;
    }
    void setUploadButtonEnabled(bool enabled) override { uploadEnabled = enabled; }
    void setSessionChooserVisible(bool visible) override { chooserVisible = visible; }
    void showSignedIn(bool in, const std::string& text) override {
        signedIn = in;
        signedInText = text;
    }
    // The link is overwritten along with the text, so an update without one empties emptyLink. The
    // sign-out check in the empty-list test relies on that.
    void showNoRecordingsMessage(const std::string& text, const std::optional<std::string>& link) override {
        emptyText = text;
        emptyLink = link;
    }
    void showPreview(const PreviewChoice& choice) override { preview = choice; }
    void clearPreviewPlayer() override { ++playerCleared; }

    std::vector<Recording*> rows;
    std::optional<std::size_t> selected;
    std::string actionLabel;
    bool actionEnabled = false;
    bool uploadEnabled = false;
    bool chooserVisible = false;
    bool signedIn = false;
    std::string signedInText;
    std::string emptyText;
    std::optional<std::string> emptyLink;
    PreviewChoice preview;
    int playerCleared = 0;
};

// Records each request; the test answers it, posted, as a client does.
class ScriptedUploadClient final : public recorder::BRVLiftwellClient {
public:
    // One call as it came in. A "state" request fills state and leaves completion null; the other
    // kinds do the reverse. Entries stay until a test clears the vector, so an index counts from
    // the last clear.
    struct Request {
        std::string what;
        std::string guid;
        Callback completion;
        Callback failure;
        StateCompletion state;
    };
    void uploadRecording(Recording* r, Callback c, Callback f) override { add("upload", r, c, f); }
    void reuploadRecording(Recording* r, Callback c, Callback f) override { add("reupload", r, c, f); }
    void pauseUploadForRecording(Recording* r, Callback c, Callback f) override { add("pause", r, c, f); }
    // add() has no parameter for a state completion, so it is attached afterwards to the entry
    // just pushed, which is the last one.
    void getStateForRecording(Recording* r, StateCompletion c, Callback f) override {
        add("state", r, nullptr, f);
        requests.back().state = std::move(c);
    }
    void deleteRecording(Recording* r, Callback c, Callback f) override { add("delete", r, c, f); }
    void invalidate() override {}

    std::vector<std::string> log() const {
        std::vector<std::string> out;
        for (const auto& r : requests) out.push_back(r.what);
        return out;
    }
    // at() throws when request i was not made, so a test that answers too early fails instead of
    // reading past the end. Answering does not remove the entry.
    void succeed(std::size_t i) { post(requests.at(i).completion); }
    void fail(std::size_t i) { post(requests.at(i).failure); }
    // The callback is copied into the posted task, so a test may clear or extend requests before
    // the task runs.
    void answerState(std::size_t i, liftwell::BRVUploadJobState state) {
        brv::dispatch::mainQueue().async([c = requests.at(i).state, state] { c(state); });
    }

    std::vector<Request> requests;

private:
    // Answers run from the main queue and not inside succeed() or fail(), so a test has to call
    // settle() before it sees their effect. An empty callback posts nothing.
    static void post(const Callback& c) {
        if (c) brv::dispatch::mainQueue().async(c);
    }
    // The GUID is copied when the request is made, which keeps it readable after the recording
    // itself has been deleted.
    void add(const char* what, Recording* r, Callback c, Callback f) {
        requests.push_back({what, r->Guid().value_or(""), std::move(c), std::move(f), nullptr});
    }
};

// Reports Manage Recordings as the current view and notes the folders it is asked to open; the
// other actions do nothing.
class FakeShell final : public ShellActions {
public:
    void newRecording() override {}
    void manageRecordings() override {}
    void terminate() override {}
    MainView currentView() const override { return MainView::ManageRecordings; }
    bool openLink(const std::string&) override { return false; }
    void openLocalFolder(const std::string& path) override { opened.push_back(path); }
    void openSupportArticle(const std::string&) override {}
    std::vector<std::string> opened;
};

// Extractions answered by the test, in order.
class FakeDeckhand final : public DeckhandExtraction {
public:
    // Holds the completion back, so an extraction stays under way until answer() is called. It
    // leaves the stream untouched, including its mark for missing slide files.
    void extractPresentation(recorder::Stream& stream, Recording&,
                             std::function<void(const std::optional<brv::Error>&)> completion) override {
        streams.push_back(stream.Guid().value_or(""));
        pending.push_back(std::move(completion));
    }
    int addExtractionFinishedObserver(std::function<void()>) override { return 1; }
    void removeExtractionFinishedObserver(int) override {}
    // Answers the oldest open extraction. front() on an empty vector is undefined, so a test first
    // makes sure that an extraction was asked for. Streams is not shortened here: it lists the
    // extractions since the start of the test.
    void answer(std::optional<brv::Error> error = std::nullopt) {
        auto c = std::move(pending.front());
        pending.erase(pending.begin());
        brv::dispatch::mainQueue().async([c, error] { c(error); });
    }
    std::vector<std::string> streams;
    std::vector<std::function<void(const std::optional<brv::Error>&)>> pending;
};

// Builds the parts around the controller but not the controller itself: a test first adds the
// recordings it wants listed and then calls wake(). Work posted to the main queue is run by
// settle(), while anything that depends on devserver or another queue is waited for with
// runEventLoopUntil().
class RecordingsControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(site_.start());
        // A skip is not a fatal failure, so the assertion above lets it through. Without this
        // return SetUp would go on to sign in to a site that did not start.
        if (IsSkipped()) return;
        site_.signIn();
        // The courses controller comes before the chooser because the chooser's environment takes
        // a pointer to it.
        courses_ = CoursesController::create(site_.controller, site_.coursesEnvironment(pollerQueue_));
        SessionChooserController::Environment chooserEnvironment;
        chooserEnvironment.clock = &site_.clock;
        chooserEnvironment.coursesController = courses_;
        chooserEnvironment.loginController = site_.controller;
        chooserEnvironment.settings = &site_.settings;
        chooserEnvironment.serviceOptions = site_.serviceOptions();
        chooserEnvironment.folderPickerFactory = [](BRVFolderPickerOwner&, bool) { return nullptr; };
        chooser_ = SessionChooserController::create(chooserEnvironment);

        library_ = std::make_unique<recorder::test::FakeLibraryEnvironment>(site_.dir.path());
        root_ = (site_.dir.path() / "Recordings").string();
        // The library and the application read separate settings objects, so both get the same
        // folder and the same upload mode. AutoUpload starts out false so that adding a recording
        // does not by itself hand it over; the retry test switches it on in both.
        for (brv::UserDefaults* settings : {&library_->settings(), &site_.settings}) {
            settings->setString("RecordingFolder", root_);
            settings->setBool("AutoUpload", false);
        }
        brv::Error error;
        store_ = recorder::RecordingStore::open((site_.dir.path() / "store.sqlite").string(), *library_, &error);
        ASSERT_TRUE(store_) << error.message();

        AppEnvironment::Options options;
        // The environment gets a settings file of its own in the temporary folder but shares the
        // site's server and cookie jar, and with them the sign-in made above.
        options.settingsPath = (site_.dir.path() / "app.ini").string();
        options.connection.server = site_.settings.stringForKey("Server").value_or("");
        options.connection.cookieJar = site_.jar;
        environment_ = std::make_unique<AppEnvironment>(options, site_.clock);
        // The store and the client are passed as functions that look the member up at each call.
        // The store function dereferences store_, so it must not be called once TearDown has reset
        // it.
        context_ = std::make_unique<AppContext>(
            AppContext{site_.clock, site_.settings, *environment_, site_.controller, alerts_, zipQueue_, pollerQueue_,
                       zipGroup_, [this]() -> recorder::RecordingStore& { return *store_; },
                       [this]() -> recorder::BRVLiftwellClient* { return &client_; }});
        context_->shell = &shell_;
        context_->deckhand = &deckhand_;
    }

    // The controller goes first, while the store and the chooser it works with still exist, and
    // the chooser goes before the courses controller it was given. GoogleTest also runs this after
    // a skipped SetUp; resetting a null pointer does nothing.
    void TearDown() override {
        controller_.reset();
        store_.reset();
        chooser_.reset();
        courses_.reset();
        // Lets events that are still queued run now, while the context, the view and the fakes are
        // alive, and not after the members are destroyed.
        brv::test::processEvents();
    }

    // A recording with a real folder and a camera file.
    Recording* add(int32_t state, int hoursAgo, void (*edit)(Recording&) = nullptr) {
        // The state is a bare number. The tests here use 3 for stopped, 5 for ready, 6 for
        // uploading, 7 for paused, 8 for uploaded and 9 for failed.
        Recording* r = Recording::insertInManagedObjectContext(*store_);
        r->setState(state);
        // hoursAgo sets both the age and the name: add(5, 1) started an hour ago and is called
        // "Recording 1". A smaller number means a newer recording, which sorts higher in the list.
        r->setStartTime(std::chrono::system_clock::now() - hours(hoursAgo));
        r->setSessionName("Recording " + std::to_string(hoursAgo));
        auto* camera = recorder::Stream::insertInManagedObjectContext(*store_);
        camera->setType("Archival");
        r->addStreamsObject(camera);
        std::string name = camera->Guid().value_or("") + ".DV.2000000.brvrv";
        camera->addUploadFromFileNames({name}, r->RecordingPath());
        // An ofstream creates no directories, so the recording's folder has to exist by this
        // point. The copy test reads these bytes back.
        std::ofstream(r->RecordingPath() + "/" + name) << "frames";
        // The edit comes before the save, so its values are part of the stored state and a later
        // hasChanges() reflects only what happened since. It is a plain function pointer, so the
        // lambdas passed in cannot capture; those that need the store take it from the recording.
        if (edit) edit(*r);
        EXPECT_TRUE(store_->save());
        return r;
    }

    // May be called again within a test, as the retry test does: the new controller is built
    // before the assignment destroys the old one. Recordings added before this call are listed by
    // awake().
    void wake() {
        controller_ = std::make_unique<RecordingsController>(*context_, *chooser_, view_);
        controller_->awake();
        settle();
    }
    // Repeats until a pass runs no task, so tasks posted by other tasks are run too. It does not
    // wait for the network or for other queues.
    static void settle() {
        while (brv::dispatch::runPendingMainQueueTasks() > 0) {}
    }
    // The server's deletion calls so far; the folder list's polls run beside them.
    std::vector<std::string> deletions() const {
        std::vector<std::string> calls;
        for (const std::string& method : site_.soapMethods())
            if (method.rfind("Delete", 0) == 0) calls.push_back(method);
        return calls;
    }
    // Selects by position in the controller's own order. The recording must already be listed: if
    // it is not found, the index passed is the number of rows, one past the last.
    void select(Recording* r) {
        auto& rows = controller_->arrangedObjects();
        controller_->selectionChanged(std::find(rows.begin(), rows.end(), r) - rows.begin());
        settle();
    }

    // Members are destroyed in reverse order of declaration, so keep controller_ last and the
    // things it refers to above it.
    std::shared_ptr<brv::dispatch::SerialQueue> pollerQueue_ = std::make_shared<brv::dispatch::SerialQueue>("poller");
    std::shared_ptr<brv::dispatch::SerialQueue> zipQueue_ = std::make_shared<brv::dispatch::SerialQueue>("zip");
    brv::test::SignedInSite site_{DEVSERVER_FIXTURE};
    std::shared_ptr<CoursesController> courses_;
    std::shared_ptr<SessionChooserController> chooser_;
    std::unique_ptr<recorder::test::FakeLibraryEnvironment> library_;
    std::string root_;
    std::unique_ptr<recorder::RecordingStore> store_;
    std::unique_ptr<AppEnvironment> environment_;
    brv::dispatch::Group zipGroup_;
    test::FakeAlertPresenter alerts_;
    ScriptedUploadClient client_;
    FakeShell shell_;
    FakeDeckhand deckhand_;
    std::unique_ptr<AppContext> context_;
    FakeRecordingsView view_;
    std::unique_ptr<RecordingsController> controller_;
};

TEST_F(RecordingsControllerTest, AwakeListsNewestFirstSelectsTheNewestAndRewritesSignInRedirectLinksOnce) {
    if (IsSkipped()) return;
    // The recordings are added as 30, 1 and 5 hours old, so neither the order of insertion nor its
    // reverse gives the expected 1, 5, 30.
    Recording* old = add(5, 30);
    Recording* newest = add(8, 1, [](Recording& r) {
        r.setShareUrl(
            "https://site.example/Brivaro/Pages/Recorder/"
            "AuthRedirect.aspx?ReturnURL=https%3A%2F%2Fsite.example%2FBrivaro%2Fv%3Fid%3D7");
        r.setViewerUrl("https://site.example/Brivaro/Pages/Viewer.aspx?id=7");
    });
    Recording* middle = add(9, 5);
    wake();
    EXPECT_EQ(view_.rows, (std::vector<Recording*>{newest, middle, old}));
    EXPECT_EQ(view_.selected, std::optional<std::size_t>(0));
    EXPECT_EQ(controller_->selectedRecording(), newest);
    EXPECT_EQ(view_.actionLabel, "Delete");
    EXPECT_EQ(newest->shareUrl(), "https://site.example/Brivaro/v?id=7");
    EXPECT_EQ(newest->ViewerUrl(), "https://site.example/Brivaro/Pages/Viewer.aspx?id=7");
    EXPECT_FALSE(store_->hasChanges()) << "the cleaned links are saved";
    EXPECT_TRUE(view_.signedIn);
    EXPECT_EQ(view_.signedInText, "Signed in to " + site_.settings.stringForKey("Server").value_or(""));
}

TEST_F(RecordingsControllerTest, TheEmptyListOffersTheSitesSessionListOnlyWhileSignedIn) {
    if (IsSkipped()) return;
    wake();
    EXPECT_TRUE(view_.rows.empty());
    EXPECT_FALSE(controller_->hasRecordings());
    EXPECT_EQ(view_.emptyText,
              "You currently have no recordings on your system. To create a new recording, click "
              "the \u2018Create New Recording\u2019 button.");
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(view_.emptyLink);
    EXPECT_EQ(*view_.emptyLink, *site_.controller->manageUrl());
    EXPECT_EQ(view_.actionLabel, "Choose Folder and Upload");

    site_.signOut();
    // settle() would return as soon as the main queue is empty, so the test waits for the view's
    // own flag before it checks what the signed-out list shows.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !view_.signedIn; }));
    settle();
    EXPECT_FALSE(view_.emptyLink);
    EXPECT_EQ(view_.actionLabel, "Sign in to Upload");
}

TEST_F(RecordingsControllerTest, PauseAndResumeWalkTheActionButtonThroughTheRequestsInFlight) {
    if (IsSkipped()) return;
    Recording* r = add(6, 1, [](Recording& r) { r.setIsFinalized(true); });
    wake();
    EXPECT_EQ(view_.actionLabel, "Pause Upload");

    controller_->actionButtonClick();
    settle();
    EXPECT_EQ(client_.log(), (std::vector<std::string>{"pause"}));
    // The paused state is set and saved before the client has answered. Only the label and the
    // disabled button show that the request is still open.
    EXPECT_EQ(r->State(), recorder::BRVRecordingStatePaused);
    EXPECT_FALSE(store_->hasChanges());
    EXPECT_EQ(view_.actionLabel, "Pausing Upload\u2026");
    EXPECT_FALSE(view_.actionEnabled);
    client_.succeed(0);
    settle();
    EXPECT_EQ(view_.actionLabel, "Resume Upload");
    EXPECT_TRUE(view_.actionEnabled);

    controller_->actionButtonClick();
    settle();
    // Resuming is sent as a plain "upload", not as a "reupload".
    EXPECT_EQ(client_.log(), (std::vector<std::string>{"pause", "upload"}));
    EXPECT_EQ(view_.actionLabel, "Resume Upload") << "still paused while the resume is in flight";
    r->setState(recorder::BRVRecordingStateUploading);  // the client's own step
    settle();
    // The label combines the state with the open request: paused with a resume in flight still
    // reads "Resume Upload", uploading with it in flight reads "Resuming Upload…", and uploading
    // with nothing in flight reads "Pause Upload".
    EXPECT_EQ(view_.actionLabel, "Resuming Upload\u2026");
    client_.succeed(1);
    settle();
    EXPECT_EQ(view_.actionLabel, "Pause Upload");

    // A refused pause puts the recording back and says why.
    controller_->actionButtonClick();
    settle();
    // Index 2 is this second pause, since the log now holds pause, upload, pause.
    client_.fail(2);
    settle();
    EXPECT_EQ(r->State(), recorder::BRVRecordingStateUploading);
    EXPECT_EQ(view_.actionLabel, "Pause Upload");
    ASSERT_EQ(alerts_.shown.size(), 1u);
    EXPECT_EQ(alerts_.shown[0].title, alertForDaemonFailure().title);
}

TEST_F(RecordingsControllerTest, RetryHandsTheRecordingOverExactlyOnce) {
    if (IsSkipped()) return;
    // With automatic uploads the library's readiness check hands the
    // recording over itself, through the environment, which the application
    // routes back to prepareAndUploadRecording; the retry must not add one.
    for (bool autoUpload : {true, false}) {
        SCOPED_TRACE(autoUpload ? "automatic uploads" : "manual uploads");
        for (brv::UserDefaults* settings : {&library_->settings(), &site_.settings})
            settings->setBool("AutoUpload", autoUpload);
        client_.requests.clear();
        library_->uploaded.clear();
        // The recording already has a session, a group and a server, so the retry can be handed
        // over without the chooser.
        Recording* r = add(9, 1, [](Recording& r) {
            r.setSessionID(kLab2);
            r.setSessionGroupID(kChemistry);
            r.setServer("site.example");
        });
        wake();
        // On the second pass the first pass's recording is still in the store, so the row is
        // chosen explicitly.
        select(r);
        EXPECT_EQ(view_.actionLabel, "Retry");
        controller_->actionButtonClick();
        controller_->actionButtonClick();  // a second click while the first is prepared
        settle();
        EXPECT_EQ(library_->uploaded.empty(), !autoUpload);
        // Stands in for the application's routing: what the library handed to its environment is
        // passed on to the controller. In the manual pass the list is empty and the loop does
        // nothing, so the single upload expected below must come from the click itself.
        for (const std::string& guid : library_->uploaded) {
            ASSERT_EQ(guid, r->Guid());
            controller_->prepareAndUploadRecording(*r);
        }
        settle();
        ASSERT_EQ(client_.log(), (std::vector<std::string>{"upload"}));
        EXPECT_EQ(client_.requests[0].guid, r->Guid());
        // Once handed over, a later retry is a hand-over of its own.
        r->setState(recorder::BRVRecordingStateFailed);
        // The first request has not been answered yet. The block on double hand-overs therefore
        // covers the preparation, not the whole upload: the count goes from 1 to 2.
        controller_->prepareAndUploadRecording(*r);
        settle();
        EXPECT_EQ(client_.requests.size(), 2u);
    }
}

TEST_F(RecordingsControllerTest, ChooseFolderAndUploadBindsTheRecordingToTheChosenSessionAndHandsItOverOnce) {
    if (IsSkipped()) return;
    Recording* r = add(5, 1);
    wake();
    // The chooser picks from the courses controller's content, so the list has to arrive before a
    // group can be selected.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !courses_->content().empty(); }));
    EXPECT_EQ(view_.actionLabel, "Choose Folder and Upload");
    controller_->actionButtonClick();
    settle();
    EXPECT_TRUE(view_.chooserVisible);
    EXPECT_EQ(view_.actionLabel, "");
    // The chooser starts with the recording's own name, "Recording 1" from add(5, 1).
    EXPECT_EQ(chooser_->sessionName(), "Recording 1");
    EXPECT_FALSE(view_.uploadEnabled) << "no folder chosen yet";

    chooser_->selectSessionGroupWithID(std::string(kChemistry));
    // A group alone is enough to enable the upload button; the session selected next decides which
    // existing session the recording is bound to.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return view_.uploadEnabled; }));
    chooser_->selectSessionWithPublicID(kLab2);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return chooser_->selectedSession().has_value(); }));
    // Button 0 confirms the upload and button 1, used further down, cancels.
    controller_->auxActionButtonClick(0);
    settle();
    EXPECT_FALSE(view_.chooserVisible);
    EXPECT_EQ(r->SessionID(), kLab2);
    EXPECT_EQ(r->SessionGroupID(), kChemistry);
    EXPECT_EQ(r->Server(), site_.settings.stringForKey("Server"));
    EXPECT_FALSE(store_->hasChanges());
    EXPECT_EQ(client_.log(), (std::vector<std::string>{"upload"}));

    // Cancel only closes the chooser.
    controller_->actionButtonClick();
    settle();
    controller_->auxActionButtonClick(1);
    settle();
    EXPECT_FALSE(view_.chooserVisible);
    EXPECT_EQ(client_.log(), (std::vector<std::string>{"upload"}));
}

TEST_F(RecordingsControllerTest, PreparingWaitsForZipsThenGetsMissingSlidesOneStreamAfterTheOther) {
    if (IsSkipped()) return;
    // Two decks without slide files, so that the order and the overlap of the extractions can be
    // seen.
    Recording* r = add(5, 1, [](Recording& r) {
        for (int i = 0; i < 2; ++i) {
            auto* deck = recorder::Stream::insertInManagedObjectContext(*r.store());
            deck->setType("PowerPoint");
            deck->setSlideFilesMissing(true);
            r.addStreamsObject(deck);
        }
    });
    wake();
    std::vector<std::string> decks;
    for (auto* s : r->Streams())
        if (s->Type() == "PowerPoint") decks.push_back(s->Guid().value_or(""));

    // Every enter() needs its leave(). While this one is open the preparation stays at
    // "Post-Processing…" and asks for no slides.
    zipGroup_.enter();  // a presentation is still being zipped
    int prepared = 0;
    controller_->prepareForUploadRecording(*r, [&] { ++prepared; });
    settle();
    EXPECT_TRUE(r->isPreparing());
    EXPECT_EQ(view_.actionLabel, "Post-Processing\u2026");
    EXPECT_TRUE(deckhand_.streams.empty()) << "nothing is extracted while a zip is under way";
    zipGroup_.leave();
    // Both decks lack slides, yet just one extraction has started: the second is asked for after
    // the first is answered.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return deckhand_.streams.size() == 1; }));
    // While the recording is being prepared, FaultString carries the progress text; it is empty
    // again once the preparation succeeds.
    EXPECT_EQ(r->FaultString(), "Extracting Keynote slides");
    deckhand_.answer();
    settle();
    EXPECT_EQ(deckhand_.streams, decks);
    // One of two decks is done, so the completion must not have run yet. It runs once, after the
    // second answer.
    EXPECT_EQ(prepared, 0);
    deckhand_.answer();
    settle();
    EXPECT_EQ(prepared, 1);
    EXPECT_FALSE(r->isPreparing());
    EXPECT_FALSE(r->FaultString());
    EXPECT_EQ(view_.actionLabel, "Choose Folder and Upload");

    // A failed extraction: told once, never handed over, and the recording
    // can be retried.
    controller_->prepareForUploadRecording(*r, [&] { ++prepared; });
    // The fake left both decks marked as missing their slides, so a new preparation extracts
    // again: two entries from the first round plus this one make three.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return deckhand_.streams.size() == 3; }));
    deckhand_.answer(brv::Error("deckhand", 1, std::string("no slides"), std::nullopt));
    settle();
    EXPECT_EQ(prepared, 1);
    EXPECT_FALSE(r->isPreparing());
    EXPECT_EQ(r->FaultString(), "Keynote slide files missing. Retrying upload will fix this.");
    ASSERT_EQ(alerts_.shown.size(), 1u);
    EXPECT_EQ(alerts_.shown[0].title, "Failed to get slides from Keynote");
    // The alert leaves its informative text empty even though the error was built with "no
    // slides".
    EXPECT_EQ(alerts_.shown[0].informativeText, "");
    EXPECT_EQ(alerts_.shown[0].buttons, (std::vector<std::string>{"OK"}));
}

TEST_F(RecordingsControllerTest, ARestartNoticeShowsForTenSecondsOnTheClock) {
    if (IsSkipped()) return;
    Recording* r = add(6, 1, [](Recording& r) {
        r.setIsFinalized(true);
        r.setUploadEndpoint("https://site.example/receiver");
    });
    wake();
    // Timeline in seconds: notice at 0, checked at 9.9, second notice at 9.9, checked at 19.8,
    // gone at 20.0. The check at 19.8 lies past the first notice's end at 10, so that earlier
    // timer must not clear the flag; the second one ends at 19.9.
    controller_->fileUploadDidRestart(*r);
    EXPECT_TRUE(r->isRestarted());
    EXPECT_EQ(r->DetailedStatus(), "We found a problem. Trying again.");
    site_.clock.advance(9.9);
    settle();
    EXPECT_TRUE(r->isRestarted());
    controller_->fileUploadDidRestart(*r);  // a second notice starts the 10 s afresh
    site_.clock.advance(9.9);
    settle();
    EXPECT_TRUE(r->isRestarted());
    site_.clock.advance(0.2);
    settle();
    EXPECT_FALSE(r->isRestarted());
}

TEST_F(RecordingsControllerTest, DeletingAsksFirstAndCleansTheServerOnlyForUploadingOrPausedRecordings) {
    if (IsSkipped()) return;
    // The server field says whether deleting must also start the clean-up chain on the server.
    struct Case {
        const char* name;
        int32_t state;
        const char* informative;
        bool server;
    };
    const char* notUploaded =
        "This recording has not yet been uploaded to the server. If you delete the recording "
        "it will be gone permanently.";
    const Case cases[] = {
        {"failed", 9, notUploaded, false},
        {"ready", 5, notUploaded, false},
        {"stopped", 3, notUploaded, false},
        {"uploaded", 8,
         "This recording has already been uploaded to the server. If you delete the recording it will "
         "remain on the server.",
         false},
        {"paused", 7, notUploaded, true},
    };
    wake();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alerts_.shown.clear();
        // Each recording has two streams, the camera from add() and this deck, yet the expected
        // chain holds a single DeleteStreams call.
        Recording* r = add(c.state, 1, [](Recording& r) {
            r.setSessionID(kLab2);
            auto* deck = recorder::Stream::insertInManagedObjectContext(*r.store());
            deck->setType("PowerPoint");
            r.addStreamsObject(deck);
        });
        settle();
        // The path is copied now because r must not be followed after the deletion. The later
        // search of the rows compares its address only.
        std::string folder = r->RecordingPath();
        select(r);
        // The log of server calls grows over all cases, so each case counts from its own starting
        // point.
        std::size_t before = deletions().size();
        controller_->deleteSelectedRecording();
        ASSERT_EQ(alerts_.shown.size(), 1u);
        EXPECT_EQ(alerts_.shown[0].title, "Are you sure you want to delete this recording?");
        EXPECT_EQ(alerts_.shown[0].informativeText, c.informative);
        EXPECT_EQ(alerts_.shown[0].buttons, (std::vector<std::string>{"Delete", "Cancel"}));
        alerts_.answer(1);  // Cancel
        settle();
        EXPECT_TRUE(fs::exists(folder));
        controller_->deleteSelectedRecording();
        alerts_.answer(0);
        settle();
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_TRUE(fs::exists(root_)) << "the recordings root stays";
        EXPECT_EQ(std::count(view_.rows.begin(), view_.rows.end(), r), 0);
        if (c.server) {
            // The chain runs against devserver, so it is waited for. The calls must then come in
            // exactly this order: streams, event targets, and last the session if it is empty.
            ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return deletions().size() >= before + 3; }));
            std::vector<std::string> all = deletions();
            std::vector<std::string> calls(all.begin() + static_cast<long>(before), all.end());
            EXPECT_EQ(calls, (std::vector<std::string>{"DeleteStreams", "DeleteEventTargets", "DeleteSessionIfEmpty"}));
        } else {
            // Gives a stray call the chance to go out before the count is compared; an immediate
            // check could pass too early.
            brv::test::processEvents();
            EXPECT_EQ(deletions().size(), before);
        }
    }
}

TEST_F(RecordingsControllerTest, DeletingAnUploadingRecordingPausesAndAsksTheDaemonFirst) {
    if (IsSkipped()) return;
    struct Case {
        const char* name;
        liftwell::BRVUploadJobState jobState;
        std::vector<std::string> requests;
        bool server;
    };
    // If the job turns out to have completed meanwhile, neither the daemon nor the server is asked
    // to delete anything, and only the local recording goes.
    const Case cases[] = {
        {"paused in the daemon", liftwell::kJobStatePaused, {"pause", "state", "delete"}, true},
        {"completed meanwhile", liftwell::kJobStateCompleted, {"pause", "state"}, false},
    };
    wake();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client_.requests.clear();
        Recording* r = add(6, 1, [](Recording& r) {
            r.setIsFinalized(true);
            r.setSessionID(kLab2);
        });
        settle();
        std::string folder = r->RecordingPath();
        std::size_t before = deletions().size();
        // Called directly, so no question is put to the user and no alert has to be answered.
        // Request 0 is then the pause, 1 the state query and 2, in the paused case, the delete.
        controller_->deleteRecording(*r, true);
        settle();
        EXPECT_TRUE(fs::exists(folder)) << "nothing goes before the daemon has answered";
        client_.succeed(0);
        settle();
        client_.answerState(1, c.jobState);
        settle();
        // The completed case makes no third request, and succeed(2) would throw there.
        if (c.requests.size() > 2) client_.succeed(2);
        settle();
        EXPECT_EQ(client_.log(), c.requests);
        EXPECT_FALSE(fs::exists(folder));
        if (c.server) {
            ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return deletions().size() >= before + 3; }));
        } else {
            brv::test::processEvents();
            EXPECT_EQ(deletions().size(), before);
        }
    }

    // A refused pause deletes nothing.
    client_.requests.clear();
    Recording* r = add(6, 1, [](Recording& r) { r.setIsFinalized(true); });
    settle();
    controller_->deleteRecording(*r, true);
    // No settle() comes before this, so the pause request has to be made within deleteRecording()
    // itself; otherwise at(0) would throw.
    client_.fail(0);
    settle();
    EXPECT_TRUE(fs::exists(r->RecordingPath()));
    // Looks at the last alert because the list is not cleared in this test.
    EXPECT_EQ(alerts_.shown.back().title, alertForDaemonFailure().title);
}

TEST_F(RecordingsControllerTest, ALocalCopyIsAnOfflineRecordingWithFilesOfItsOwn) {
    if (IsSkipped()) return;
    Recording* source = add(8, 1, [](Recording& r) {
        r.setSessionGroupID(kChemistry);
        r.setSessionID(kLab2);
        r.setServer("site.example");
        r.setViewerUrl("https://site.example/v");
        r.setIsFinalized(true);
        r.setLength("00:10:00");
        r.setTimeOffset(2.5);
    });
    wake();
    // Copies the selected recording, which after wake() is the source, the only one in the list.
    // Afterwards the selection is on the copy.
    controller_->copyRecording();
    settle();
    ASSERT_TRUE(alerts_.shown.empty()) << alerts_.shown[0].title << ": " << alerts_.shown[0].informativeText;
    ASSERT_EQ(view_.rows.size(), 2u);
    Recording* copy = controller_->selectedRecording();
    ASSERT_NE(copy, source);
    EXPECT_NE(copy->Guid(), source->Guid());
    EXPECT_EQ(copy->State(), recorder::BRVRecordingStateReadyToUpload);
    EXPECT_EQ(copy->SessionName(), "Recording 1 (Copy)");
    // What ties the source to the server (group, session, server, viewer link) is left out of the
    // copy, while start time, length and time offset are carried over. The state goes from
    // uploaded back to ready to upload.
    EXPECT_FALSE(copy->SessionGroupID());
    EXPECT_FALSE(copy->SessionID());
    EXPECT_FALSE(copy->Server());
    EXPECT_FALSE(copy->ViewerUrl());
    EXPECT_EQ(copy->IsFinalized(), false);
    EXPECT_EQ(copy->StartTime(), source->StartTime());
    EXPECT_EQ(copy->Length(), "00:10:00");
    EXPECT_EQ(copy->TimeOffset(), 2.5);
    EXPECT_FALSE(store_->hasChanges());
    // Taken before the source is deleted, so that the file can be read afterwards to show that it
    // does not depend on the source's folder.
    std::string copied = *copy->Streams().at(0)->Files().at(0)->localPath();

    select(source);
    controller_->deleteSelectedRecording();
    alerts_.answer(0);
    settle();
    EXPECT_EQ(view_.rows, (std::vector<Recording*>{copy}));
    std::ifstream in(copied);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, "frames");
}

TEST_F(RecordingsControllerTest, ShowFilesOpensTheRecordingsFolderAndOnDisplayFalseDropsThePlayer) {
    if (IsSkipped()) return;
    Recording* r = add(5, 1);
    wake();
    controller_->openFolderForSelectedRecording();
    EXPECT_EQ(shell_.opened, (std::vector<std::string>{r->RecordingPath()}));
    controller_->onDisplay(true);
    // Coming on display leaves the player alone; only going off display clears it.
    EXPECT_EQ(view_.playerCleared, 0);
    controller_->onDisplay(false);
    EXPECT_EQ(view_.playerCleared, 1);
}

TEST_F(RecordingsControllerTest, PollingRunsExactlyWhileUpdatingAndSignedIn) {
    if (IsSkipped()) return;
    wake();
    std::vector<bool> runs;
    // Installing the handler reports the current state at once, which gives the first true. Then
    // setUpdating(false) adds false, its repetition adds nothing, setUpdating(true) adds true, and
    // signing out adds the final false although updating is still on.
    controller_->setPollingHandler([&](bool run) { runs.push_back(run); });
    controller_->setUpdating(false);
    controller_->setUpdating(false);  // unchanged: nothing
    controller_->setUpdating(true);
    site_.signOut();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !view_.signedIn; }));
    EXPECT_EQ(runs, (std::vector<bool>{true, false, true, false}));
}

}  // namespace
}  // namespace brivaro::app
