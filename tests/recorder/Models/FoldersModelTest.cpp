// The folders model against devserver's REST folders API, following a real
// sign-in coordinator.
#include <gtest/gtest.h>

#include <QJsonArray>

#include "http/HttpClient.h"
#include "recorder/Models/BRVFoldersModel.h"
#include "recorder/Services/REST/BRVRESTAPIClient.h"
#include "recorder/Services/REST/BRVRESTMethodCaller.h"
#include "tests/support/EventLoop.h"
#include "tests/support/SignedInSite.h"

using namespace brivaro;

namespace {

// Fixed ids let a test name a folder in a query string or a comparison without first reading it
// from a listing.
constexpr const char* kLectures = "74944c11-659d-470f-8e9b-7cda6d347515";
constexpr const char* kPhysics = "7e52c243-b593-414e-800a-aa086a42194b";
constexpr const char* kHistory = "1f8eeeea-a845-461c-a3a9-b1c6e2500d78";
constexpr const char* kWeek1 = "c0ffee00-0000-4000-8000-000000000001";
constexpr const char* kStaff = "8d2f9415-a541-4297-bfc9-de5ad19744b2";
constexpr const char* kAdasOwn = "5b0d7a5e-3c1f-4e2a-9d8b-7f6e5d4c3b2a";
constexpr const char* kAda = "b4c31556-af5d-489b-abd4-965a9ab71862";
// The part that the listing queries checked below have in common. The tests compare whole query
// strings, so the order of the parameters matters as well as their values.
constexpr const char* kListQuery = "FolderSet=AllSessionCreationFolders&ComputeHasMorePages=true";

// Without a parent the record still has the parentId key, holding an empty string.
QJsonObject folder(const QString& id, const QString& name, const QString& parent = {}) {
    return {{"id", id}, {"name", name}, {"parentId", parent}};
}

// 27 top-level folders (two pages of 25), Lectures with two children and a
// grandchild, and Ada's own folder.
QJsonArray treeFolders() {
    QJsonArray folders;
    // Padding the number to two digits makes the order by name the same as the order by number:
    // "Top 02" sorts before "Top 10", where "Top 2" would sort after it.
    for (int i = 1; i <= 25; ++i)
        folders.append(folder(QString("00000000-0000-4000-8000-0000000000%1").arg(i, 2, 10, QChar('0')),
                              QString("Top %1").arg(i, 2, 10, QChar('0'))));
    folders.append(folder(kLectures, "Lectures"));
    folders.append(folder(kStaff, "Staff Meetings"));
    folders.append(folder(kPhysics, "Physics 101", kLectures));
    folders.append(folder(kHistory, "History of Art", kLectures));
    folders.append(folder(kWeek1, "Week 1", kPhysics));
    QJsonObject own = folder(kAdasOwn, "Ada Lindqvist");
    own["ownerUserId"] = kAda;
    // Later than the time given to Physics 101 below, so a list of recently used folders, newest
    // first, starts with Ada's own.
    own["lastUsed"] = "2026-12-01T10:00:00Z";
    folders.append(own);
    // toObject gives a copy, so the changed record has to be stored back in its slot. The index
    // depends on the order of the appends above: a folder added before Physics 101 would shift it.
    QJsonObject physics = folders[27].toObject();
    physics["lastUsed"] = "2026-11-01T10:00:00Z";
    folders[27] = physics;  // after the 25 top folders, Lectures and Staff Meetings
    return folders;
}

// Starts a site with the folder tree for each test and puts a model on its sign-in controller.
// Nobody is signed in yet: each test signs in when it needs to, which lets some of them look at
// the model before that.
class FoldersModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(site_.start({}, treeFolders()));
        // A skip in start only returns from start, so SetUp has to leave by itself before it uses
        // the site.
        if (IsSkipped()) return;
        // The second argument makes the REST client for a given server, here one from the
        // fixture's site. It captures the fixture, which works because site_ is declared before
        // model_ and so outlives the fixture's hold on it.
        model_ = BRVFoldersModel::create(site_.controller,
                                         [this](const std::string& server) { return site_.foldersClient(server); });
    }

    // Runs a fetch to its completion; the completion never runs inside the call.
    template <class Start>
    std::optional<brv::Error> run(Start start) {
        // The outer optional says whether the completion has run, the inner one whether it brought
        // an error. A plain optional could not tell a success from a fetch that is still running.
        std::optional<std::optional<brv::Error>> outcome;
        start([&](const std::optional<brv::Error>& error) { outcome = error; });
        EXPECT_FALSE(outcome) << "completed inside the call";
        EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return outcome.has_value(); }));
        // If the wait ran out there is no outcome; this then gives no error, and the failed
        // expectation above is what fails the test.
        return outcome.value_or(std::nullopt);
    }

    // Gives a callback that notes the count of each call and answers goOn, with which the model
    // decides whether to ask for another page. The counts are per page and not a running total: 30
    // records come as 0, 25, 5.
    BRVFoldersModel::Progress recordProgress(bool goOn = true) {
        return [this, goOn](std::size_t received) {
            progress_.push_back(received);
            return goOn;
        };
    }

    // The sentinel is told apart by pointer and before anything is read from it, so a list still
    // being fetched shows "<fetching>" as an entry. A folder without a name shows as "?".
    std::vector<std::string> names(const BRVFolderNode::List& list) const {
        std::vector<std::string> out;
        for (const auto& node : list)
            out.push_back(node == model_->fetchingSentinel() ? "<fetching>"
                                                             : node->representedObject()->name.value_or("?"));
        return out;
    }

    brv::test::SignedInSite site_{DEVSERVER_FIXTURE};
    std::shared_ptr<BRVFoldersModel> model_;
    std::vector<std::size_t> progress_;
};

// The top level by name, Ada's own folder left out.
std::vector<std::string> topLevel() {
    // By name these two come before the "Top" folders, so a first page of 25 holds them and Top 01
    // to Top 23.
    std::vector<std::string> out{"Lectures", "Staff Meetings"};
    for (int i = 1; i <= 25; ++i) out.push_back((i < 10 ? "Top 0" : "Top ") + std::to_string(i));
    return out;
}

}  // namespace

TEST_F(FoldersModelTest, TheTreeListsPageByPageAndEachLevelEndsAtTheFirstForeignParent) {
    site_.signIn();
    EXPECT_FALSE(run([&](auto done) { model_->fetchRootFoldersWithProgress(recordProgress(), done); }));
    // The query sorts by depth, so folders with another parent come after the whole top level. The
    // model can therefore stop at the first of them: 30 records arrive and 27 are kept.
    EXPECT_EQ(names(*model_->rootFolders()), topLevel()) << "the deeper folders are cut";
    // The second page held the last two top folders and the three deeper ones.
    EXPECT_EQ(progress_, (std::vector<std::size_t>{0, 25, 5}));
    const std::string rootQuery =
        std::string(kListQuery) + "&Page=%1&Sort=Depth&SecondarySort=Name&IncludeMyFolder=false";
    // Pages count from 0. Exactly two requests are expected, so the model must not ask for a third
    // page after the short one.
    EXPECT_EQ(site_.queries("folders.list"),
              (std::vector<std::string>{QString::fromStdString(rootQuery).arg(0).toStdString(),
                                        QString::fromStdString(rootQuery).arg(1).toStdString()}));

    // The children of Lectures replace what the node held; the grandchild
    // under Physics ends the level.
    auto lectures = *std::find_if(model_->rootFolders()->begin(), model_->rootFolders()->end(),
                                  [](const auto& node) { return node->representedObject()->ID == kLectures; });
    // An empty child planted beforehand. Had the fetch appended to the list, a "?" would stand
    // before the two names expected below.
    lectures->mutableChildNodes().push_back(std::make_shared<BRVFolderNode>(BRVFolder{}));
    progress_.clear();
    EXPECT_FALSE(run([&](auto done) { model_->fetchChildFoldersForParentFolder(lectures, recordProgress(), done); }));
    EXPECT_EQ(names(lectures->childNodes()), (std::vector<std::string>{"History of Art", "Physics 101"}));
    // Three records arrive although two are kept: progress counts what the server sent, Week 1
    // included, before the level is cut.
    EXPECT_EQ(progress_, (std::vector<std::size_t>{0, 3}));
    // Unlike the top level, a child level asks with IncludeMyFolder=true and names its parent
    // ahead of the page.
    EXPECT_EQ(site_.queries("folders.list").back(), std::string(kListQuery) + "&ParentId=" + kLectures +
                                                        "&Page=0&Sort=Depth&SecondarySort=Name&IncludeMyFolder=true");
}

TEST_F(FoldersModelTest, AStoppedListingKeepsTheSentinelAndAFailedPageKeepsWhatCameBefore) {
    site_.signIn();
    // The callback answers false each time, yet the first page is still fetched and kept: its 25
    // folders and the sentinel make 26.
    EXPECT_FALSE(run([&](auto done) { model_->fetchRootFoldersWithProgress(recordProgress(false), done); }));
    ASSERT_EQ(model_->rootFolders()->size(), 26u);
    EXPECT_EQ(model_->rootFolders()->back(), model_->fetchingSentinel());
    EXPECT_EQ(site_.queries("folders.list").size(), 1u);

    // The count of requests starts when the fault is added, so the listing above does not use it
    // up; nth=2 hits the second page of the next listing.
    site_.addFault("route=folders.list,nth=2,status=500");
    const auto error = run([&](auto done) { model_->fetchRootFoldersWithProgress(recordProgress(), done); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), BRVRESTMethodCaller::kErrorBadStatus);
    const auto top = topLevel();
    // The 25 folders of the first page remain, and the comparison also shows that the sentinel is
    // gone: after an error the list no longer looks as if more were coming.
    EXPECT_EQ(names(*model_->rootFolders()), std::vector<std::string>(top.begin(), top.begin() + 25));
}

TEST_F(FoldersModelTest, MyFolderRecentFoldersAndSearchAskTheirOwnQueries) {
    site_.signIn();
    EXPECT_FALSE(run([&](auto done) { model_->fetchMyFolder(done); }));
    ASSERT_TRUE(model_->myFolder());
    EXPECT_EQ(model_->myFolder()->representedObject()->ID, kAdasOwn);

    EXPECT_FALSE(run([&](auto done) { model_->fetchRecentFoldersWithCount(2, done); }));
    ASSERT_TRUE(model_->recentFolders());
    // These are the two folders with a lastUsed time, the newest first.
    EXPECT_EQ(names(*model_->recentFolders()), (std::vector<std::string>{"Ada Lindqvist", "Physics 101"}));
    EXPECT_EQ(site_.queries("folders.list").back(),
              std::string(kListQuery) + "&PageSize=2&Sort=RecentlyUsed&SortDescending=true&IncludeMyFolder=true");

    // Matching is on any part of the name: the "o" of "Top" and of "History" counts, while
    // "Physics 101" has only a zero.
    EXPECT_FALSE(run([&](auto done) { model_->fetchFolderSearchResultsForTerm("o", recordProgress(), done); }));
    const auto& results = *model_->searchResults();
    // 25 top folders and "History of Art", over two pages; the records
    // themselves, and no sentinel at the end.
    ASSERT_EQ(results.size(), 26u);
    for (const auto& result : results) EXPECT_TRUE(std::holds_alternative<BRVFolder>(result));
    EXPECT_EQ(progress_, (std::vector<std::size_t>{0, 25, 1}));
    // A search sends no sort parameters, and its last request is for page 1, the second page.
    EXPECT_EQ(site_.queries("folders.list").back(), std::string(kListQuery) + "&SearchTerm=o&Page=1");

    // A user without a folder of their own gets a node without a folder.
    site_.signOut();
    site_.signIn("ben");
    EXPECT_FALSE(run([&](auto done) { model_->fetchMyFolder(done); }));
    ASSERT_TRUE(model_->myFolder());
    EXPECT_FALSE(model_->myFolder()->representedObject());
    // One query for Ada and one for Ben: the second fetch asked the server again instead of
    // reusing the first answer.
    EXPECT_EQ(site_.queries("folders.byName").size(), 2u);
}

TEST_F(FoldersModelTest, ItsOwnClientSendsTheCookieTheSignInKeptInTheControllersJar) {
    // No client of the test's: the model makes the site's REST client from
    // what the sign-in controller shares. The folders API refuses a call
    // without the sign-in cookie.
    struct TrustTheSite {
        // The CA path is a default for the whole process. Setting it through an object resets it
        // on each way out, also when an ASSERT returns early, so that later tests do not inherit
        // it.
        explicit TrustTheSite(const std::string& caPath) { brv::http::setDefaultCaBundlePath(caPath); }
        ~TrustTheSite() { brv::http::setDefaultCaBundlePath(std::nullopt); }
    } trust(site_.server->caPath());
    // Made before the sign-in, so the model has to find the cookie when it fetches and not when it
    // is created.
    const auto model = BRVFoldersModel::create(site_.controller);
    site_.signIn();
    EXPECT_FALSE(run([&](auto done) { model->fetchMyFolder(done); }));
    ASSERT_TRUE(model->myFolder());
    EXPECT_EQ(model->myFolder()->representedObject()->ID, kAdasOwn);
}

TEST_F(FoldersModelTest, SigningOutForgetsEveryListAndFetchesThenFailAtOnce) {
    // Used before the first sign-in and again after signing out. An ASSERT in a lambda only leaves
    // the lambda, so the test itself goes on after a failure here. The error still comes through
    // the event loop, as run checks.
    const auto signedOutFetch = [&] {
        const auto error = run([&](auto done) { model_->fetchRootFoldersWithProgress(recordProgress(), done); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), BRVFoldersModel::kErrorNotSignedIn);
    };
    signedOutFetch();
    // The refusal is the model's own; no request reached the server.
    EXPECT_TRUE(site_.queries("folders.list").empty());

    site_.signIn();
    // The errors of these four fetches are not looked at, because the check after them requires
    // each list to be there.
    run([&](auto done) { model_->fetchMyFolder(done); });
    run([&](auto done) { model_->fetchRecentFoldersWithCount(3, done); });
    run([&](auto done) { model_->fetchRootFoldersWithProgress(recordProgress(), done); });
    run([&](auto done) { model_->fetchFolderSearchResultsForTerm("Week", recordProgress(), done); });
    ASSERT_TRUE(model_->myFolder() && model_->recentFolders() && model_->rootFolders() && model_->searchResults());

    // A listing whose page the server holds until the user has signed out
    // ends with the error and leaves its page out of the lists.
    site_.serverClock.setSleepsWait(true);
    site_.addFault("route=folders.list,nth=1,hold=1000");
    std::optional<std::optional<brv::Error>> running;
    model_->fetchRootFoldersWithProgress(recordProgress(), [&](const auto& error) { running = error; });
    // One sleeper means the request has arrived and its reply is being held. Signing out before
    // that could end the fetch before it was under way.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return site_.serverClock.sleepers() == 1; }));
    site_.signOut();
    // Released only after the sign-out, so the reply reaches a model whose user has gone.
    site_.serverClock.advance(1.0);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return running.has_value(); }));
    ASSERT_TRUE(*running);
    EXPECT_EQ((*running)->code(), BRVFoldersModel::kErrorNotSignedIn);
    EXPECT_FALSE(model_->myFolder());
    EXPECT_FALSE(model_->recentFolders());
    EXPECT_FALSE(model_->rootFolders());
    EXPECT_FALSE(model_->searchResults());
    signedOutFetch();

    const std::size_t asked = site_.queries("folders.list").size();
    site_.signIn();
    // Gives a fetch started by the sign-in the chance to reach the server before the queries are
    // counted again.
    brv::test::processEvents();
    EXPECT_EQ(site_.queries("folders.list").size(), asked) << "signing in fetched by itself";
    EXPECT_FALSE(model_->rootFolders());
}

TEST_F(FoldersModelTest, ASignInAgainEndsASearchUnderWayAndItsListKeepsNoSentinel) {
    site_.signIn();
    site_.serverClock.setSleepsWait(true);
    site_.addFault("route=folders.list,nth=1,hold=1000");
    std::optional<std::optional<brv::Error>> running;
    model_->fetchFolderSearchResultsForTerm("o", recordProgress(), [&](const auto& error) { running = error; });
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return site_.serverClock.sleepers() == 1; }));
    // A second sign-in with no sign-out between. It counts as a new session for the running
    // search, which ends with the same error as after signing out.
    site_.signIn();
    site_.serverClock.advance(1.0);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return running.has_value(); }));
    ASSERT_TRUE(*running);
    EXPECT_EQ((*running)->code(), BRVFoldersModel::kErrorNotSignedIn);
    ASSERT_TRUE(model_->searchResults()) << "a sign-in keeps the lists";
    // The held page had 25 matches for "o"; none of them may enter the list, since they were asked
    // for under the earlier sign-in.
    EXPECT_TRUE(model_->searchResults()->empty());
}
