/*
 * Drives the folders service through an in-process router and checks its replies to a listing, a
 * lookup by id and a request for the caller's own folder. The test class builds the fixture tree,
 * the accounts and the service, and registers the routes before a request is sent. Requests carry
 * a sign-in token in a cookie; what comes back holds the response, the name of the matched route
 * and the notes of the exchange. Small helpers turn the JSON body into a value or a list of names,
 * so the tests can compare order, paging and visibility.
 */
#include "devserver/folders/FoldersApiService.h"
#include "tests/devserver/support/RouteHarness.h"

#include "tests/Groundwork/support/LogCapture.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <string>
#include <vector>

namespace devserver {
namespace {

using test::Routed;
using test::RouteHarness;

// Ada and Ben own a folder in the fixture and Cy owns none, which makes Cy the caller for the null
// reply to myFolder.
const std::string kAda = "b4c31556-af5d-489b-abd4-965a9ab71862";
const std::string kBen = "80bae8fa-b191-45ea-afac-5928a1600669";
const std::string kCy = "c3c3c3c3-0000-4000-8000-000000000003";

// The ids of Lectures, Physics 101 and Ada's own folder appear again as literals in the expected
// JSON of the first test, so a change here must be made there too.
const std::string kLectures = "74944c11-659d-470f-8e9b-7cda6d347515";
const std::string kPhysics = "7e52c243-b593-414e-800a-aa086a42194b";
const std::string kArt = "1f8eeeea-a845-461c-a3a9-b1c6e2500d78";
const std::string kQuantum = "2a0b54d1-7c7e-4b8e-9d47-31f0a9b1c001";
const std::string kStaff = "8d2f9415-a541-4297-bfc9-de5ad19744b2";
const std::string kAdaOwn = "5e1d7a20-1111-4c3a-8a55-0000000000a1";
const std::string kBenOwn = "5e1d7a20-2222-4c3a-8a55-0000000000b1";
const std::string kBenDrafts = "5e1d7a20-2222-4c3a-8a55-0000000000b2";
const std::string kDropBox = "d7000000-0000-4000-8000-00000000d001";
const std::string kArchive = "a7000000-0000-4000-8000-00000000a001";

const std::string kList = "/Brivaro/Api/folders";

// The folder tree the tests list, seen by Ada:
//   Drop box (a drop box)         Lectures            Staff Meetings   My Folder (Ada's)
//   Archive (no session creation)   Physics 101         My Folder (Ben's, hidden)
//                                     Quantum             Ben's drafts (hidden)
//                                   History of Art
Fixture makeFixture() {
    Fixture fixture;
    fixture.users = {{kAda, "ada", "pw-a", "Ada"}, {kBen, "ben", "pw-b", "Ben"}, {kCy, "cy", "pw-c", "Cy"}};
    // A row is id, name and parent id; an empty parent id puts the folder at the top of the tree.
    // Owners, rights and times of use come from the raw JSON below.
    fixture.folders = {
        {kLectures, "Lectures", ""},     {kPhysics, "Physics 101", kLectures},  {kArt, "History of Art", kLectures},
        {kQuantum, "Quantum", kPhysics}, {kStaff, "Staff Meetings", ""},        {kAdaOwn, "My Folder", ""},
        {kBenOwn, "My Folder", ""},      {kBenDrafts, "Ben's drafts", kBenOwn}, {kDropBox, "Drop box", ""},
        {kArchive, "Archive", ""},
    };
    const auto json = [](const std::string& text) { return QString::fromStdString(text); };
    // Entries are tied to the rows above by id. A right that no entry sets counts as granted:
    // Physics 101 has a lastUsed alone and is reported as editable and open to new folders and
    // sessions. Ben's own folder has the newest lastUsed, so it would head Ada's listing by recent
    // use if it leaked into it.
    fixture.raw = QJsonObject{
        {"folders",
         QJsonArray{
             QJsonObject{{"id", json(kPhysics)}, {"lastUsed", "2024-03-05T10:00:00Z"}},
             QJsonObject{{"id", json(kStaff)}, {"lastUsed", "2024-03-07T09:30:00Z"}, {"isEditable", false}},
             QJsonObject{{"id", json(kAdaOwn)}, {"ownerUserId", json(kAda)}, {"lastUsed", "2024-03-06T08:00:00Z"}},
             QJsonObject{{"id", json(kBenOwn)}, {"ownerUserId", json(kBen)}, {"lastUsed", "2024-03-08T08:00:00Z"}},
             QJsonObject{{"id", json(kDropBox)}, {"isDropbox", true}, {"userCanCreateFolders", false}},
             QJsonObject{{"id", json(kArchive)}, {"userCanCreateSessions", false}},
         }}};
    return fixture;
}

// Fills the object store's place in the service context with empty answers; nothing these tests
// check comes from a store.
class NoStore : public ObjectStore {
public:
    std::string bucket() const override { return "unused"; }
    std::string presign(const std::string&, const std::string&, const std::string&,
                        const std::map<std::string, std::string>&, std::chrono::seconds) override {
        return {};
    }
    std::optional<ObjectInfo> objectInfo(const std::string&, std::string*) override { return std::nullopt; }
};

// A body that is not JSON fails the expectation and then yields an Undefined value, because at(0)
// on an empty array is out of range. The caller can go on without a crash.
QJsonValue parsed(const Routed& routed) {
    // Wrapped so that a top-level null or array parses too.
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString("[" + routed.response.body + "]"));
    EXPECT_TRUE(document.isArray()) << routed.response.body;
    return document.array().at(0);
}

// Keeps the order of the reply, so a comparison checks sorting as well as content. A reply that is
// no array, such as the object of an error, gives an empty list.
std::vector<std::string> names(const Routed& routed) {
    std::vector<std::string> out;
    for (const QJsonValue& folder : parsed(routed).toArray()) out.push_back(folder["Name"].toString().toStdString());
    return out;
}

// Members are built in the order they are declared: the accounts read the fixture's users, the
// context takes both, and the service takes the context. Moving one above what it depends on would
// hand it an unbuilt object. The constructor body runs last, when routes can be registered and
// tokens issued.
class FoldersApiServiceTest : public ::testing::Test {
protected:
    FoldersApiServiceTest() {
        service.registerRoutes(router);
        adaToken = accounts.issueToken(*accounts.findUser("ada"));
        cyToken = accounts.issueToken(*accounts.findUser("cy"));
    }

    // The token sits between two other cookies, so each signed-in request also checks that the
    // service picks its cookie out of a longer header.
    Routed get(const std::string& target, const std::string& token) const {
        return router.send("GET", target, {}, {{"Cookie", "lang=en; .ASPXAUTH=" + token + "; other=1"}});
    }
    Routed asAda(const std::string& target) const { return get(target, adaToken); }

    brv::test::LogCapture log;
    Fixture fixture = makeFixture();
    Accounts accounts{fixture.users};
    NoStore store;
    brv::ManualClock clock;
    ServiceContext context{fixture, accounts, store, "https://127.0.0.1:1", "", nullptr, clock};
    FoldersApiService service{context};
    RouteHarness router;
    std::string adaToken;
    std::string cyToken;
};

// The replies are compared as whole objects, so a missing field, an added one or a changed type
// fails the test. Ada's own folder has a null Parent, while Physics 101 names its parent by id and
// name only. HasAccessibleChildren is true there because Quantum lies below it.
TEST_F(FoldersApiServiceTest, RepliesWithTheFolderRecordsTheRecorderReads) {
    const auto mine = asAda("/Brivaro/Api/folders/myFolder");
    EXPECT_EQ(mine.routeName, "folders.byName");
    EXPECT_EQ(mine.response.status, 200);
    EXPECT_EQ(mine.response.get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(parsed(mine), QJsonDocument::fromJson(R"({
        "Id": "5e1d7a20-1111-4c3a-8a55-0000000000a1",
        "Name": "My Folder",
        "HasAccessibleChildren": false,
        "IsDropbox": false,
        "IsEditable": true,
        "IsEnumerable": true,
        "UserCanCreateFolders": true,
        "UserCanCreateSessions": true,
        "Parent": null
    })")
                                .object());

    const auto physics = asAda("/Brivaro/Api/folders/" + kPhysics);
    EXPECT_EQ(physics.response.status, 200);
    EXPECT_EQ(parsed(physics), QJsonDocument::fromJson(R"({
        "Id": "7e52c243-b593-414e-800a-aa086a42194b",
        "Name": "Physics 101",
        "HasAccessibleChildren": true,
        "IsDropbox": false,
        "IsEditable": true,
        "IsEnumerable": true,
        "UserCanCreateFolders": true,
        "UserCanCreateSessions": true,
        "Parent": {"Id": "74944c11-659d-470f-8e9b-7cda6d347515", "Name": "Lectures"}
    })")
                                   .object());

    const auto dropBox = asAda("/Brivaro/Api/folders/" + kDropBox);
    EXPECT_TRUE(parsed(dropBox)["IsDropbox"].toBool());
    EXPECT_FALSE(parsed(dropBox)["UserCanCreateFolders"].toBool());

    // A user without a folder of their own gets JSON null, not an error.
    const auto none = get("/Brivaro/Api/folders/myFolder", cyToken);
    // The body is compared as text because an absent folder must be the JSON word null, not an
    // empty body or an empty object.
    EXPECT_EQ(none.response.status, 200);
    EXPECT_EQ(none.response.body, "null");
}

// With IncludeMyFolder=false six folders remain: three at the top, two under Lectures and one
// under Physics 101. Sorting goes by depth first and by name within a depth. Archive is missing
// because it takes no sessions and has no folder below it that does.
TEST_F(FoldersApiServiceTest, ListsTheTreeByDepthThenNameAsTheFolderPickerAsks) {
    const auto root = asAda(kList +
                            "?FolderSet=AllSessionCreationFolders&ComputeHasMorePages=true&Page=0"
                            "&Sort=Depth&SecondarySort=Name&IncludeMyFolder=false");
    EXPECT_EQ(root.routeName, "folders.list");
    ASSERT_EQ(root.response.status, 200) << root.response.body;
    EXPECT_EQ(root.response.get_header_value("Has-More-Pages"), "false");
    EXPECT_EQ(names(root), (std::vector<std::string>{"Drop box", "Lectures", "Staff Meetings", "History of Art",
                                                     "Physics 101", "Quantum"}));
    const QJsonArray folders = parsed(root).toArray();
    EXPECT_TRUE(folders[0]["Parent"].isNull());
    // Index 3 is History of Art, the first folder of the second level in the order checked above;
    // index 2 is Staff Meetings, which the fixture marks as not editable.
    EXPECT_EQ(folders[3]["Parent"]["Name"].toString(), "Lectures");
    EXPECT_FALSE(folders[2]["IsEditable"].toBool());

    // ParentId reaches the whole subtree, not just direct children: Quantum lies two levels below
    // Lectures. IncludeMyFolder=true adds nothing, since Ada's own folder is not under Lectures.
    const auto children =
        asAda(kList + "?FolderSet=AllSessionCreationFolders&ComputeHasMorePages=true&ParentId=" + kLectures +
              "&Page=0&Sort=Depth&SecondarySort=Name&IncludeMyFolder=true");
    EXPECT_EQ(names(children), (std::vector<std::string>{"History of Art", "Physics 101", "Quantum"}));

    // Staff Meetings was used on the 7th, Ada's folder on the 6th and Physics 101 on the 5th of
    // March. Ben's folder, used on the 8th, must not appear. Folders without a lastUsed come after
    // these three, so more pages follow.
    const auto recent = asAda(kList +
                              "?FolderSet=AllSessionCreationFolders&ComputeHasMorePages=true&PageSize=3"
                              "&Sort=RecentlyUsed&SortDescending=true&IncludeMyFolder=true");
    EXPECT_EQ(names(recent), (std::vector<std::string>{"Staff Meetings", "My Folder", "Physics 101"}));
    EXPECT_EQ(recent.response.get_header_value("Has-More-Pages"), "true");

    // Only the two parameters every listing carries: everything, fixture order.
    const auto plain = asAda(kList + "?FolderSet=AllSessionCreationFolders&ComputeHasMorePages=true");
    // Seven is the six folders of the first listing plus Ada's own, which is included when
    // IncludeMyFolder is not given.
    EXPECT_EQ(parsed(plain).toArray().size(), 7);
}

// Six folders in pages of two fill pages 0 to 2 exactly. Page 2 ends at 2 * 2 + 2 = 6 and must say
// false even though it is full. Page 3 lies past the end and is an empty list with status 200, not
// an error.
TEST_F(FoldersApiServiceTest, PagesTileTheListingAndSayWhetherMoreFollow) {
    const std::string base = kList +
                             "?FolderSet=AllSessionCreationFolders&ComputeHasMorePages=true"
                             "&Sort=Depth&SecondarySort=Name&IncludeMyFolder=false&PageSize=2&Page=";
    struct PageCase {
        int page;
        std::vector<std::string> names;
        const char* hasMore;
    };
    const PageCase pages[] = {
        {0, {"Drop box", "Lectures"}, "true"},
        {1, {"Staff Meetings", "History of Art"}, "true"},
        {2, {"Physics 101", "Quantum"}, "false"},
        {3, {}, "false"},
    };
    for (const PageCase& c : pages) {
        const auto routed = asAda(base + std::to_string(c.page));
        EXPECT_EQ(routed.response.status, 200);
        EXPECT_EQ(names(routed), c.names) << "page " << c.page;
        EXPECT_EQ(routed.response.get_header_value("Has-More-Pages"), c.hasMore) << "page " << c.page;
    }
    // The header is sent on request: without ComputeHasMorePages it is absent, although more
    // folders follow the first two.
    const auto uncounted = asAda(kList + "?FolderSet=AllSessionCreationFolders&PageSize=2");
    EXPECT_FALSE(uncounted.response.has_header("Has-More-Pages"));
}

// The search ignores case, as PHYS finds Physics 101, and reads "+" in the query as a space. Two
// folders are called My Folder, and Ada gets one of them.
TEST_F(FoldersApiServiceTest, SearchesNamesWithoutShowingOtherUsersFolders) {
    const std::string search = kList + "?FolderSet=AllSessionCreationFolders&ComputeHasMorePages=true&SearchTerm=";
    EXPECT_EQ(names(asAda(search + "PHYS&Page=0")), (std::vector<std::string>{"Physics 101"}));
    EXPECT_EQ(names(asAda(search + "My+Folder&Page=0")), (std::vector<std::string>{"My Folder"}));
    EXPECT_TRUE(names(asAda(search + "drafts&Page=0")).empty());
    EXPECT_TRUE(names(asAda(search + "Archive")).empty()) << "no sessions may be created there";

    // A folder hidden from Ada answers 404, the same as an id that does not exist, so the reply
    // does not reveal that it is there. This holds both for a lookup by id and for a ParentId.
    EXPECT_EQ(asAda("/Brivaro/Api/folders/" + kBenDrafts).response.status, 404);
    EXPECT_EQ(asAda(kList + "?FolderSet=AllSessionCreationFolders&ParentId=" + kBenOwn).response.status, 404);
}

// A folder without the right to create sessions is the way to the folders
// below it; a folder shared from another user's own folder is seen by those
// it is shared with, and names the folder it lies in.
TEST_F(FoldersApiServiceTest, ListsThePrivateWayToFoldersBelowAndWhatAnotherUserShares) {
    Fixture widened = makeFixture();
    // The new folder has no raw entry and so may take sessions. That is enough to bring Archive,
    // its parent, into the listing.
    widened.folders.push_back({"a7000000-0000-4000-8000-00000000a002", "Archived lectures", kArchive});
    // toArray returns a copy, so the extended array has to be assigned back to the fixture before
    // the service is built.
    QJsonArray raw = widened.raw["folders"].toArray();
    raw.append(QJsonObject{{"id", QString::fromStdString(kBenDrafts)},
                           {"sharedWithUserIds", QJsonArray{QString::fromStdString(kAda)}}});
    widened.raw["folders"] = raw;
    // The accounts are the ones of the test class, so tokens issued by its constructor are good
    // for this second service as well.
    ServiceContext widenedContext{widened, accounts, store, "https://127.0.0.1:1", "", nullptr, clock};
    FoldersApiService widenedService{widenedContext};
    RouteHarness widenedRouter;
    widenedService.registerRoutes(widenedRouter);
    const auto send = [&](const std::string& target, const std::string& token) {
        return widenedRouter.send("GET", target, {}, {{"Cookie", ".ASPXAUTH=" + token}});
    };
    const std::string list = kList + "?FolderSet=AllSessionCreationFolders&Sort=Depth&SecondarySort=Name&PageSize=3";
    const auto top = send(list, adaToken);
    EXPECT_EQ(names(top), (std::vector<std::string>{"Archive", "Drop box", "Lectures"}));
    // Archive is listed as a way to what lies below it, yet it still reports that no sessions may
    // be created in it.
    EXPECT_FALSE(parsed(top).toArray()[0].toObject()["UserCanCreateSessions"].toBool());
    EXPECT_TRUE(parsed(top).toArray()[0].toObject()["HasAccessibleChildren"].toBool());

    const std::string search = kList + "?FolderSet=AllSessionCreationFolders&SearchTerm=";
    const auto drafts = send(search + "drafts", adaToken);
    EXPECT_EQ(names(drafts), (std::vector<std::string>{"Ben's drafts"}));
    // Ada learns the id and name of the folder that holds the shared one, but that folder does not
    // become visible to her: the search for My Folder below still finds one, not two.
    EXPECT_EQ(parsed(drafts).toArray()[0].toObject()["Parent"].toObject(),
              (QJsonObject{{"Id", QString::fromStdString(kBenOwn)}, {"Name", "My Folder"}}));
    EXPECT_EQ(send("/Brivaro/Api/folders/" + kBenDrafts, adaToken).response.status, 200);
    EXPECT_TRUE(names(send(search + "drafts", cyToken)).empty()) << "shared with Ada alone";
    EXPECT_TRUE(names(send(search + "My+Folder", adaToken)) == std::vector<std::string>{"My Folder"})
        << "the folder it lies in stays Ben's";
}

// Parameter names and values are matched exactly, including case, and a bad one is refused rather
// than ignored or replaced by a default.
TEST_F(FoldersApiServiceTest, RefusesParametersTheApiDoesNotTake) {
    const std::string set = "FolderSet=AllSessionCreationFolders";
    struct BadCase {
        std::string query;
        int status;
    };
    // FolderSet is required and may be given once. Page numbers are plain decimals without a
    // leading zero. A ParentId that is no GUID is a malformed request (400), while a well-formed
    // id that matches no folder is a missing one (404).
    const BadCase cases[] = {
        {"", 400},
        {"ComputeHasMorePages=true", 400},
        {"FolderSet=AllFolders", 400},
        {set + "&FolderSet=AllSessionCreationFolders", 400},
        {set + "&Page=-1", 400},
        {set + "&Page=01", 400},
        {set + "&Page=one", 400},
        {set + "&PageSize=0", 400},
        {set + "&PageSize=1001", 400},
        {set + "&pageSize=10", 400},
        {set + "&Sort=name", 400},
        {set + "&Sort=2", 400},
        {set + "&SecondarySort=Size", 400},
        {set + "&SortDescending=True", 400},
        {set + "&IncludeMyFolder=1", 400},
        {set + "&ComputeHasMorePages=yes", 400},
        {set + "&ParentId=Lectures", 400},
        {set + "&ParentId=00000000-0000-4000-8000-000000000000", 404},
    };
    for (const BadCase& c : cases) {
        const auto routed = asAda(kList + "?" + c.query);
        EXPECT_EQ(routed.response.status, c.status) << c.query;
        EXPECT_TRUE(parsed(routed)["Message"].isString()) << c.query;
        // The note is what marks the refusal in the exchange, apart from the status and the
        // message the client sees.
        EXPECT_TRUE(routed.exchange.notes.count("refused")) << c.query;
    }
    // myFolder does not take the listing's parameters, so even a valid Page is refused. In the
    // path, a name in place of an id counts as an unknown folder and gives 404, unlike the 400 for
    // the same text as ParentId.
    EXPECT_EQ(asAda("/Brivaro/Api/folders/myFolder?Page=0").response.status, 400);
    EXPECT_EQ(asAda("/Brivaro/Api/folders/Lectures").response.status, 404);
}

TEST_F(FoldersApiServiceTest, RefusesCallersThatAreNotSignedIn) {
    // This token was valid once, so it tests that revoking takes effect, which a made-up token
    // cannot show.
    const std::string revoked = accounts.issueToken(*accounts.findUser("ben"));
    accounts.revokeToken(revoked);
    const std::string listing = kList + "?FolderSet=AllSessionCreationFolders&ComputeHasMorePages=true";
    struct AuthCase {
        const char* name;
        devserver::Headers headers;
    };
    // The last two cases carry Ada's valid token in the wrong place. A plain text search for
    // ".ASPXAUTH=" would accept "x.ASPXAUTH=", so the cookie's name has to be compared whole.
    const AuthCase cases[] = {
        {"no cookie", {}},
        {"other cookies only", {{"Cookie", "lang=en; session=1"}}},
        {"empty token", {{"Cookie", ".ASPXAUTH="}}},
        {"unknown token", {{"Cookie", ".ASPXAUTH=made-up-token"}}},
        {"revoked token", {{"Cookie", ".ASPXAUTH=" + revoked}}},
        {"token in another cookie's name", {{"Cookie", "x.ASPXAUTH=" + adaToken}}},
        {"token as a bearer header", {{"Authorization", "Bearer " + adaToken}}},
    };
    for (const AuthCase& c : cases) {
        for (const std::string& target : {listing, std::string("/Brivaro/Api/folders/myFolder")}) {
            const auto routed = router.send("GET", target, {}, c.headers);
            EXPECT_EQ(routed.response.status, 401) << c.name << " " << target;
            EXPECT_TRUE(parsed(routed)["Message"].isString()) << c.name;
        }
    }
    // The same listing succeeds with the proper cookie, so the refusals above come from the
    // credentials and not from the address.
    EXPECT_EQ(asAda(listing).response.status, 200);
    EXPECT_EQ(asAda(listing).exchange.notes.at("user"), "ada");
    // Both tokens have passed through the service by now, in accepted and in refused requests, so
    // a line that echoes a cookie or a bearer header would show up here.
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find(adaToken), std::string::npos) << "token logged: " << line;
        EXPECT_EQ(line.find(revoked), std::string::npos) << "token logged: " << line;
    }
}

}  // namespace
}  // namespace devserver
