// The folder picker's decisions with a view that only records what it is
// told, over the real folders model signed in to devserver (the picker's
// fixture: more than a page of folders at the root and in a search, private
// folders, a folder shared from another user's own folder). The search delay
// runs on the test's clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "dispatch/Dispatch.h"
#include "recorder/App/BRVFolderPickerController.h"
#include "recorder/Services/REST/BRVRESTAPIClient.h"
#include "recorder/Services/REST/BRVRESTMethodCaller.h"
#include "tests/support/EventLoop.h"
#include "tests/support/SignedInSite.h"

using namespace brivaro;

namespace {

// Folder ids as the fixture has them, for comparing with what the owner is told and for setting
// the folder already chosen.
constexpr const char* kPhysics = "f01de700-0000-4000-8000-000000000002";
constexpr const char* kHistory = "f01de700-0000-4000-8000-000000000003";
constexpr const char* kAdasOwn = "f01de700-0000-4000-8000-000000000010";
// Not among the recent folders.
constexpr const char* kElsewhere = "f01de700-0000-4000-8000-000000000131";

// Keeps the last thing the controller told it in each respect and counts the focus calls. A test
// sets input and focusNow, which are the view's answers to the controller, and reads the rest.
struct FakeView : BRVFolderPickerView {
    // The same numbers as the "room below" case of the placement test, so an opened picker's
    // search field is expected at 23, 41 with a size of 180 by 24.
    FolderPickerPlacementInput input{{20, 40, 200, 24}, 100, 100, 300, 320, {0, 0, 1280, 1024}};
    // Filled by the first showPicker and kept after hidePicker; shown tells whether the picker is
    // up now.
    std::optional<FolderPickerPlacement> shownAt;
    bool shown = false;
    FolderPickerFace face = FolderPickerFace::Browse;
    bool offlineOption = false;
    std::optional<std::string> linkText;
    std::vector<FolderPickerItem> sections;
    std::vector<FolderPickerRow> searchRows;
    // The rows of All Folders at each reload, negative while the loading row ends them.
    std::vector<long> allFoldersShown;
    int deselections = 0;
    int searchFieldFocused = 0;
    int dropDownFocused = 0;
    // What focus() answers. Tests set it by hand, since the focus calls above are only counted and
    // move nothing.
    FolderPickerFocus focusNow = FolderPickerFocus::SearchField;

    FolderPickerPlacementInput placementInput() const override { return input; }
    void showPicker(const FolderPickerPlacement& placement) override {
        shownAt = placement;
        shown = true;
    }
    void hidePicker() override { shown = false; }
    void showFace(FolderPickerFace shownFace) override { face = shownFace; }
    void showOfflineRecordingOption(bool on) override { offlineOption = on; }
    void showCreateFolderLink(const std::optional<std::string>& text) override { linkText = text; }
    // Expects two sections, Quick Access and then All Folders; at() throws if the second is
    // missing. The progress row is part of the count, so 25 folders with the loading row below
    // them are recorded as -26.
    void reloadBrowseItems(const std::vector<FolderPickerItem>& items) override {
        sections = items;
        allFoldersShown.push_back(long(items.at(1).children.size()));
        if (!items.at(1).children.empty() && items.at(1).children.back().row.kind == FolderPickerRowKind::Progress)
            allFoldersShown.back() = -allFoldersShown.back();
    }
    void reloadSearchRows(const std::vector<FolderPickerRow>& rows) override { searchRows = rows; }
    void deselectAll() override { ++deselections; }
    void focusSearchField() override { ++searchFieldFocused; }
    void focusDropDown() override { ++dropDownFocused; }
    FolderPickerFocus focus() const override { return focusNow; }

    // Throws until the sections have been delivered, so a wait that may begin earlier has to check
    // sections.size() first.
    const std::vector<FolderPickerItem>& section(std::size_t index) const { return sections.at(index).children; }
};

// Stands in for the chooser. The choices are kept in order, with an empty value for offline
// recording, so "no folder" and "nothing chosen" stay distinct.
struct FakeOwner : BRVFolderPickerOwner {
    std::vector<std::optional<std::string>> chosen;
    int cancels = 0;
    std::optional<SimpleSessionGroup> selected;
    void folderPickerDidSelectFolderWithID(const std::optional<std::string>& folderId) override {
        chosen.push_back(folderId);
    }
    void folderPickerDidCancel() override { ++cancels; }
    const std::optional<SimpleSessionGroup>& selectedSessionGroup() const override { return selected; }
};

// The site's client, counting the pages it has answered, so that a test
// knows when a page that should change nothing has arrived.
class CountingClient : public BRVFoldersAPIClient {
public:
    // The counter is shared with the fixture, so the count goes on across all clients the model's
    // factory makes.
    CountingClient(std::unique_ptr<BRVFoldersAPIClient> client, std::shared_ptr<int> answered)
        : client_(std::move(client)), answered_(std::move(answered)) {}
    // Passed on uncounted: this looks up one folder by name and isn't a page.
    void getFolderWithName(const std::string& name, FolderSuccess success, Failure failure) override {
        client_->getFolderWithName(name, std::move(success), std::move(failure));
    }
    void getFoldersWithParentID(const std::optional<std::string>& parentId, std::optional<std::int64_t> page,
                                std::optional<std::int64_t> pageSize, BRVFolderSortType primarySortType,
                                BRVFolderSortType secondarySortType, std::optional<bool> sortDescending,
                                std::optional<bool> includeMyFolder, PageSuccess success, Failure failure) override {
        // Only the success callback is wrapped, so a listing that fails doesn't raise the count.
        client_->getFoldersWithParentID(parentId, page, pageSize, primarySortType, secondarySortType, sortDescending,
                                        includeMyFolder, count(std::move(success)), std::move(failure));
    }
    void getFolderSearchResultsForTerm(const std::optional<std::string>& term, std::optional<std::int64_t> page,
                                       PageSuccess success, Failure failure) override {
        client_->getFolderSearchResultsForTerm(term, page, count(std::move(success)), std::move(failure));
    }

private:
    PageSuccess count(PageSuccess success) {
        // The callback holds the counter itself and not this client, so an answer that comes after
        // the client has gone can still be counted. It counts first and then hands the page on
        // within the same call.
        return [answered = answered_, success = std::move(success)](const auto& folders, bool more) {
            ++*answered;
            success(folders, more);
        };
    }
    std::unique_ptr<BRVFoldersAPIClient> client_;
    std::shared_ptr<int> answered_;
};

// How a row reads: private rows in brackets, the progress and error rows by kind.
std::string describe(const FolderPickerRow& row) {
    // A private row reads "[Department Archive (private)]" and leaves its suffix out; other folder
    // rows read as text and suffix together. findRow compares with these strings, so a private
    // folder is looked up with its brackets.
    switch (row.kind) {
    case FolderPickerRowKind::Progress: return "<progress>";
    case FolderPickerRowKind::Error: return "<error>";
    case FolderPickerRowKind::PrivateFolder: return "[" + row.text + "]";
    default: return row.text + row.suffix;
    }
}

// Only the rows of this level are described; for deeper ones pass an item's children.
std::vector<std::string> describe(const std::vector<FolderPickerItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(describe(item.row));
    return out;
}

std::vector<std::string> describe(const std::vector<FolderPickerRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(describe(row));
    return out;
}

// An empty list counts as loading, so a wait doesn't end before the first row has come. For the
// same reason it can't be used to wait for a folder that turns out to have nothing in it.
bool loading(const std::vector<FolderPickerItem>& items) {
    return items.empty() || items.back().row.kind == FolderPickerRowKind::Progress;
}

// Searches depth first and returns the first match, a row before its children, or null. The
// pointer leads into the view's own copy of the rows, which the next reloadBrowseItems replaces,
// so look the row up again after anything that may reload.
const FolderPickerItem* findRow(const std::vector<FolderPickerItem>& items, const std::string& text) {
    for (const auto& item : items) {
        if (describe(item.row) == text) return &item;
        if (const auto* inside = findRow(item.children, text)) return inside;
    }
    return nullptr;
}

// Ada's view of the top level: the courses, the private folders on the way to
// folders below them, and Lectures, by name.
std::vector<std::string> topLevel() {
    // A folder without a name to show reads just "Private". The whole list has 33 rows, more than
    // the 25 of a first page, so listing it takes two requests.
    std::vector<std::string> out{"[Private]"};
    // The zero in "Course 01" to "Course 09" keeps the order by name the same as the order by
    // number.
    for (int i = 1; i <= 30; ++i) out.push_back((i < 10 ? "Course 0" : "Course ") + std::to_string(i));
    out.push_back("[Department Archive (private)]");
    out.push_back("Lectures");
    return out;
}

// Joins one signed-in site, one model and one clock to whichever picker a test opens. The model
// outlives the pickers, so what it has cached carries over from one opening to the next.
class FolderPickerControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(site_.start());
        // A skip inside start() leaves only start(), so it has to be looked for here before the
        // site is used.
        if (IsSkipped()) return;
        // Each client the model asks for is wrapped around the site's own, and all share
        // answered_.
        model_ = BRVFoldersModel::create(site_.controller, [this](const std::string& server) {
            return std::make_unique<CountingClient>(site_.foldersClient(server), answered_);
        });
    }

    void TearDown() override {
        // The picker goes while its view, owner and clock still exist, and the events it has
        // posted run out before the rest of the fixture is torn down.
        picker_.reset();
        brv::test::processEvents();
    }

    // The picker holds the addresses of the view and the clock and a reference to the owner, so it
    // must not outlive the fixture. Opened addresses are only recorded, and true tells the
    // controller that opening worked.
    std::unique_ptr<BRVFolderPickerController> makePicker(bool offline = true) {
        BRVFolderPickerController::Environment environment;
        environment.model = model_;
        environment.loginController = site_.controller;
        environment.clock = &clock_;
        environment.openUrl = [this](const std::string& url) {
            opened_.push_back(url);
            return true;
        };
        auto picker = std::make_unique<BRVFolderPickerController>(environment, owner_, offline);
        // The view has to be set before presentView, which shows the picker and fills it.
        picker->setView(&view_);
        return picker;
    }

    // Replaces any picker still open, and the old one goes only after the new one has been built.
    // Tests that want it gone first reset picker_ themselves.
    void open() {
        picker_ = makePicker();
        picker_->presentView();
    }

    // Both sections filled and every page listed.
    void openAndSettle() {
        // Three rows in Quick Access is the count when the owner has no folder selected; with
        // another selection it may be four and this wait would run out. The check for two sections
        // comes first because section() throws without them.
        open();
        ASSERT_TRUE(brv::test::runEventLoopUntil(
            [&] { return view_.sections.size() == 2 && view_.section(0).size() == 3 && !loading(view_.section(1)); }));
    }

    // Takes the whole text of the field as it stands after the keystroke, not the character added.
    void type(const std::string& text) { picker_->searchTextChanged(text); }

    // Searches and plain listings use the same route, so searches are picked out by their term.
    // Each is cut down to start there, as in "SearchTerm=Cour&Page=0", and stays in the order
    // asked.
    std::vector<std::string> searches() const {
        std::vector<std::string> out;
        for (const auto& query : site_.queries("folders.list"))
            if (query.find("SearchTerm=") != std::string::npos) out.push_back(query.substr(query.find("SearchTerm=")));
        return out;
    }

    // Members are destroyed in reverse order: the picker goes first and the site, which the
    // model's clients depend on, goes last.
    brv::test::SignedInSite site_{DEVSERVER_FIXTURE};
    std::shared_ptr<BRVFoldersModel> model_;
    std::shared_ptr<int> answered_ = std::make_shared<int>(0);
    // Time for the search delay moves only when a test advances it, so no search starts on its
    // own.
    brv::ManualClock clock_;
    FakeView view_;
    FakeOwner owner_;
    std::vector<std::string> opened_;
    std::unique_ptr<BRVFolderPickerController> picker_;
};

}  // namespace

TEST(FolderPickerPlacementTest, TheDropDownHangsUnderTheButtonOrAboveItWhenThereIsNoRoomBelow) {
    struct Case {
        const char* what;
        FolderPickerPlacementInput input;
        // Search field, drop-down, and whether it opens above the button. The search field's place
        // leaves out the window's position; the drop-down's includes it.
        FolderPickerPlacement expected;
    };
    // In the first case the drop-down lies at 100+20+4 = 124 across and 100+40+24-2 = 162 down.
    // The button's width less 7 counts only when it exceeds 300, so 400 gives 393 while 200 stays
    // at 300. With the window at 642 the lower edge is 704+320 = 1024 and still fits; at 643 it
    // would be 1025, so the drop-down moves up to 643+40-320+1 = 364.
    const Case cases[] = {
        {"room below",
         {{20, 40, 200, 24}, 100, 100, 300, 320, {0, 0, 1280, 1024}},
         {{23, 41, 180, 24}, {124, 162, 300, 320}, false}},
        {"a button wider than the drop-down widens it",
         {{20, 40, 400, 24}, 100, 100, 300, 320, {0, 0, 1280, 1024}},
         {{23, 41, 380, 24}, {124, 162, 393, 320}, false}},
        {"the lower edge exactly on the screen's edge still fits",
         {{20, 40, 200, 24}, 100, 642, 300, 320, {0, 0, 1280, 1024}},
         {{23, 41, 180, 24}, {124, 704, 300, 320}, false}},
        {"one pixel lower opens above",
         {{20, 40, 200, 24}, 100, 643, 300, 320, {0, 0, 1280, 1024}},
         {{23, 41, 180, 24}, {124, 364, 300, 320}, true}},
        {"a second screen counts from its own frame",
         {{20, 40, 200, 24}, 1380, 1300, 300, 320, {1280, 1024, 1920, 1080}},
         {{23, 41, 180, 24}, {1404, 1362, 300, 320}, false}},
        {"a corner left of the screen opens above",
         {{-130, 40, 200, 24}, 0, 100, 300, 320, {0, 0, 1280, 1024}},
         {{-127, 41, 180, 24}, {-126, -179, 300, 320}, true}},
    };
    // The last two cases guard the screen's own bounds. The second screen ends at 1024+1080 =
    // 2104, so a lower edge of 1682 fits though it is beyond 1080. In the last case there is room
    // below, but the left edge at 0-130+4 = -126 is off the screen, and that alone sends the
    // drop-down above.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(BRVFolderPickerController::placement(c.input), c.expected);
    }
}

// A folder that can't be listed gets " (private)" after its name. A missing name and an empty one
// are treated alike and show "Private" by itself.
TEST(FolderPickerDisplayNameTest, FoldersThatCannotBeListedShowAsPrivate) {
    struct Case {
        std::optional<std::string> name;
        bool enumerable;
        std::string shown;
    };
    const Case cases[] = {
        {"Lectures", true, "Lectures"},
        {"Lectures", false, "Lectures (private)"},
        {"", false, "Private"},
        {std::nullopt, false, "Private"},
    };
    for (const Case& c : cases) {
        BRVFolder folder;
        folder.name = c.name;
        folder.isEnumerable = c.enumerable;
        EXPECT_EQ(BRVFolderPickerController::displayNameForFolder(folder), c.shown) << c.name.value_or("(none)");
    }
}

TEST_F(FolderPickerControllerTest, OpeningListsEveryPageOfTheTopLevelAndPrivateRowsCannotBeChosen) {
    site_.signIn();
    open();
    EXPECT_TRUE(view_.shown);
    EXPECT_EQ(view_.face, FolderPickerFace::Browse);
    EXPECT_TRUE(view_.offlineOption);
    ASSERT_TRUE(view_.shownAt);
    EXPECT_EQ(view_.shownAt->searchField, (FolderPickerRect{23, 41, 180, 24}));
    // The last row stops being the progress row only when the final page is in, so this waits for
    // every page and not just the first.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !loading(view_.section(1)); }));
    // The first page showed with the loading row while the second was on its way.
    const auto& shown = view_.allFoldersShown;
    // 25 folders and the loading row, recorded as a negative number. Without this reload the user
    // would see nothing until the second page had come.
    EXPECT_NE(std::find(shown.begin(), shown.end(), -26), shown.end());
    EXPECT_EQ(describe(view_.section(1)), topLevel());
    const auto pages = site_.queries("folders.list");
    // IncludeMyFolder=false marks the listings of the top level, which leaves out the request for
    // the recent folders on the same route.
    EXPECT_EQ(std::count_if(pages.begin(), pages.end(),
                            [](const auto& q) { return q.find("IncludeMyFolder=false") != std::string::npos; }),
              2);

    const FolderPickerItem* archive = findRow(view_.sections, "[Department Archive (private)]");
    ASSERT_TRUE(archive);
    EXPECT_FALSE(archive->row.selectable);
    EXPECT_TRUE(archive->expandable) << "the way to the folders below it";
    // Tries each way of choosing a row on the private one: a click, a selection, and Return on
    // that selection. Events are then run because a choice reaches the owner only later, so
    // checking at once would prove nothing.
    picker_->browseRowClicked(archive->key);
    picker_->browseSelectionChanged(archive->key);
    EXPECT_EQ(picker_->searchFieldCommand(FolderPickerKey::Return), FolderPickerKeyAnswer::NotHandled);
    brv::test::processEvents();
    EXPECT_TRUE(owner_.chosen.empty());

    // A folder row is chosen, and the chooser hears of it after the click.
    const FolderPickerItem* course = findRow(view_.sections, "Course 31");
    // "Course 31" isn't at the top level, which ends at "Course 30".
    EXPECT_FALSE(course);
    course = findRow(view_.sections, "Course 30");
    ASSERT_TRUE(course);
    picker_->browseRowClicked(course->key);
    // The choice is posted and not made inside the click, so an owner that closes the picker in
    // answer doesn't destroy it in the middle of its own call.
    EXPECT_TRUE(owner_.chosen.empty()) << "inside the click";
    brv::test::processEvents();
    ASSERT_EQ(owner_.chosen.size(), 1u);
    EXPECT_EQ(owner_.chosen[0], std::optional<std::string>("f01de700-0000-4000-8000-000000000130"));
}

TEST_F(FolderPickerControllerTest, QuickAccessPutsTheChosenFolderFirstAndTheOwnFolderLast) {
    site_.signIn();
    // Builds what the owner reports as already selected: an id to match against the recent
    // folders, and the name the owner knows it by.
    const auto group = [](const char* id, const char* name) {
        SimpleSessionGroup g;
        g.publicID = id;
        g.longName = name;
        return std::optional<SimpleSessionGroup>(g);
    };
    struct Case {
        const char* what;
        std::optional<SimpleSessionGroup> selected;
        std::vector<std::string> quickAccess;
    };
    // With nothing selected the two recent folders come first and the own folder last. A selected
    // recent folder moves to the front, loses its " in Lectures" and isn't listed twice. The own
    // folder keeps its place at the end even when selected. A folder outside the list is added as
    // a fourth row, under the name the owner holds for it.
    const Case cases[] = {
        {"offline", std::nullopt, {"Shared Seminar in Ben Okafor", "Physics 101 in Lectures", "Ada Lindqvist"}},
        {"a recent folder",
         group(kPhysics, "Physics 101"),
         {"Physics 101", "Shared Seminar in Ben Okafor", "Ada Lindqvist"}},
        {"the own folder",
         group(kAdasOwn, "Ada Lindqvist"),
         {"Shared Seminar in Ben Okafor", "Physics 101 in Lectures", "Ada Lindqvist"}},
        {"another folder",
         group(kElsewhere, "Course 31 (old name)"),
         {"Course 31 (old name)", "Shared Seminar in Ben Okafor", "Physics 101 in Lectures", "Ada Lindqvist"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Must be set before open(), since the picker asks the owner for the selection when it
        // fills Quick Access.
        owner_.selected = c.selected;
        // Counted before each opening, because the log of requests runs on through all the cases.
        const std::size_t asked = site_.queries("folders.byName").size();
        open();
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return view_.section(0).size() == c.quickAccess.size(); }));
        EXPECT_EQ(describe(view_.section(0)), c.quickAccess);
        EXPECT_EQ(site_.queries("folders.byName").size(), asked + 1) << "Quick Access is fetched on every opening";
        // Only the own folder opens in Quick Access.
        for (const auto& item : view_.section(0)) EXPECT_FALSE(item.showsDisclosure) << describe(item.row);
        picker_.reset();
    }
}

TEST_F(FolderPickerControllerTest, FoldersOpenLevelByLevelWithOneFetchAtATime) {
    site_.signIn();
    openAndSettle();
    const FolderPickerItem* lectures = findRow(view_.section(1), "Lectures");
    // A folder can be opened before its children are known; they are fetched when the row first
    // expands.
    ASSERT_TRUE(lectures && lectures->expandable && lectures->children.empty());
    const std::size_t before = site_.queries("folders.list").size();
    picker_->browseRowWillExpand(lectures->key);
    // The second call comes before the first has been answered and must not send a request of its
    // own, which the count below checks.
    picker_->browseRowWillExpand(lectures->key);
    // The row is looked up afresh on each turn, as every reload replaces the items and would leave
    // an older pointer dangling.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
        const auto* row = findRow(view_.section(1), "Lectures");
        return row && !row->children.empty() && !loading(row->children);
    }));
    EXPECT_EQ(site_.queries("folders.list").size(), before + 1);
    lectures = findRow(view_.section(1), "Lectures");
    EXPECT_EQ(describe(lectures->children), (std::vector<std::string>{"History of Art", "Physics 101"}));
    const FolderPickerItem* physics = findRow(lectures->children, "Physics 101");
    ASSERT_TRUE(physics && physics->expandable);
    picker_->browseRowWillExpand(physics->key);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
        const auto* row = findRow(view_.section(1), "Physics 101");
        return row && !row->children.empty() && !loading(row->children);
    }));
    EXPECT_EQ(describe(findRow(view_.section(1), "Physics 101")->children),
              (std::vector<std::string>{"Week 1", "Week 2"}));

    // A failed listing shows the error row in place of the children.
    const FolderPickerItem* archive = findRow(view_.section(1), "[Department Archive (private)]");
    // The count of a fault starts when it is added, so nth=1 strikes the next listing and not one
    // of those already made.
    site_.addFault("route=folders.list,nth=1,status=500");
    picker_->browseRowWillExpand(archive->key);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
        const auto* row = findRow(view_.section(1), "[Department Archive (private)]");
        // The error row has to be the only child: the loading row must be gone by then.
        return row && describe(row->children) == std::vector<std::string>{"<error>"};
    }));
}

// The search delay is longer than 0.2 s and runs out within 0.25 s, the step used where a search
// is wanted. Four waits of 0.2 s make 0.8 s, so a delay that didn't start again at each keystroke
// would have sent a search long before the end.
TEST_F(FolderPickerControllerTest, TypingQuicklyAsksOnceAfterTheLastKeystrokeAndPagesToTheEnd) {
    site_.signIn();
    openAndSettle();
    struct Step {
        const char* text;
        double wait;
        FolderPickerFace face;
    };
    // Each wait is shorter than the delay; one character changes nothing.
    const Step steps[] = {{"C", 0.2, FolderPickerFace::Browse},
                          {"Co", 0.2, FolderPickerFace::Search},
                          {"Cou", 0.2, FolderPickerFace::Search},
                          {"Cour", 0.2, FolderPickerFace::Search}};
    for (const Step& step : steps) {
        type(step.text);
        // The face changes at once with the second character, although the request itself waits
        // for the delay.
        EXPECT_EQ(view_.face, step.face) << step.text;
        brv::test::advanceInSteps(clock_, step.wait);
    }
    brv::test::processEvents();
    EXPECT_TRUE(searches().empty());
    // Makes 0.3 s since the last keystroke, which is past the delay.
    clock_.advance(0.1);
    // Both pages must have been asked for and the last row must be a folder; a progress row there
    // would mean the second page is still on its way.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
        return searches().size() == 2 && !view_.searchRows.empty() &&
               view_.searchRows.back().kind == FolderPickerRowKind::Folder;
    }));
    EXPECT_EQ(searches(), (std::vector<std::string>{"SearchTerm=Cour&Page=0", "SearchTerm=Cour&Page=1"}));
    ASSERT_EQ(view_.searchRows.size(), 30u);
    const FolderPickerRow& first = view_.searchRows.front();
    // The bold range marks the part of the name that matches the typed text.
    EXPECT_EQ(first.text.substr(first.boldStart, first.boldLength), "Cour");

    // A shared folder names the other user's folder it lies in; a search
    // without matches shows one row that cannot be chosen.
    type("seminar");
    clock_.advance(0.25);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return view_.searchRows.size() == 2; }));
    EXPECT_EQ(describe(view_.searchRows),
              (std::vector<std::string>{"Department Seminars in Department Archive", "Shared Seminar in Ben Okafor"}));
    // Matching ignores case, and the range covers the folder's own spelling: "seminar" was typed,
    // "Seminar" is marked.
    EXPECT_EQ(view_.searchRows[1].text.substr(view_.searchRows[1].boldStart, view_.searchRows[1].boldLength),
              "Seminar");
    type("zz");
    clock_.advance(0.25);
    // The message is a row of its own kind, so the wait can't mistake it for a search that found a
    // single folder.
    ASSERT_TRUE(brv::test::runEventLoopUntil(
        [&] { return view_.searchRows.size() == 1 && view_.searchRows[0].kind == FolderPickerRowKind::NoResults; }));
    EXPECT_EQ(view_.searchRows[0].text, "There were no matches for \"zz\"");
    picker_->searchRowClicked(0);
    brv::test::processEvents();
    EXPECT_TRUE(owner_.chosen.empty());

    // Emptying the field returns to the outline, which is not fetched again.
    const std::size_t listed = site_.queries("folders.list").size();
    // The clock isn't moved here: going back to the outline doesn't wait for the search delay.
    type("");
    EXPECT_EQ(view_.face, FolderPickerFace::Browse);
    EXPECT_TRUE(view_.searchRows.empty());
    brv::test::processEvents();
    EXPECT_EQ(site_.queries("folders.list").size(), listed);
}

TEST_F(FolderPickerControllerTest, APageForAnOlderTextIsDroppedAndEndsThatSearch) {
    site_.signIn();
    openAndSettle();
    // Makes a held request wait on the server's clock, which only the test advances. Nothing here
    // depends on real time.
    site_.serverClock.setSleepsWait(true);
    // Holds the next listing, the search for "Course", for 1000 ms; the advance by 1.0 further
    // down lets it go.
    site_.addFault("route=folders.list,nth=1,hold=1000");
    type("Course");
    clock_.advance(0.25);
    // The first search must have reached the server before the text changes. Otherwise the hold
    // could fall on the second one.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return site_.serverClock.sleepers() == 1; }));
    type("Seminar");
    clock_.advance(0.25);
    // The newer search is answered while the older one is still held, so the answers come in the
    // opposite order to the requests.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return view_.searchRows.size() == 2; }));
    const auto seminars = describe(view_.searchRows);
    // The held page arrives now; it would have asked for a second page.
    const int answered = *answered_;
    site_.serverClock.advance(1.0);
    // A dropped page changes nothing in the view that could be waited for, hence the counting
    // client.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return *answered_ == answered + 1; }));
    brv::test::processEvents();
    EXPECT_EQ(describe(view_.searchRows), seminars);
    // No "SearchTerm=Course&Page=1" here: the late page is neither shown nor followed by a request
    // for the next.
    EXPECT_EQ(searches(), (std::vector<std::string>{"SearchTerm=Course&Page=0", "SearchTerm=Seminar&Page=0"}));
}

TEST_F(FolderPickerControllerTest, DismissingWhileTheTopLevelPagesStopsThePagingAndDropsThePartialList) {
    site_.signIn();
    site_.serverClock.setSleepsWait(true);
    // The recent folders come first, then the first root page, held.
    site_.addFault("route=folders.list,nth=2,hold=1000");
    open();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return site_.serverClock.sleepers() == 1; }));
    picker_->dismissView();
    EXPECT_FALSE(view_.shown);
    // Mode 0 is a dismissed picker; while it browses the mode is 1.
    EXPECT_EQ(picker_->currentMode(), 0);
    site_.serverClock.advance(1.0);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return site_.serverClock.sleepers() == 0; }));
    // The part already fetched has to leave the model's cache. If it stayed, the next opening
    // would take the first page for the complete list.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !model_->rootFolders(); }));
    brv::test::processEvents();
    const auto pages = site_.queries("folders.list");
    // Only the page that was under way when the picker was dismissed; the second was never asked
    // for.
    EXPECT_EQ(std::count_if(pages.begin(), pages.end(),
                            [](const auto& q) { return q.find("IncludeMyFolder=false") != std::string::npos; }),
              1);
}

TEST_F(FolderPickerControllerTest, ClicksAndKeysGoOnOrCancelByWhereTheyHappen) {
    site_.signIn();
    enum class Event { Click, Key, SearchKey, ResignActive };
    // Every row fills all the fields, but place matters only to a click and key only to the two
    // key events. P::Elsewhere and K::Other elsewhere in a row are fillers.
    struct Case {
        const char* what;
        const char* typed;
        Event event;
        FolderPickerClickPlace place;
        FolderPickerKey key;
        FolderPickerFocus focus;
        bool goesOn;  // for SearchKey: not handled
        bool handsToList;
        bool cancels;
        int dropDownFocused;
        int searchFieldFocused;  // beyond the focus the browse face takes
    };
    using P = FolderPickerClickPlace;
    using K = FolderPickerKey;
    using F = FolderPickerFocus;
    // The line between browsing and searching is the second character. With "C" typed Escape still
    // cancels the picker; with "Co" it goes on to the field and cancels nothing. The arrows differ
    // as well: left is handed to the list while browsing, where it can close a folder, but stays
    // with the text while searching.
    const Case cases[] = {
        {"click in the drop-down", "", Event::Click, P::DropDown, K::Other, F::SearchField, true, false, false, 1, 0},
        {"click in the search field", "", Event::Click, P::SearchField, K::Other, F::SearchField, true, false, false, 0,
         0},
        {"click elsewhere", "", Event::Click, P::Elsewhere, K::Other, F::SearchField, false, false, true, 0, 0},
        {"Escape while browsing", "", Event::Key, P::Elsewhere, K::Escape, F::SearchField, false, false, true, 0, 0},
        {"Escape with one character", "C", Event::Key, P::Elsewhere, K::Escape, F::SearchField, false, false, true, 0,
         0},
        {"Escape while searching", "Co", Event::Key, P::Elsewhere, K::Escape, F::SearchField, true, false, false, 0, 0},
        {"Tab from the field", "", Event::Key, P::Elsewhere, K::Tab, F::SearchField, true, false, false, 1, 0},
        {"Tab from Refresh List", "", Event::Key, P::Elsewhere, K::Tab, F::RefreshButton, true, false, false, 0, 1},
        {"Tab inside the drop-down", "", Event::Key, P::Elsewhere, K::Tab, F::OtherInDropDown, true, false, false, 0,
         0},
        {"a letter", "", Event::Key, P::Elsewhere, K::Other, F::SearchField, true, false, false, 0, 0},
        {"another application", "", Event::ResignActive, P::Elsewhere, K::Other, F::SearchField, true, false, true, 0,
         0},
        {"arrow left while browsing", "", Event::SearchKey, P::Elsewhere, K::Left, F::SearchField, false, true, false,
         0, 0},
        {"arrow down while browsing", "", Event::SearchKey, P::Elsewhere, K::Down, F::SearchField, false, true, false,
         0, 0},
        {"arrow up while searching", "Co", Event::SearchKey, P::Elsewhere, K::Up, F::SearchField, false, true, false, 0,
         0},
        {"arrow left while searching", "Co", Event::SearchKey, P::Elsewhere, K::Left, F::SearchField, true, false,
         false, 0, 0},
        {"Return while browsing with nothing selected", "", Event::SearchKey, P::Elsewhere, K::Return, F::SearchField,
         true, false, false, 0, 0},
        {"Return while searching with nothing selected", "Co", Event::SearchKey, P::Elsewhere, K::Return,
         F::SearchField, false, false, false, 0, 0},
        {"cancel command in an empty field", "", Event::SearchKey, P::Elsewhere, K::Escape, F::SearchField, false,
         false, true, 0, 0},
        {"cancel command with text", "Co", Event::SearchKey, P::Elsewhere, K::Escape, F::SearchField, true, false,
         false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Assigned in place, so the picker of each case still finds the view at the same address
        // but with its counters at zero.
        view_ = FakeView();
        owner_.cancels = 0;
        open();
        // An empty text or one character leaves the browse face up and two bring up the search
        // face. The clock stands still throughout, so no search is sent.
        type(c.typed);
        view_.focusNow = c.focus;
        // Opening the browse face already focuses the search field, so only what the event adds is
        // compared.
        const int searchFocusBefore = view_.searchFieldFocused;
        bool goesOn = false;
        bool handsToList = false;
        switch (c.event) {
        case Event::Click: goesOn = picker_->mouseDown(c.place); break;
        case Event::Key: goesOn = picker_->keyDown(c.key); break;
        case Event::ResignActive:
            picker_->applicationResignedActive();
            // This call returns nothing, so the value is set to agree with the table.
            goesOn = true;
            break;
        case Event::SearchKey: {
            const FolderPickerKeyAnswer answer = picker_->searchFieldCommand(c.key);
            // An answer of Handled leaves both flags false, as for Return while searching with
            // nothing selected: the key is used up and nothing else happens.
            goesOn = answer == FolderPickerKeyAnswer::NotHandled;
            handsToList = answer == FolderPickerKeyAnswer::HandToList;
            break;
        }
        }
        EXPECT_EQ(goesOn, c.goesOn);
        EXPECT_EQ(handsToList, c.handsToList);
        EXPECT_EQ(view_.dropDownFocused, c.dropDownFocused);
        EXPECT_EQ(view_.searchFieldFocused - searchFocusBefore, c.searchFieldFocused);
        // Cancelling is posted like a choice, so the owner hears of it only once the event is
        // over.
        EXPECT_EQ(owner_.cancels, 0) << "inside the event";
        brv::test::processEvents();
        EXPECT_EQ(owner_.cancels, c.cancels ? 1 : 0);
        EXPECT_TRUE(owner_.chosen.empty());
        picker_.reset();
    }
}

TEST_F(FolderPickerControllerTest, EscapeWhileSearchingReturnsToBrowsingAndASecondEscapeCloses) {
    site_.signIn();
    open();
    type("Co");
    // True lets the key go on to the search field, which clears its text in answer. The test plays
    // that part with the empty text below.
    EXPECT_TRUE(picker_->keyDown(FolderPickerKey::Escape));
    // The field clears itself.
    type("");
    EXPECT_EQ(picker_->currentMode(), 1);
    // The mode is back at browsing, so the same key is now kept from going further and cancels the
    // picker.
    EXPECT_FALSE(picker_->keyDown(FolderPickerKey::Escape));
    brv::test::processEvents();
    EXPECT_EQ(owner_.cancels, 1);
    picker_->dismissView();
    // While the picker was open, a click at this place was kept back and cancelled it.
    EXPECT_TRUE(picker_->mouseDown(FolderPickerClickPlace::Elsewhere)) << "a dismissed picker lets every event by";
}

TEST_F(FolderPickerControllerTest, ReturnChoosesTheSelectedRowOfTheFaceShown) {
    site_.signIn();
    openAndSettle();
    const FolderPickerItem* physics = findRow(view_.section(0), "Physics 101 in Lectures");
    ASSERT_TRUE(physics);
    // Selecting alone chooses nothing; Return in the search field does, with the keyboard focus
    // still in that field.
    picker_->browseSelectionChanged(physics->key);
    EXPECT_EQ(picker_->searchFieldCommand(FolderPickerKey::Return), FolderPickerKeyAnswer::Handled);
    type("History");
    clock_.advance(0.25);
    ASSERT_TRUE(brv::test::runEventLoopUntil(
        [&] { return describe(view_.searchRows) == std::vector<std::string>{"History of Art in Lectures"}; }));
    picker_->searchSelectionChanged(0);
    // The row selected in the outline was never cleared by the test, yet Return must take the one
    // from the search results, as that face is showing.
    EXPECT_EQ(picker_->searchFieldCommand(FolderPickerKey::Return), FolderPickerKeyAnswer::Handled);
    brv::test::processEvents();
    // One choice from each face, in the order made. The first didn't end the picker: closing it is
    // left to the owner.
    EXPECT_EQ(owner_.chosen, (std::vector<std::optional<std::string>>{std::string(kPhysics), std::string(kHistory)}));
}

TEST_F(FolderPickerControllerTest, OfflineRecordingChoosesNoFolder) {
    site_.signIn();
    open();
    picker_->selectOfflineRecording();
    EXPECT_EQ(view_.deselections, 1);
    brv::test::processEvents();
    // The owner is told once, with no folder id, which differs from not being told at all and from
    // a cancel.
    EXPECT_EQ(owner_.chosen, (std::vector<std::optional<std::string>>{std::nullopt}));

    // The same option switched off: the view must be told so, and the row for offline recording
    // stays hidden.
    picker_ = makePicker(false);
    picker_->presentView();
    EXPECT_FALSE(view_.offlineOption);
}

TEST_F(FolderPickerControllerTest, CreateNewFolderOpensTheSiteAndTheTreeIsFetchedAgainNextTime) {
    picker_ = makePicker();
    // Without a site to lead to there is no address, and the view accordingly gets no text for the
    // link.
    EXPECT_FALSE(picker_->createFolderURL()) << "nobody signed in";
    picker_->presentView();
    EXPECT_FALSE(view_.linkText);
    picker_.reset();

    site_.signIn();
    openAndSettle();
    ASSERT_TRUE(view_.linkText);
    EXPECT_EQ(*view_.linkText, "Create New Folder");
    const std::string site = site_.settings.stringForKey("Server").value_or("");
    const std::size_t listed = site_.queries("folders.list").size();
    picker_.reset();
    // A new picker over the same model: the tree comes from the cache, while the recent folders
    // are fetched on every opening.
    open();
    brv::test::processEvents();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return view_.section(0).size() == 3; }));
    EXPECT_EQ(site_.queries("folders.list").size(), listed + 1) << "only the recent folders: the tree stays cached";
    EXPECT_EQ(describe(view_.section(1)), topLevel());

    // Besides opening the page this makes the model forget its tree, since the user is about to
    // add a folder to it. The picker is then closed and opened again to see the new fetch.
    picker_->createNewFolder();
    EXPECT_EQ(opened_, (std::vector<std::string>{"https://" + site +
                                                 "/Brivaro/Pages/Sessions/List.aspx#modalPage=CreateFolder"}));
    picker_.reset();
    const std::size_t before = site_.queries("folders.list").size();
    openAndSettle();
    // One listing for the recent folders and two for the 33 rows of the top level; the earlier
    // reopening with the cached tree needed only the first.
    EXPECT_EQ(site_.queries("folders.list").size(), before + 3) << "the recent folders and two root pages";
}

TEST_F(FolderPickerControllerTest, RefreshFetchesTheFaceShownAgain) {
    site_.signIn();
    openAndSettle();
    const std::size_t byName = site_.queries("folders.byName").size();
    const std::size_t listed = site_.queries("folders.list").size();
    picker_->refresh();
    // The rows go at once. If the old ones stayed until the answer came, the wait below would be
    // met by them and prove nothing.
    EXPECT_TRUE(view_.section(0).empty());
    ASSERT_TRUE(
        brv::test::runEventLoopUntil([&] { return view_.section(0).size() == 3 && !loading(view_.section(1)); }));
    EXPECT_EQ(site_.queries("folders.byName").size(), byName + 1);
    // Neither section is taken from the cache: the recent folders and both pages of the top level
    // are listed again.
    EXPECT_EQ(site_.queries("folders.list").size(), listed + 3);

    const std::vector<std::string> history{"History of Art in Lectures"};
    type("History");
    clock_.advance(0.25);
    ASSERT_TRUE(
        brv::test::runEventLoopUntil([&] { return searches().size() == 1 && describe(view_.searchRows) == history; }));
    picker_->refresh();
    // With the search face showing, refreshing drops the results found and leaves the outline
    // alone.
    EXPECT_FALSE(model_->searchResults());
    clock_.advance(0.25);
    // The rows are the same as before, so it is the second request that shows the site was asked
    // again.
    ASSERT_TRUE(
        brv::test::runEventLoopUntil([&] { return searches().size() == 2 && describe(view_.searchRows) == history; }));
}
