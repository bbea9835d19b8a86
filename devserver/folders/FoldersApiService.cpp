/*
 * Answers two GET requests about folders from a list built once out of the fixture. The
 * constructor merges the fixture's plain folders with the extra members of its raw JSON and then
 * works out depths, which needs the full list. A request first passes signedInUser, then has its
 * query checked, and only then touches the folders; a step that fails has already written the
 * refusal, so the handler just returns. What a user gets is decided by walking parent chains with
 * find: visibleTo hides other users' folders, listable narrows the listing further, and toJson
 * shapes what is left. Handlers only read the shared list.
 */
#include "devserver/folders/FoldersApiService.h"

#include "Groundwork/BRVLog.h"
#include "devserver/Services.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QString>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <regex>
#include <set>

using namespace groundwork;

namespace devserver {

namespace {

// Becomes the front of the route patterns, which are regular expressions, so a character with a
// special meaning there would need escaping.
const std::string kRoot = R"(/Brivaro/Api/)";
const std::string kAuthCookie = ".ASPXAUTH";
const std::string kFolderSet = "AllSessionCreationFolders";
const std::string kMyFolderName = "myFolder";

constexpr int kDefaultPageSize = 25;
constexpr int kLargestPageSize = 1000;
// Keeps the offset in listFolders small: the largest page times the largest page size is 1,000,000
// * 1000 = 1,000,000,000.
constexpr int kLastPage = 1'000'000;
// The fixture is ours, but a parent chain that loops must not hang a handler.
constexpr int kDeepestFolder = 64;

// One row of the route table in registerRoutes; the member pointer lets a single lambda serve
// every row.
struct Route {
    std::string pattern;
    const char* name;
    void (FoldersApiService::*operation)(const Request&, Response&, Exchange&);
};

// QJsonDocument holds an object or an array at the top level, never a bare null, so folderByName
// writes its "null" body without this helper.
void reply(Response& response, int status, const QJsonDocument& document) {
    response.status = status;
    response.set_content(document.toJson(QJsonDocument::Compact).toStdString(), "application/json; charset=utf-8");
}

// Refusals carry the web API's error shape, an object with a "Message".
void refuse(Response& response, Exchange& exchange, int status, const std::string& reason) {
    // The same reason goes to the client, into the exchange's notes and to the log, so a refused
    // call can be traced from any of them.
    reply(response, status, QJsonDocument(QJsonObject{{"Message", QString::fromStdString(reason)}}));
    exchange.note("refused", reason);
    BRVLog("folders: refused with %d: %s", status, reason.c_str());
}

// regex_match must cover the whole text, so a GUID with braces or trailing characters is refused.
// The pattern is compiled once, on first use.
bool isGuid(const std::string& text) {
    static const std::regex pattern("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    return std::regex_match(text, pattern);
}

// GUIDs arrive in either letter case, so ids are compared with this and not with ==. Two empty
// texts count as equal, which is why find turns an empty id away before comparing.
bool sameGuid(const std::string& a, const std::string& b) {
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

// The value of one cookie from the request's Cookie headers, "" when absent.
std::string cookieValue(const Request& request, const std::string& name) {
    const std::size_t count = request.get_header_value_count("Cookie");
    for (std::size_t i = 0; i < count; ++i) {
        const std::string header = request.get_header_value("Cookie", i);
        std::size_t begin = 0;
        while (begin < header.size()) {
            std::size_t end = header.find(';', begin);
            if (end == std::string::npos) end = header.size();
            std::string pair = header.substr(begin, end - begin);
            // Only leading spaces are cut, as pairs are usually parted by "; ". A pair of nothing
            // but spaces becomes empty and is passed over, since it has no equals sign.
            const std::size_t first = pair.find_first_not_of(' ');
            pair = first == std::string::npos ? "" : pair.substr(first);
            // Splits at the first equals sign, so a value may contain more of them: "a=1; b=xy="
            // gives "xy=" for b. The name must match in letter case, and the first match wins.
            const std::size_t equals = pair.find('=');
            if (equals != std::string::npos && pair.substr(0, equals) == name) return pair.substr(equals + 1);
            // For the last pair, end is header.size(), so begin moves past the end and the loop
            // stops.
            begin = end + 1;
        }
    }
    return {};
}

// Takes just the two lower-case words; on anything else the target keeps its default.
bool parseFlag(const std::string& text, bool* value) {
    if (text != "true" && text != "false") return false;
    *value = text == "true";
    return true;
}

// Accepts a plain decimal number within the limits, both included. "0" passes but "007" does not,
// "12x" fails because the parse must reach the end of the text, and a number too large for int
// comes back as an error. A number outside the limits has already been stored in *value when false
// is returned, so callers must drop the result then.
bool parseNumber(const std::string& text, int lowest, int highest, int* value) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size() && *value >= lowest && *value <= highest;
}

// None makes compareBy call all folders equal, which leaves their order to the other key or to the
// fixture.
enum class SortKey { None, Name, Depth, RecentlyUsed };

bool parseSort(const std::string& text, SortKey* key) {
    static const std::map<std::string, SortKey> names = {
        {"Name", SortKey::Name}, {"Depth", SortKey::Depth}, {"RecentlyUsed", SortKey::RecentlyUsed}};
    const auto found = names.find(text);
    if (found == names.end()) return false;
    *key = found->second;
    return true;
}

// Negative, zero or positive as a comes before, with or after b.
int compareBy(SortKey key, const FoldersApiService::ApiFolder& a, const FoldersApiService::ApiFolder& b) {
    switch (key) {
    case SortKey::Name:
        return QString::fromStdString(a.folder.name)
            .compare(QString::fromStdString(b.folder.name), Qt::CaseInsensitive);
    // Depths run from 0 to kDeepestFolder, so the difference cannot overflow.
    case SortKey::Depth: return a.depth - b.depth;
    case SortKey::RecentlyUsed:
        // ISO 8601 UTC texts of one form sort like the times they name; never
        // used sorts as the oldest.
        return a.lastUsed.compare(b.lastUsed);
    case SortKey::None: break;
    }
    return 0;
}

// The page listing's query, checked as a whole before anything is listed.
struct ListQuery {
    // The defaults here are what a request gets when it leaves the parameter out; parseListQuery
    // overwrites a field only when its parameter is given.
    bool computeHasMorePages = false;
    std::string parentId;
    int page = 0;
    int pageSize = kDefaultPageSize;
    SortKey sort = SortKey::None;
    SortKey secondarySort = SortKey::None;
    bool sortDescending = false;
    bool includeMyFolder = true;
    bool search = false;
    std::string searchTerm;
};

std::optional<ListQuery> parseListQuery(const Request& request, std::string* why) {
    // Parameter names are matched exactly, letter case included; a misspelt one is refused and not
    // silently ignored.
    static const std::set<std::string> known = {
        "FolderSet",     "ComputeHasMorePages", "ParentId",        "Page",      "PageSize", "Sort",
        "SecondarySort", "SortDescending",      "IncludeMyFolder", "SearchTerm"};
    for (const auto& [name, value] : request.params) {
        if (!known.count(name)) {
            *why = "unknown query parameter \"" + name + "\"";
            return std::nullopt;
        }
        // The parameters are a multimap, so a repeated name shows up as several entries. Refusing
        // it here means the single-value reads below are unambiguous.
        if (request.get_param_value_count(name) != 1) {
            *why = "query parameter \"" + name + "\" given more than once";
            return std::nullopt;
        }
    }
    if (!request.has_param("FolderSet") || request.get_param_value("FolderSet") != kFolderSet) {
        *why = "\"FolderSet\" must be \"" + kFolderSet + "\"";
        return std::nullopt;
    }
    ListQuery query;
    // Fills the reason, quoting the refused value, and returns nullopt so that each check below
    // can fail in a single return statement.
    const auto bad = [&](const char* name, const char* expected) {
        *why = std::string("\"") + name + "\" must be " + expected + ", not \"" + request.get_param_value(name) + "\"";
        return std::nullopt;
    };
    const auto given = [&](const char* name) { return request.has_param(name); };
    const auto value = [&](const char* name) { return request.get_param_value(name); };
    if (given("ComputeHasMorePages") && !parseFlag(value("ComputeHasMorePages"), &query.computeHasMorePages))
        return bad("ComputeHasMorePages", "true or false");
    // Checks the form only; whether the folder exists and the user may see it is decided in
    // listFolders, which answers 404 and not 400.
    if (given("ParentId")) {
        query.parentId = value("ParentId");
        if (!isGuid(query.parentId)) return bad("ParentId", "a GUID");
    }
    if (given("Page") && !parseNumber(value("Page"), 0, kLastPage, &query.page))
        return bad("Page", "a page number from 0");
    if (given("PageSize") && !parseNumber(value("PageSize"), 1, kLargestPageSize, &query.pageSize))
        return bad("PageSize", "a number from 1 to 1000");
    if (given("Sort") && !parseSort(value("Sort"), &query.sort)) return bad("Sort", "Name, Depth or RecentlyUsed");
    if (given("SecondarySort") && !parseSort(value("SecondarySort"), &query.secondarySort))
        return bad("SecondarySort", "Name, Depth or RecentlyUsed");
    if (given("SortDescending") && !parseFlag(value("SortDescending"), &query.sortDescending))
        return bad("SortDescending", "true or false");
    if (given("IncludeMyFolder") && !parseFlag(value("IncludeMyFolder"), &query.includeMyFolder))
        return bad("IncludeMyFolder", "true or false");
    query.search = given("SearchTerm");
    query.searchTerm = value("SearchTerm");
    return query;
}

// A member of our own in the fixture's folder object, checked for its type;
// a wrong one is reported and left at its default.
void readFlag(const QJsonObject& object, const char* name, bool* field) {
    const QJsonValue value = object.value(QLatin1String(name));
    // A missing member is normal, as all of them are optional, so it is skipped without a log
    // line.
    if (value.isUndefined()) return;
    if (!value.isBool()) {
        BRVLog("folders: fixture member \"%s\" is not true or false; ignored", name);
        return;
    }
    *field = value.toBool();
}

}  // namespace

// Works in two passes: the first fills folders_ in fixture order, the second computes depths. They
// cannot be merged, because a folder may stand before its parent in the fixture and find searches
// only what is already in folders_.
FoldersApiService::FoldersApiService(ServiceContext& context) : context_(context) {
    std::map<std::string, QJsonObject> extras;
    for (const QJsonValue& value : context.fixture.raw.value("folders").toArray()) {
        const QJsonObject object = value.toObject();
        // Keyed by the lower-case id so that the lookup below works whatever letter case either
        // side uses. If two raw objects share an id, the later one replaces the earlier.
        extras[object.value("id").toString().toLower().toStdString()] = object;
    }
    for (const Folder& folder : context.fixture.folders) {
        ApiFolder api;
        api.folder = folder;
        // A folder without a raw object gets an empty one here, so its added members keep their
        // defaults.
        const QJsonObject extra = extras[QString::fromStdString(folder.id).toLower().toStdString()];
        const std::string owner = extra.value("ownerUserId").toString().toStdString();
        const bool ownerKnown = std::any_of(context.fixture.users.begin(), context.fixture.users.end(),
                                            [&](const User& user) { return sameGuid(user.userId, owner); });
        if (!owner.empty() && !ownerKnown)
            BRVLog("folders: fixture folder %s names an unknown owner; ignored", folder.id.c_str());
        else
            api.ownerUserId = owner;
        // Times are rewritten to UTC with milliseconds, which gives them the single form compareBy
        // relies on: a time of 12:00:00+02:00 is stored ending in 10:00:00.000Z. Storing the
        // fixture's text as it stands would break the sort by RecentlyUsed.
        const QString lastUsed = extra.value("lastUsed").toString();
        const QDateTime time = QDateTime::fromString(lastUsed, Qt::ISODate);
        if (!lastUsed.isEmpty() && !time.isValid())
            BRVLog("folders: fixture folder %s has an unreadable \"lastUsed\"; ignored", folder.id.c_str());
        else if (time.isValid())
            api.lastUsed = time.toUTC().toString(Qt::ISODateWithMs).toStdString();
        for (const QJsonValue& user : extra.value("sharedWithUserIds").toArray())
            api.sharedWithUserIds.push_back(user.toString().toStdString());
        readFlag(extra, "isDropbox", &api.isDropbox);
        readFlag(extra, "isEditable", &api.isEditable);
        readFlag(extra, "isEnumerable", &api.isEnumerable);
        readFlag(extra, "userCanCreateFolders", &api.userCanCreateFolders);
        readFlag(extra, "userCanCreateSessions", &api.userCanCreateSessions);
        folders_.push_back(api);
    }
    // Counts the steps up to the top: a folder whose parent is empty or not in the fixture has
    // depth 0, its child 1, its grandchild 2. If the parents form a loop, counting stops at 64.
    for (ApiFolder& api : folders_) {
        for (const ApiFolder* parent = find(api.folder.parentId); parent && api.depth < kDeepestFolder;
             parent = find(parent->folder.parentId))
            ++api.depth;
    }
}

void FoldersApiService::registerRoutes(Router& router) {
    const Route routes[] = {
        {kRoot + "folders", "folders.list", &FoldersApiService::listFolders},
        {kRoot + "folders/([^/]+)", "folders.byName", &FoldersApiService::folderByName},
    };
    // The lambda copies the member pointer, because the table is gone when this method returns. It
    // also keeps `this`, so the service must outlive the router's use of these handlers.
    for (const Route& route : routes) {
        router.get(route.pattern, route.name,
                   [this, operation = route.operation](const Request& request, Response& response, Exchange& exchange) {
                       (this->*operation)(request, response, exchange);
                   });
    }
}

// An empty result means the 401 is already in the response, so the caller must return without
// writing another. On success the user's name is noted on the exchange.
std::optional<User> FoldersApiService::signedInUser(const Request& request, Response& response,
                                                    Exchange& exchange) const {
    const std::string token = cookieValue(request, kAuthCookie);
    if (token.empty()) {
        refuse(response, exchange, 401, "Authorization has been denied for this request (no sign-in cookie).");
        return std::nullopt;
    }
    auto user = context_.accounts.userForToken(token);
    if (!user) {
        refuse(response, exchange, 401, "Authorization has been denied for this request (sign-in cookie not valid).");
        return std::nullopt;
    }
    exchange.note("user", user->userName);
    return user;
}

// Returns a pointer into folders_, which stays good because the vector no longer grows after the
// constructor's first pass. An empty id, as a top-level folder's parent may be, gives null, and
// that ends the upward walks.
const FoldersApiService::ApiFolder* FoldersApiService::find(const std::string& id) const {
    if (id.empty()) return nullptr;
    for (const ApiFolder& candidate : folders_) {
        if (sameGuid(candidate.folder.id, id)) return &candidate;
    }
    return nullptr;
}

// Another user's own folder, and everything inside it, is hidden, except
// what that user shared (the shared folder and everything inside it).
bool FoldersApiService::visibleTo(const ApiFolder& folder, const User& user) const {
    int steps = 0;
    // Walks from the folder itself to the top, and the nearest folder that settles the matter
    // wins. Say Bob's own folder holds S, shared with Ann, and S holds T: for Ann, T has no owner,
    // S is shared, so T is visible. Bob's folder itself is not shared with her, so it is hidden.
    // At each level the share must be tested before the owner, or sharing a folder that has an
    // owner would have no effect.
    for (const ApiFolder* at = &folder; at && steps <= kDeepestFolder; at = find(at->folder.parentId), ++steps) {
        const auto& shared = at->sharedWithUserIds;
        if (std::any_of(shared.begin(), shared.end(), [&](const std::string& id) { return sameGuid(id, user.userId); }))
            return true;
        if (!at->ownerUserId.empty() && !sameGuid(at->ownerUserId, user.userId)) return false;
    }
    return true;
}

// A folder the user may create sessions in, or one on the way to such a
// folder (listed without the right, as the site lists it).
bool FoldersApiService::listable(const ApiFolder& folder, const User& user) const {
    // Says nothing about whether the user can see this folder, so listFolders asks visibleTo
    // first.
    if (folder.userCanCreateSessions) return true;
    return std::any_of(folders_.begin(), folders_.end(), [&](const ApiFolder& other) {
        // The deeper folder must itself be visible; otherwise a folder would be listed merely
        // because it leads to one that is hidden from this user.
        return other.userCanCreateSessions && visibleTo(other, user) && isDescendant(other, folder.folder.id);
    });
}

bool FoldersApiService::isDescendant(const ApiFolder& folder, const std::string& ancestorId) const {
    int steps = 0;
    // Starts at the parent, so in a chain without a loop a folder is not its own descendant. A
    // listing under ParentId therefore leaves out the parent itself.
    for (const ApiFolder* parent = find(folder.folder.parentId); parent && steps <= kDeepestFolder;
         parent = find(parent->folder.parentId), ++steps) {
        if (sameGuid(parent->folder.id, ancestorId)) return true;
    }
    return false;
}

QJsonObject FoldersApiService::toJson(const ApiFolder& api, const User& user) const {
    // Looks at direct children only and asks just for visibility, so it can be true although
    // listable would keep those children out of a listing.
    const bool hasAccessibleChildren = std::any_of(folders_.begin(), folders_.end(), [&](const ApiFolder& other) {
        return sameGuid(other.folder.parentId, api.folder.id) && visibleTo(other, user);
    });
    QJsonValue parent = QJsonValue::Null;
    if (const ApiFolder* found = find(api.folder.parentId)) {
        parent = QJsonObject{{"Id", QString::fromStdString(found->folder.id)},
                             {"Name", QString::fromStdString(found->folder.name)}};
    }
    return {{"Id", QString::fromStdString(api.folder.id)},
            {"Name", QString::fromStdString(api.folder.name)},
            {"HasAccessibleChildren", hasAccessibleChildren},
            {"IsDropbox", api.isDropbox},
            {"IsEditable", api.isEditable},
            {"IsEnumerable", api.isEnumerable},
            {"UserCanCreateFolders", api.userCanCreateFolders},
            {"UserCanCreateSessions", api.userCanCreateSessions},
            {"Parent", parent}};
}

// GET folders: the folders the user may create sessions in (and those on the
// way to them), under ParentId
// (at every depth) or everywhere, matching SearchTerm when given, sorted,
// one page of them. A listing by depth therefore starts with the direct
// children and goes on with deeper folders, as the real site's does.
void FoldersApiService::listFolders(const Request& request, Response& response, Exchange& exchange) {
    const auto user = signedInUser(request, response, exchange);
    if (!user) return;
    std::string why;
    const auto query = parseListQuery(request, &why);
    if (!query) return refuse(response, exchange, 400, why);
    if (!query->parentId.empty()) {
        const ApiFolder* parent = find(query->parentId);
        // A hidden folder gets the same answer as one that does not exist, so the reply does not
        // tell the two apart.
        if (!parent || !visibleTo(*parent, *user))
            return refuse(response, exchange, 404, "no folder " + query->parentId);
    }

    std::vector<const ApiFolder*> listed;
    const QString term = QString::fromStdString(query->searchTerm);
    // The filters run over the whole list before sorting and paging, so page numbers count only
    // folders this user can get with this query.
    for (const ApiFolder& api : folders_) {
        if (!visibleTo(api, *user) || !listable(api, *user)) continue;
        // Tests the owner set on the folder itself, so folders inside the user's own folder are
        // not dropped by this line unless they name the user as owner too.
        if (!query->includeMyFolder && sameGuid(api.ownerUserId, user->userId)) continue;
        if (!query->parentId.empty() && !isDescendant(api, query->parentId)) continue;
        if (query->search && !QString::fromStdString(api.folder.name).contains(term, Qt::CaseInsensitive)) continue;
        listed.push_back(&api);
    }
    // SortDescending turns only the first key: with Sort=Depth, SecondarySort=Name and
    // SortDescending=true, depth 2 comes before depth 1, but names still run from A to Z within
    // each depth. Folders equal in both keys keep fixture order, because the sort is stable; every
    // request sorts anew, so without that, pages of one listing could overlap or miss folders.
    std::stable_sort(listed.begin(), listed.end(), [&](const ApiFolder* a, const ApiFolder* b) {
        int order = compareBy(query->sort, *a, *b);
        if (query->sortDescending) order = -order;
        if (order == 0) order = compareBy(query->secondarySort, *a, *b);
        return order < 0;
    });

    // Pages count from 0. With Page=2, PageSize=25 and 60 folders, first is 50, the page holds
    // entries 50 to 59, and 60 > 75 is false, so no more pages follow. A page past the end is an
    // empty array with status 200, not an error.
    const std::size_t first = std::size_t(query->page) * std::size_t(query->pageSize);
    QJsonArray page;
    for (std::size_t i = first; i < listed.size() && i < first + std::size_t(query->pageSize); ++i)
        page.append(toJson(*listed[i], *user));
    const bool hasMorePages = listed.size() > first + std::size_t(query->pageSize);
    // The header is sent only when asked for; the body is a bare array and has no place for the
    // flag.
    if (query->computeHasMorePages) response.set_header("Has-More-Pages", hasMorePages ? "true" : "false");
    exchange.note("folders", std::to_string(page.size()));
    reply(response, 200, QJsonDocument(page));
}

// GET folders/<name>: "myFolder" is the user's own folder (JSON null when the
// user has none); a GUID names any folder the user can see.
void FoldersApiService::folderByName(const Request& request, Response& response, Exchange& exchange) {
    const auto user = signedInUser(request, response, exchange);
    if (!user) return;
    // Any parameter is refused, as none would have an effect here.
    if (!request.params.empty()) return refuse(response, exchange, 400, "folder by name takes no query");
    const std::string name = request.matches[1];
    exchange.note("folder", name);
    // Compared with exact letter case; "myfolder" falls through to the GUID check and ends in a
    // 404.
    if (name == kMyFolderName) {
        for (const ApiFolder& api : folders_) {
            if (sameGuid(api.ownerUserId, user->userId)) return reply(response, 200, QJsonDocument(toJson(api, *user)));
        }
        response.status = 200;
        response.set_content("null", "application/json; charset=utf-8");
        return;
    }
    // A name that is not a GUID is never looked up. Unlike the listing, this asks only visibleTo,
    // so a folder the user can see but not create sessions in is still returned.
    const ApiFolder* found = isGuid(name) ? find(name) : nullptr;
    if (!found || !visibleTo(*found, *user)) return refuse(response, exchange, 404, "no folder " + name);
    reply(response, 200, QJsonDocument(toJson(*found, *user)));
}

// The service keeps a reference to the context, not a copy, so the context must outlive it.
std::unique_ptr<Service> makeFoldersApiService(ServiceContext& context) {
    return std::make_unique<FoldersApiService>(context);
}

}  // namespace devserver
