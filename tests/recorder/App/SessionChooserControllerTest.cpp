// The session chooser with a fake view and a fake folder picker, over a real
// folder list poller and sign-in coordinator against devserver (the
// chooser's own fixture: started and waiting sessions, two of one name, a
// webcast listed without its deliveries, an empty folder), every delay on
// manual clocks.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <map>

#include "dispatch/Dispatch.h"
#include "recorder/App/SessionChooserController.h"
#include "recorder/Services/CoursesController.h"
#include "recorder/Services/RecorderService.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/support/EventLoop.h"
#include "tests/support/SignedInSite.h"

using namespace brivaro;

namespace {

// These ids have to match the devserver fixture. By the way the tests use them, kLab2 and kReview
// are sessions of kChemistry; kFridayWebcast, kMondayWebcast and kPlanning belong to kWebcasts;
// kOnlySession is the one session of kLonely.
constexpr const char* kChemistry = "545584d5-9162-4011-9bc2-b9a0993666ff";
constexpr const char* kWebcasts = "45fdea62-dbf5-4604-bff0-8dfcf21ac3fb";
constexpr const char* kLonely = "d20f290f-6737-4bb4-9666-edea669876ef";
constexpr const char* kEmpty = "4630b1ca-9602-4c2d-93a0-bf1158bafd29";
// Must stay out of the fixture: the reset test relies on no listed folder having this id.
constexpr const char* kUnknownFolder = "00000000-0000-4000-8000-00000000f01d";
constexpr const char* kLab2 = "61b5c31d-de79-44bf-bf77-b5bd30b3f307";
constexpr const char* kReview = "044bc5ab-6ecc-4af0-9ffc-fb6ced54077f";
constexpr const char* kFridayWebcast = "b1cd91e1-376a-474b-ab96-1fd7308bd7e8";
constexpr const char* kMondayWebcast = "83bacca0-5665-417b-ba1d-aecaa6f45b32";
constexpr const char* kPlanning = "031fab26-714b-440d-a92d-ec4fd448e7dd";
constexpr const char* kOnlySession = "984cbcac-474f-4005-900a-d9bfb79c2060";

// Friday 18 December 2026, 15:04:05 UTC.
const auto kNameTime = std::chrono::system_clock::time_point(std::chrono::seconds(1797606245));

// Keeps what the chooser last showed, so a test can compare the end state without caring how many
// calls led to it. Selections of the whole name and ends of editing leave no state behind and are
// counted instead; names of unavailable sessions are collected in order.
class FakeView : public SessionChooserView {
public:
    void showFolderWithName(const std::string& name) override { folderButton = name; }
    void showOfflineRecording() override { folderButton = "(offline)"; }
    void showSessionName(const std::string& shown) override { name = shown; }
    void setSessionNameEditable(bool value) override { editable = value; }
    void selectWholeSessionName() override { ++wholeNameSelections; }
    void endEditing() override { ++editingEnded; }
    void showExistingSessionsAvailable(bool value) override { available = value; }
    void showSessionsMenu(const std::vector<SessionsMenu::Item>& items) override { menu = items; }
    void showSessionUnavailable(const std::string& sessionName) override { unavailable.push_back(sessionName); }

    // The menu as a user reads it: "---" a separator, "[...]" a disabled
    // heading; the never-shown title item is left out.
    std::vector<std::string> menuTexts() const {
        // Items of the kinds not named here, such as sessions and the entry for a new session,
        // appear as their plain title, so a test can compare the whole menu with one list of
        // strings.
        std::vector<std::string> texts;
        for (const auto& item : menu) {
            switch (item.kind) {
            case SessionsMenu::Item::Kind::Title: break;
            case SessionsMenu::Item::Kind::Separator: texts.push_back("---"); break;
            case SessionsMenu::Item::Kind::Header: texts.push_back("[" + item.title + "]"); break;
            default: texts.push_back(item.title);
            }
        }
        return texts;
    }
    // The item of the session with that id.
    std::optional<SimpleSession> menuSession(const std::string& publicId) const {
        // Searches the menu as it was last shown, so showSessionsMenu() has to come first. The
        // search is by id because two sessions may share a title, as the two named Review do. A
        // miss fails the test but does not stop it: the caller gets nullopt, which selectSession()
        // takes as the wish for a new session.
        for (const auto& item : menu)
            if (item.session && item.session->publicID == publicId) return item.session;
        ADD_FAILURE() << "no menu item for " << publicId;
        return std::nullopt;
    }

    std::string folderButton;
    std::string name;
    bool editable = true;
    int wholeNameSelections = 0;
    int editingEnded = 0;
    bool available = false;
    std::vector<SessionsMenu::Item> menu;
    std::vector<std::string> unavailable;
};

// Pickers that only record what the chooser does with them; the test then
// answers for the user.
class FakePickers {
public:
    // The factory keeps a pointer to this object and each picker a reference to its log, so
    // FakePickers has to outlive both. The owner is remembered when a picker is made, which is why
    // choose() and cancel() may be called only after the chooser has opened one.
    FolderPickerFactory factory() {
        return [this](BRVFolderPickerOwner& owner, bool offlineRecordingOptionEnabled) {
            owner_ = &owner;
            log.push_back(offlineRecordingOptionEnabled ? "made with offline" : "made");
            return std::make_unique<Picker>(log);
        };
    }
    void choose(const std::optional<std::string>& folderId) { owner_->folderPickerDidSelectFolderWithID(folderId); }
    void cancel() { owner_->folderPickerDidCancel(); }

    std::vector<std::string> log;

private:
    struct Picker : FolderPicker {
        explicit Picker(std::vector<std::string>& log) : log(log) {}
        // Logging the destruction lets a test see when the chooser lets go of the picker, apart
        // from when it dismisses it.
        ~Picker() override { log.push_back("released"); }
        void presentView() override { log.push_back("present"); }
        void dismissView() override { log.push_back("dismiss"); }
        std::vector<std::string>& log;
    };
    BRVFolderPickerOwner* owner_ = nullptr;
};

// Joins one signed-in site, one folder list poller and any number of choosers. The poller runs on
// the site's manual clock, so a new list comes when a test advances that clock, and lists_ counts
// the updates to wait for.
class SessionChooserControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(site_.start());
        // A skip inside start() leaves only that function, and it is no fatal failure, so the
        // macro above lets it pass. Without this check the set-up would go on with a site that
        // never started.
        if (IsSkipped()) return;
        courses_ = CoursesController::create(site_.controller, site_.coursesEnvironment(queue_));
        courses_->addCoursesUpdatedObserver([this](bool) { ++lists_; });
    }

    void TearDown() override {
        // The choosers go first because each was given the courses controller. Events are
        // processed last so that work already posted runs while the site and the other members
        // still exist.
        choosers_.clear();
        courses_.reset();
        brv::test::processEvents();
    }

    // Each chooser is kept in choosers_ until TearDown. The returned reference stays good when the
    // vector grows, since only the shared pointers move, so a test can hold two choosers at once.
    // Locale and time zone have fixed defaults to keep expected names independent of the machine's
    // settings.
    SessionChooserController& makeChooser(FakeView& view,
                                          const QLocale& locale = QLocale(QLocale::English, QLocale::UnitedStates),
                                          const QTimeZone& zone = QTimeZone::utc()) {
        SessionChooserController::Environment environment;
        environment.clock = &site_.clock;
        environment.coursesController = courses_;
        environment.loginController = site_.controller;
        environment.settings = &site_.settings;
        environment.serviceOptions = site_.serviceOptions();
        environment.folderPickerFactory = pickers_.factory();
        // The hot key calls write to the same log as the pickers, so one comparison covers the
        // order of both.
        environment.unregisterHotKeys = [this] { pickers_.log.push_back("hot keys off"); };
        environment.registerHotKeys = [this] { pickers_.log.push_back("hot keys on"); };
        environment.locale = locale;
        environment.timeZone = zone;
        choosers_.push_back(SessionChooserController::create(environment));
        choosers_.back()->setView(&view);
        return *choosers_.back();
    }

    // Signs in and waits for the first folder list.
    void signInWithList() {
        site_.signIn();
        // Meant for the first sign-in of a test: once a list has been counted this wait ends at
        // once. nextList() is the one to use for a later list.
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return lists_ >= 1; }));
    }
    // The poller's next list, after its interval.
    void nextList() {
        // A poll already under way has to end before the count is read, or its list could be taken
        // for the new one. Only then does the clock move by a full interval, which makes the next
        // poll due.
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !courses_->sessionGroupPoller().pollCallPending(); }));
        const int before = lists_;
        site_.clock.advance(CoursesController::kPollInterval);
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return lists_ > before; }));
    }
    // Counts the requests for single sessions that reached the server. Reading the folder list
    // does not add to it: a test that has signed in and received its list still expects 0.
    std::size_t sessionFetches() const {
        const auto methods = site_.soapMethods();
        return std::size_t(std::count(methods.begin(), methods.end(), "GetSessions"));
    }
    // A session made on the server after the chooser's list was read.
    SimpleSession addSessionOnServer(const std::string& folderId, const std::string& name) {
        // Uses a service of its own, so neither the poller nor the choosers learn of the new
        // session. They see it after nextList(), or through setExtraSession() with the session
        // returned here.
        RecorderService service(site_.settings.stringForKey("Server").value_or(""), false, site_.serviceOptions());
        return service.addSession(folderId, name, false);
    }

    // Members are destroyed in reverse order, so the site, which the others depend on, is declared
    // first and the choosers last.
    brv::test::SignedInSite site_{DEVSERVER_FIXTURE};
    std::shared_ptr<brv::dispatch::SerialQueue> queue_ = std::make_shared<brv::dispatch::SerialQueue>("test.poller");
    std::shared_ptr<CoursesController> courses_;
    int lists_ = 0;
    FakePickers pickers_;
    std::vector<std::shared_ptr<SessionChooserController>> choosers_;
};

TEST_F(SessionChooserControllerTest, TheDefaultNameIsTheClockTimeInTheUsersLocale) {
    struct Case {
        QLocale locale;
        QTimeZone zone;
        std::string name;
    };
    // Both cases format the same instant. The German zone lies 3600 seconds east of UTC, which
    // turns 15:04:05 into 16:04:05, and that locale writes it in 24 hours where the American one
    // gives 3:04:05 PM.
    const Case cases[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), QTimeZone::utc(), "Friday, December 18, 2026 3:04:05 PM"},
        {QLocale(QLocale::German, QLocale::Germany), QTimeZone(3600), "Freitag, 18. Dezember 2026 16:04:05"},
    };
    site_.clock.holdWallNow(kNameTime);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        FakeView view;
        auto& chooser = makeChooser(view, c.locale, c.zone);
        // With no session name passed in, the reset makes one from the wall clock. That name also
        // counts as the last edited one, so it is what the chooser would return to after a session
        // is chosen and given up.
        chooser.resetWithSessionGroupId(std::nullopt, std::nullopt, std::nullopt);
        EXPECT_EQ(chooser.sessionName(), c.name);
        EXPECT_EQ(chooser.lastEditedSessionName(), c.name);
        EXPECT_EQ(view.name, c.name);
    }
    // A second later the name differs: two resets in one minute are told apart.
    FakeView view;
    auto& chooser = makeChooser(view);
    // The clock moves on after the chooser is made, so the expected 3:04:06 PM shows that the time
    // is read at the reset and not when the chooser is created.
    site_.clock.holdWallNow(kNameTime + std::chrono::seconds(1));
    chooser.resetWithSessionGroupId(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(chooser.sessionName(), "Friday, December 18, 2026 3:04:06 PM");
}

TEST_F(SessionChooserControllerTest, AResetChoosesTheFolderTheModelKnows) {
    signInWithList();
    site_.clock.holdWallNow(kNameTime);
    struct Case {
        const char* name;
        std::optional<std::string> folderId;
        std::optional<std::string> folderName;
        std::optional<std::string> sessionName;
        std::optional<std::string> chosenFolder;
        std::optional<std::string> shownFolderName;
        std::string button;
        bool sessionsAvailable;
        std::string shownSessionName;
    };
    // The list has the last word on a folder it knows: "Old Name" gives way to "Chemistry 200".
    // For an id it does not know, no folder is chosen and the button shows offline, yet the name
    // passed in is kept as sessionGroupName(). Without an id the name is dropped as well.
    const Case cases[] = {
        {"a folder with sessions", kChemistry, "Old Name", "Mine", kChemistry, "Chemistry 200", "Chemistry 200", true,
         "Mine"},
        {"a folder without sessions", kEmpty, std::nullopt, "Mine", kEmpty, "Empty Folder", "Empty Folder", false,
         "Mine"},
        {"a folder the model does not know", kUnknownFolder, "Kept Name", "Mine", std::nullopt, "Kept Name",
         "(offline)", false, "Mine"},
        {"offline, named by the clock", std::nullopt, "Dropped Name", std::nullopt, std::nullopt, std::nullopt,
         "(offline)", false, "Friday, December 18, 2026 3:04:05 PM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeView view;
        auto& chooser = makeChooser(view);
        chooser.resetWithSessionGroupId(c.folderId, c.folderName, c.sessionName);
        const auto& chosen = chooser.selectedSessionGroup();
        // Compares optionals, so a case that expects no folder passes only when none is chosen,
        // and a wrong folder is reported with its id.
        EXPECT_EQ(chosen ? chosen->publicID : std::nullopt, c.chosenFolder);
        EXPECT_EQ(chooser.sessionGroupName(), c.shownFolderName);
        EXPECT_EQ(view.folderButton, c.button);
        EXPECT_EQ(chooser.existingSessionsAvailableForSessionGroup(), c.sessionsAvailable);
        EXPECT_EQ(view.available, c.sessionsAvailable);
        EXPECT_EQ(view.name, c.shownSessionName);
        EXPECT_FALSE(chooser.selectedSession());
        EXPECT_TRUE(view.editable);
    }
}

TEST_F(SessionChooserControllerTest, TheMenuOffersTheFoldersOtherSessionsAndTakesOne) {
    signInWithList();
    FakeView view;
    auto& chooser = makeChooser(view);
    chooser.resetWithSessionGroupId(kChemistry, std::nullopt, "Typed name");
    chooser.showSessionsMenu();
    // Sessions in progress come before the available ones, each group under its heading. The
    // expected order is not plain byte order, which would put "Lab 3" before "lab 1" because a
    // capital L sorts below a small one. Review stands in both groups, as two sessions have that
    // name.
    EXPECT_EQ(view.menuTexts(),
              (std::vector<std::string>{"[In Progress Sessions]", "lab 1: Titration", "Lab 3: Kinetics", "Review",
                                        "---", "[Available Sessions]", "Lab 2: Spectroscopy", "Review"}));

    // The count is taken just before the choice, because the reset may already have ended editing.
    // What matters is that choosing a session ends it exactly once more.
    const int ended = view.editingEnded;
    chooser.selectSession(view.menuSession(kReview));
    ASSERT_TRUE(chooser.selectedSession());
    EXPECT_EQ(chooser.selectedSession()->publicID, kReview);
    EXPECT_EQ(view.name, "Review");
    EXPECT_FALSE(view.editable);
    EXPECT_EQ(view.editingEnded, ended + 1);
    // The chosen session's title is shown but does not replace the typed name. Keeping the two
    // apart is what lets the chooser return to "Typed name" below.
    EXPECT_EQ(chooser.lastEditedSessionName(), "Typed name");

    // Neither the chosen session nor its namesake is offered again.
    chooser.showSessionsMenu();
    EXPECT_EQ(view.menuTexts(),
              (std::vector<std::string>{"Edit (New Session)\u2026", "---", "[In Progress Sessions]", "lab 1: Titration",
                                        "Lab 3: Kinetics", "---", "[Available Sessions]", "Lab 2: Spectroscopy"}));

    const int selections = view.wholeNameSelections;
    // nullopt stands for the menu's entry for a new session. It brings back the typed name,
    // unlocks the field and selects the whole name once, ready to be typed over.
    chooser.selectSession(std::nullopt);
    EXPECT_FALSE(chooser.selectedSession());
    EXPECT_EQ(view.name, "Typed name");
    EXPECT_TRUE(view.editable);
    EXPECT_EQ(view.wholeNameSelections, selections + 1);
    EXPECT_EQ(sessionFetches(), 0u) << "every listed session here came with its deliveries";
}

TEST_F(SessionChooserControllerTest, TheMenuOfAFolderWhoseOnlySessionIsChosenOffersANewSessionAlone) {
    signInWithList();
    FakeView view;
    auto& chooser = makeChooser(view);
    chooser.resetWithSessionGroupId(kLonely, std::nullopt, "Typed name");
    chooser.selectSessionWithPublicID(kOnlySession);
    chooser.showSessionsMenu();
    // With the only session left out as already chosen, no heading or separator may remain around
    // an empty group. The entry for a new session is there only because a session is chosen: after
    // the reset to the empty folder none is, and the menu has no items at all.
    EXPECT_EQ(view.menuTexts(), (std::vector<std::string>{"Edit (New Session)\u2026"}));
    chooser.resetWithSessionGroupId(kEmpty, std::nullopt, "Typed name");
    chooser.showSessionsMenu();
    EXPECT_TRUE(view.menuTexts().empty());
}

TEST_F(SessionChooserControllerTest, ChoosingByIdTakesOnlyASessionOfTheChosenFolder) {
    signInWithList();
    struct Case {
        const char* name;
        std::optional<std::string> folderId;
        std::string sessionId;
        std::optional<std::string> chosen;
        std::string shownName;
    };
    // The id is looked up only among the sessions of the chosen folder. kPlanning exists, but in
    // Webcasts, so with Chemistry chosen it is ignored: nothing is selected, the name stays "Typed
    // name" and the field stays editable. A miss is quiet and changes nothing.
    const Case cases[] = {
        {"a session of the folder", kChemistry, kLab2, kLab2, "Lab 2: Spectroscopy"},
        {"a session of another folder", kChemistry, kPlanning, std::nullopt, "Typed name"},
        {"no folder chosen", std::nullopt, kLab2, std::nullopt, "Typed name"},
        {"a folder without sessions", kEmpty, kLab2, std::nullopt, "Typed name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeView view;
        auto& chooser = makeChooser(view);
        chooser.resetWithSessionGroupId(c.folderId, std::nullopt, "Typed name");
        chooser.selectSessionWithPublicID(c.sessionId);
        const auto& session = chooser.selectedSession();
        EXPECT_EQ(session ? session->publicID : std::nullopt, c.chosen);
        // The field is locked exactly when a session was taken, since a chosen session's name is
        // not the user's to edit.
        EXPECT_EQ(view.editable, !c.chosen);
        EXPECT_EQ(view.name, c.shownName);
        EXPECT_EQ(chooser.lastEditedSessionName(), "Typed name");
    }
}

TEST_F(SessionChooserControllerTest, AListedSessionWithoutDeliveriesIsReadBeforeItIsTaken) {
    signInWithList();
    const auto listed = courses_->sessionGroupWithGUID(kWebcasts);
    ASSERT_TRUE(listed);
    FakeView view;
    auto& chooser = makeChooser(view);
    chooser.resetWithSessionGroupId(kWebcasts, std::nullopt, "Typed name");
    chooser.showSessionsMenu();
    const auto friday = view.menuSession(kFridayWebcast);
    ASSERT_TRUE(friday);
    // Guards the fixture: if the list came with this webcast's deliveries, the session would be
    // taken at once and the wait under test would never happen.
    ASSERT_TRUE(friday->deliveries.empty()) << "the fixture lists this webcast without its deliveries";

    chooser.selectSession(friday);
    // Shown at once, taken once the server has answered.
    EXPECT_EQ(view.name, "Friday Webcast");
    // The test has not run the event loop since the pick, so these checks see the state in
    // between: name shown and field locked, but selectedSession() still empty. Code that needs a
    // usable session has to go by selectedSession(), not by the name on show.
    EXPECT_FALSE(view.editable);
    EXPECT_FALSE(chooser.selectedSession());
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return chooser.selectedSession().has_value(); }));
    EXPECT_EQ(chooser.selectedSession()->publicID, kFridayWebcast);
    // The session taken is the one read from the server, not the listed copy, which had no
    // deliveries.
    ASSERT_EQ(chooser.selectedSession()->deliveries.size(), 1u);
    EXPECT_EQ(chooser.selectedSession()->deliveries[0].Identifier, "default");
    EXPECT_EQ(sessionFetches(), 1u);

    // A webcast listed with its deliveries is taken at once.
    chooser.showSessionsMenu();
    chooser.selectSession(view.menuSession(kMondayWebcast));
    ASSERT_TRUE(chooser.selectedSession());
    EXPECT_EQ(chooser.selectedSession()->publicID, kMondayWebcast);
    // Gives a fetch that was wrongly posted the chance to start before the count is read. The
    // count stays at 1, the fetch made for the Friday webcast.
    brv::test::processEvents();
    EXPECT_EQ(sessionFetches(), 1u);
}

TEST_F(SessionChooserControllerTest, ASessionThatCannotBeReadIsNotTaken) {
    signInWithList();
    struct Case {
        const char* name;
        const char* fault;
        // Chosen before the failed pick.
        std::optional<std::string> earlier;
    };
    // A server error and an empty result have to end the same way, with the session reported as
    // unavailable. The third case makes sure that a failed pick falls back to the session chosen
    // before it, not to the typed name.
    const Case cases[] = {
        {"the server fails", "status=500", std::nullopt},
        {"the server knows no such session", "result=empty", std::nullopt},
        {"the server fails after another session was chosen", "status=500", kPlanning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fault is set before the pick, whose GetSessions call it is aimed at. The earlier
        // choice of kPlanning should not use it up, as that session is listed in a form that can
        // be taken without a fetch.
        site_.addFault(std::string("route=soap.recorder,soapMethod=GetSessions,nth=1,") + c.fault);
        FakeView view;
        auto& chooser = makeChooser(view);
        chooser.resetWithSessionGroupId(kWebcasts, std::nullopt, "Typed name");
        if (c.earlier) chooser.selectSessionWithPublicID(*c.earlier);
        // Read after the earlier choice and before the failing pick, so these are the values to
        // come back to: "Typed name" in the first two cases, the title of kPlanning in the third.
        const std::string nameBefore = chooser.sessionName();
        const std::string lastEditedBefore = chooser.lastEditedSessionName();
        chooser.showSessionsMenu();
        chooser.selectSession(view.menuSession(kFridayWebcast));
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !view.unavailable.empty(); }));
        EXPECT_EQ(view.unavailable, (std::vector<std::string>{"Friday Webcast"}));
        const auto& session = chooser.selectedSession();
        EXPECT_EQ(session ? session->publicID : std::nullopt, c.earlier);
        // The pick had already put "Friday Webcast" in the field and locked it, so a failure has
        // to undo both. The field becomes editable again only if no earlier session is in force.
        EXPECT_EQ(view.name, nameBefore);
        EXPECT_EQ(chooser.lastEditedSessionName(), lastEditedBefore);
        EXPECT_EQ(view.editable, !c.earlier);
    }
}

TEST_F(SessionChooserControllerTest, AnAnswerThatALaterChoiceOvertookIsDropped) {
    signInWithList();
    FakeView view;
    auto& chooser = makeChooser(view);
    chooser.resetWithSessionGroupId(kWebcasts, std::nullopt, "Typed name");
    chooser.showSessionsMenu();
    // The server holds the reply until the test lets it go.
    site_.serverClock.setSleepsWait(true);
    site_.addFault("route=soap.recorder,soapMethod=GetSessions,nth=1,hold=1000");
    // Capturing starts before the pick so that the line waited for below cannot be missed.
    brv::test::LogCapture log;
    chooser.selectSession(view.menuSession(kFridayWebcast));
    // The main queue runs on while the server holds the reply.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return site_.serverClock.sleepers() == 1; }));
    // This session is taken at once, while the first answer is still on its way.
    chooser.selectSession(view.menuSession(kPlanning));
    ASSERT_TRUE(chooser.selectedSession());
    EXPECT_EQ(chooser.selectedSession()->publicID, kPlanning);

    // Lets the held reply go. A dropped answer changes nothing that can be seen, so the test waits
    // for the log line; without that wait the checks after it could pass before the answer had
    // even arrived.
    site_.serverClock.advance(1.0);
    const std::string dropped = std::string("Session chooser: the answer for session ") + kFridayWebcast +
                                " came after a later choice and is dropped";
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return log.count(dropped) == 1; })) << log.all();
    EXPECT_EQ(chooser.selectedSession()->publicID, kPlanning);
    EXPECT_EQ(view.name, "Planning");
    // An overtaken answer is no failure, so the user is not told that the session is unavailable.
    EXPECT_TRUE(view.unavailable.empty());
}

TEST_F(SessionChooserControllerTest, TheChoiceFollowsTheFolderList) {
    signInWithList();
    FakeView view;
    auto& chooser = makeChooser(view);
    std::vector<std::pair<bool, bool>> availability;
    // Registered before the reset to show that only real changes are reported: going to the empty
    // folder leaves the value false and is not heard. The single pair expected below comes from
    // the new list.
    chooser.addExistingSessionsAvailableObserver([&](bool was, bool now) { availability.emplace_back(was, now); });
    chooser.resetWithSessionGroupId(kEmpty, std::nullopt, "Typed name");
    EXPECT_FALSE(view.available);

    // A session made elsewhere shows up with the next list; the folder stays chosen.
    addSessionOnServer(kEmpty, "Made Elsewhere");
    nextList();
    ASSERT_TRUE(chooser.selectedSessionGroup());
    EXPECT_EQ(chooser.selectedSessionGroup()->publicID, kEmpty);
    // The chosen folder is replaced by its newer copy from the list. An old copy with the same id
    // would still have no sessions, and the menu would stay unavailable.
    EXPECT_EQ(chooser.selectedSessionGroup()->sessions.size(), 1u);
    EXPECT_TRUE(view.available);
    brv::test::processEvents();
    EXPECT_EQ(availability, (std::vector<std::pair<bool, bool>>{{false, true}}));

    // A folder that leaves the list takes the choice with it: offline.
    chooser.resetWithSessionGroupId(kLonely, std::nullopt, "Typed name");
    chooser.selectSessionWithPublicID(kOnlySession);
    ASSERT_TRUE(chooser.selectedSession());
    // Starts the server anew with a fixture that lacks the folder. Its sessions are filtered out
    // too, so that none refers to a folder that is gone. The changed arrays have to be assigned
    // back, because toArray() returns copies.
    site_.startServer({}, {}, [](QJsonObject& fixture) {
        QJsonArray folders;
        for (const auto& folder : fixture["folders"].toArray())
            if (folder.toObject()["id"] != kLonely) folders.append(folder);
        QJsonArray sessions;
        for (const auto& session : fixture["sessions"].toArray())
            if (session.toObject()["folderId"] != kLonely) sessions.append(session);
        fixture["folders"] = folders;
        fixture["sessions"] = sessions;
    });
    // The restarted server needs a new sign-in before it can give the poller a list.
    site_.signIn();
    nextList();
    EXPECT_FALSE(chooser.selectedSessionGroup());
    EXPECT_FALSE(chooser.sessionGroupName());
    EXPECT_FALSE(chooser.selectedSession());
    EXPECT_EQ(view.folderButton, "(offline)");
    EXPECT_FALSE(view.available);
    // Losing the folder also gives up its session, so the field returns to the name typed before
    // that session was chosen and can be edited again.
    EXPECT_EQ(view.name, "Typed name");
    EXPECT_TRUE(view.editable);
}

TEST_F(SessionChooserControllerTest, SigningOutGoesOfflineAndDropsTheSession) {
    signInWithList();
    FakeView view;
    auto& chooser = makeChooser(view);
    chooser.resetWithSessionGroupId(kChemistry, std::nullopt, "Typed name");
    chooser.selectSessionWithPublicID(kLab2);
    ASSERT_TRUE(chooser.selectedSession());
    site_.signOut();
    // The test waits for no further list after signing out, so the change to offline has to come
    // from the sign-out itself. As with a folder that disappears, the session goes along with its
    // folder and the typed name returns.
    EXPECT_FALSE(chooser.selectedSessionGroup());
    EXPECT_FALSE(chooser.selectedSession());
    EXPECT_EQ(view.folderButton, "(offline)");
    EXPECT_EQ(view.name, "Typed name");
    EXPECT_TRUE(view.editable);
}

TEST_F(SessionChooserControllerTest, ALaunchLinkSessionIsListedInItsFolderOnce) {
    signInWithList();
    const SimpleSession guest = addSessionOnServer(kEmpty, "Guest Lecture");
    FakeView view;
    auto& chooser = makeChooser(view);
    // The chooser is handed a session that its list does not have yet, and from now on adds it to
    // the session's folder whenever it gives out folders. The courses controller's own list is not
    // touched.
    chooser.setExtraSession(guest);
    // Returns -1 for a missing folder, so that it cannot be mistaken for a folder without the
    // guest session, which gives 0.
    const auto countIn = [&](const std::optional<SimpleSessionGroup>& folder) -> long {
        return folder ? std::count_if(folder->sessions.begin(), folder->sessions.end(),
                                      [&](const SimpleSession& s) { return s.publicID == guest.publicID; })
                      : -1;
    };
    const auto countInFolders = [&]() -> long {
        const auto folders = chooser.foldersFromController();
        const auto empty = std::find_if(folders.begin(), folders.end(),
                                        [](const SimpleSessionGroup& f) { return f.publicID == kEmpty; });
        return empty == folders.end() ? -1 : countIn(*empty);
    };

    // Makes sure the list really lacks the session. Otherwise the count of 1 on the next line
    // could come from the server and would say nothing about the extra session.
    EXPECT_EQ(countIn(courses_->sessionGroupWithGUID(kEmpty)), 0) << "made after the list was read";
    EXPECT_EQ(countInFolders(), 1);
    chooser.resetWithSessionGroupId(kEmpty, std::nullopt, "Typed name");
    EXPECT_TRUE(view.available);
    chooser.showSessionsMenu();
    EXPECT_EQ(view.menuTexts(), (std::vector<std::string>{"[Available Sessions]", "Guest Lecture"}));

    // After this list the session comes from two sources, the server and setExtraSession(). The
    // controller now counts 1 by itself, and the chooser must still count 1, not 2, in the folder
    // list, in a single folder and in the menu.
    nextList();
    EXPECT_EQ(countIn(courses_->sessionGroupWithGUID(kEmpty)), 1) << "the server lists it now";
    EXPECT_EQ(countInFolders(), 1);
    EXPECT_EQ(countIn(chooser.folderFromControllerWithGuid(kEmpty)), 1);
    chooser.showSessionsMenu();
    EXPECT_EQ(view.menuTexts(), (std::vector<std::string>{"[Available Sessions]", "Guest Lecture"}));
    chooser.selectSessionWithPublicID(guest.publicID.value_or(""));
    ASSERT_TRUE(chooser.selectedSession());
    EXPECT_EQ(chooser.selectedSession()->publicID, guest.publicID);
}

TEST_F(SessionChooserControllerTest, TypingKeepsACleanedName) {
    // A line break or a tab becomes one space, and a long name is cut: of 300 letters the first
    // 255 remain. The limit is tested with one-byte letters only.
    const struct {
        std::string typed;
        std::string kept;
    } cases[] = {
        {"Line one\nLine two", "Line one Line two"},
        {"Tab\there", "Tab here"},
        {std::string(300, 'a'), std::string(255, 'a')},
    };
    FakeView view;
    auto& chooser = makeChooser(view);
    for (const auto& c : cases) {
        chooser.controlTextDidChange(c.typed);
        EXPECT_EQ(chooser.sessionName(), c.kept);
        // The view is given the cleaned name back, so the field never shows something other than
        // what the chooser keeps.
        EXPECT_EQ(view.name, c.kept);
    }
}

TEST_F(SessionChooserControllerTest, TheFolderPickerComesAndGoesWithTheHotKeysAway) {
    signInWithList();
    FakeView view;
    auto& chooser = makeChooser(view);
    chooser.setOfflineRecordingOptionEnabled(true);
    chooser.resetWithSessionGroupId(kChemistry, std::nullopt, "Typed name");
    chooser.selectSessionWithPublicID(kLab2);

    chooser.toggleFolderPicker();
    EXPECT_TRUE(chooser.folderPickerOpen());
    // A picker is already open, so this call must do nothing. A second one would show up in the
    // log as another "made with offline" and "present".
    chooser.presentFolderPicker();  // one at a time
    chooser.toggleFolderPicker();
    EXPECT_FALSE(chooser.folderPickerOpen());
    // The events are processed before the log is compared so that a release put off until after
    // the close is logged too. The expected order has the hot keys off before the picker is made,
    // and back on after it is dismissed but before it is released.
    brv::test::processEvents();
    EXPECT_EQ(pickers_.log, (std::vector<std::string>{"hot keys off", "made with offline", "present", "dismiss",
                                                      "hot keys on", "released"}));

    // A cancel keeps the choice.
    pickers_.log.clear();
    chooser.toggleFolderPicker();
    // Cancelling from the picker has to close it by the same steps as toggling it, hot keys
    // included, so the expected log is the same.
    pickers_.cancel();
    brv::test::processEvents();
    EXPECT_EQ(pickers_.log, (std::vector<std::string>{"hot keys off", "made with offline", "present", "dismiss",
                                                      "hot keys on", "released"}));
    ASSERT_TRUE(chooser.selectedSession());
    EXPECT_EQ(view.folderButton, "Chemistry 200");

    // Another folder drops the session; none means offline.
    chooser.toggleFolderPicker();
    // A session belongs to its folder, so going from Chemistry to Webcasts drops kLab2 and brings
    // the typed name back. The picker also closes without another toggle.
    pickers_.choose(kWebcasts);
    EXPECT_FALSE(chooser.folderPickerOpen());
    EXPECT_EQ(view.folderButton, "Webcasts");
    EXPECT_FALSE(chooser.selectedSession());
    EXPECT_EQ(view.name, "Typed name");
    chooser.toggleFolderPicker();
    pickers_.choose(std::nullopt);
    EXPECT_FALSE(chooser.selectedSessionGroup());
    EXPECT_EQ(view.folderButton, "(offline)");
}

TEST_F(SessionChooserControllerTest, ObserversHearOldAndNewValuesAfterTheChange) {
    signInWithList();
    FakeView view;
    auto& chooser = makeChooser(view);
    chooser.resetWithSessionGroupId(std::nullopt, std::nullopt, "Typed name");
    // Runs the notices still waiting from the reset, so that they cannot mix with the ones the
    // test is about.
    brv::test::processEvents();
    std::vector<std::string> heard;
    // "none" means no value and "?" a value without an id, so the two cannot be confused in the
    // recorded text.
    const auto id = [](const auto& value) { return value ? value->publicID.value_or("?") : std::string("none"); };
    chooser.addSelectedSessionGroupObserver(
        [&](const auto& was, const auto& now) { heard.push_back("folder " + id(was) + " > " + id(now)); });
    chooser.addSelectedSessionObserver(
        [&](const auto& was, const auto& now) { heard.push_back("session " + id(was) + " > " + id(now)); });
    chooser.addSessionNameObserver(
        [&](const std::string& was, const std::string& now) { heard.push_back("name " + was + " > " + now); });
    chooser.addExistingSessionsAvailableObserver([&](bool was, bool now) {
        heard.push_back(std::string("available ") + (was ? "yes" : "no") + " > " + (now ? "yes" : "no"));
    });

    chooser.selectSessionGroupWithID(kChemistry);
    chooser.selectSessionWithPublicID(kLab2);
    // Observers are called from the event loop and not inside the setter, so they find the chooser
    // with its change complete. Code that needs the new value straight after a call has to read it
    // from the chooser.
    EXPECT_TRUE(heard.empty()) << "heard inside the call";
    brv::test::processEvents();
    // The first two notices come from choosing the folder, the last two from choosing the session.
    // They arrive in the order of the changes, each with its own old value, even though both calls
    // were made before any notice was delivered.
    EXPECT_EQ(heard, (std::vector<std::string>{"folder none > " + std::string(kChemistry), "available no > yes",
                                               "session none > " + std::string(kLab2),
                                               "name Typed name > Lab 2: Spectroscopy"}));
}

TEST_F(SessionChooserControllerTest, TwoChoosersNeverShareAChoice) {
    signInWithList();
    FakeView recordingView;
    FakeView uploadView;
    // Both choosers use the same courses controller, sign-in and settings, so a choice kept in any
    // of these would leak from one to the other. The session is chosen in the first only after
    // both resets, and the second must still have its folder, its name and no session.
    auto& recording = makeChooser(recordingView);
    auto& upload = makeChooser(uploadView);
    recording.resetWithSessionGroupId(kChemistry, std::nullopt, "For recording");
    upload.resetWithSessionGroupId(kWebcasts, std::nullopt, "For upload");
    recording.selectSessionWithPublicID(kLab2);
    EXPECT_EQ(upload.selectedSessionGroup()->publicID, kWebcasts);
    EXPECT_FALSE(upload.selectedSession());
    EXPECT_EQ(upload.sessionName(), "For upload");
    EXPECT_EQ(uploadView.folderButton, "Webcasts");
    EXPECT_EQ(recording.selectedSession()->publicID, kLab2);
}

}  // namespace
