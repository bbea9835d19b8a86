/*
 * Keeps the picker's folder lists and fills them through an asynchronous client that exists only
 * while someone is signed in. Each fetch registers under an id, and replies check that the id is
 * still registered before they touch a list; ending a fetch removes the id and then reports to the
 * caller. Listings and searches carry their own state from page to page, with a sentinel node at
 * the end of the list while more may come. A change of sign-in drops all ids first, so late
 * replies find nothing to fill.
 */
#include "recorder/Models/BRVFoldersModel.h"

#include "dispatch/MainThread.h"
#include "recorder/Services/LoginController.h"
#include "recorder/Services/REST/BRVRESTAPIClient.h"
#include "recorder/Services/REST/BRVRESTMethodCaller.h"

namespace brivaro {

namespace {

constexpr const char* kMyFolderName = "myFolder";

brv::Error notSignedIn() {
    return brv::Error(BRVFoldersModel::kErrorDomain, BRVFoldersModel::kErrorNotSignedIn, std::string("Not signed in"),
                      std::nullopt);
}

}  // namespace

// One listing of the tree under a parent, page after page, into one list.
struct BRVFoldersModel::Listing {
    std::uint64_t fetch = 0;
    std::optional<BRVFolder> parent;  // nothing: the top level
    // Held here as well as in the model, so a flush or a newer fetch that replaces the model's
    // list leaves this listing its own list to append to.
    std::shared_ptr<NodeList> list;
    std::int64_t page = 0;
    bool includeMyFolder = false;
    Progress progress;
};

struct BRVFoldersModel::Search {
    std::uint64_t fetch = 0;
    std::string term;
    std::shared_ptr<SearchResults> list;
    std::int64_t page = 0;
    Progress progress;
};

std::shared_ptr<BRVFoldersModel> BRVFoldersModel::create(std::shared_ptr<LoginController> loginController,
                                                         ClientFactory makeClient) {
    std::shared_ptr<BRVFoldersModel> model(new BRVFoldersModel(std::move(loginController), std::move(makeClient)));
    // Must wait until a shared_ptr owns the model: inside the constructor weak_from_this() is
    // still empty, and the observer would never reach the model.
    model->start();
    return model;
}

BRVFoldersModel::BRVFoldersModel(std::shared_ptr<LoginController> loginController, ClientFactory makeClient)
    : loginController_(std::move(loginController)), makeClient_(std::move(makeClient)) {
    // The default factory captures a bare this. It is kept in a member and called only by start()
    // and loggedInChanged(), so it is not used after the model is gone.
    if (!makeClient_) {
        // The calls carry the cookies the sign-in kept, in the jar the sign-in
        // controller shares with every server call of the application.
        makeClient_ = [this](const std::string& server) -> std::unique_ptr<BRVFoldersAPIClient> {
            const RecorderService::Options& shared = loginController_->serviceOptions();
            return BRVRESTAPIClient::foldersAPIWithCaller(
                BRVRESTAPIClient::asyncRESTAPICaller(server, shared.cookieJar, *shared.clock));
        };
    }
}

void BRVFoldersModel::start() {
    BRV_CHECK_ON_MAIN_QUEUE();
    // Covers a sign-in that happened before the model was created; the observer below makes the
    // client for later ones.
    if (loginController_->loggedIn()) client_ = makeClient_(loginController_->server());
    // The observer holds the model weakly. A strong pointer would make a cycle, as the model owns
    // the controller, and the destructor that removes the observer would never run.
    loggedInObserver_ = loginController_->addLoggedInObserver([weak = weak_from_this()](bool loggedIn) {
        if (const auto self = weak.lock()) self->loggedInChanged(loggedIn);
    });
}

BRVFoldersModel::~BRVFoldersModel() { loginController_->removeLoggedInObserver(loggedInObserver_); }

void BRVFoldersModel::loggedInChanged(bool loggedIn) {
    // Pages of the earlier sign-in must not reach the lists of this one.
    abandonFetches();
    if (loggedIn) {
        // A client is made for one server name, so each sign-in gets a new one.
        client_ = makeClient_(loginController_->server());
        return;
    }
    flushAllData();
    // From here on begin() refuses every fetch until the next sign-in.
    client_.reset();
}

// Lets go of the model's own references only. A paged fetch under way goes on filling the list it
// holds, and a caller that copied a list's shared pointer keeps that list.
void BRVFoldersModel::flushAllData() {
    flushMyFolder();
    flushRecentFolders();
    flushRootFolders();
    flushSearchResults();
}

std::uint64_t BRVFoldersModel::begin(Completion completion) {
    BRV_CHECK_ON_MAIN_QUEUE();
    if (!client_) {
        // Posted and not called directly, so the caller gets control back before its completion
        // runs.
        brv::dispatch::mainQueue().async([completion = std::move(completion)] {
            if (completion) completion(notSignedIn());
        });
        return 0;
    }
    // Ids start at 1 and are not reused, which leaves 0 free to mean "refused" and keeps a late
    // reply from matching a newer fetch.
    const std::uint64_t fetch = nextFetch_++;
    fetches_.emplace(fetch, Fetch{std::move(completion), nullptr});
    return fetch;
}

// Ends a fetch at most once: an id that is already gone is ignored. The error callbacks that call
// this without asking running() first rely on that.
void BRVFoldersModel::finish(std::uint64_t fetch, const std::optional<brv::Error>& error) {
    const auto found = fetches_.find(fetch);
    if (found == fetches_.end()) return;
    // The completion is moved out and the entry erased before the call, so the completion sees the
    // fetch as ended and may start another one.
    const Completion completion = std::move(found->second.completion);
    fetches_.erase(found);
    if (completion) completion(error);
}

void BRVFoldersModel::abandonFetches() {
    // Emptying the map first makes running() false for all of these fetches before any hook or
    // completion runs. The clear() is needed because a moved-from map has no guaranteed content.
    auto abandoned = std::move(fetches_);
    fetches_.clear();
    for (auto& [id, fetch] : abandoned) {
        // Done at once, since the reply that would have removed the sentinel will now be ignored.
        // Fetches without pages have no hook.
        if (fetch.abandon) fetch.abandon();
        brv::dispatch::mainQueue().async([completion = std::move(fetch.completion)] {
            if (completion) completion(notSignedIn());
        });
    }
}

void BRVFoldersModel::announceStart(std::uint64_t fetch, const Progress& progress) {
    if (!progress) return;
    // Posted like every callback, so the caller's code never runs inside its own call.
    brv::dispatch::mainQueue().async([weak = weak_from_this(), fetch, progress] {
        const auto self = weak.lock();
        // The fetch may have ended between posting and running, so it is checked again. The answer
        // to this first call is ignored: returning false here does not stop the paging.
        if (self && self->running(fetch)) progress(0);
    });
}

void BRVFoldersModel::fetchMyFolder(Completion completion) {
    const std::uint64_t fetch = begin(std::move(completion));
    if (!fetch) return;
    client_->getFolderWithName(
        kMyFolderName,
        [weak = weak_from_this(), fetch](const std::optional<BRVFolder>& folder) {
            const auto self = weak.lock();
            if (!self || !self->running(fetch)) return;
            // A reply without a folder still makes a node, so "the site has none" differs from the
            // null pointer of "not fetched". The earlier node stays in place until this reply, and
            // also after an error.
            self->myFolder_ = std::make_shared<BRVFolderNode>(folder);
            self->finish(fetch, std::nullopt);
        },
        [weak = weak_from_this(), fetch](const brv::Error& error) {
            if (const auto self = weak.lock()) self->finish(fetch, error);
        });
}

void BRVFoldersModel::fetchRecentFoldersWithCount(unsigned count, Completion completion) {
    const std::uint64_t fetch = begin(std::move(completion));
    if (!fetch) return;
    // A single request: it gives a count in place of a page number, and the reply's flag for
    // further folders is ignored.
    client_->getFoldersWithParentID(
        std::nullopt, std::nullopt, count, BRVFolderSortType::RecentlyUsed, BRVFolderSortType::None, true, true,
        [weak = weak_from_this(), fetch](const std::vector<BRVFolder>& folders, bool) {
            const auto self = weak.lock();
            if (!self || !self->running(fetch)) return;
            NodeList nodes;
            for (const auto& folder : folders) nodes.push_back(std::make_shared<BRVFolderNode>(folder));
            // The list is built aside and replaced whole, so readers see either the old list or
            // the complete new one.
            self->recentFolders_ = std::move(nodes);
            self->finish(fetch, std::nullopt);
        },
        [weak = weak_from_this(), fetch](const brv::Error& error) {
            if (const auto self = weak.lock()) self->finish(fetch, error);
        });
}

void BRVFoldersModel::fetchRootFoldersWithProgress(Progress progress, Completion completion) {
    const std::uint64_t fetch = begin(std::move(completion));
    if (!fetch) return;
    // A new list, not a cleared one: an earlier root listing that still runs goes on writing to
    // its own list and can't mix its pages into this one.
    rootFolders_ = std::make_shared<NodeList>();
    auto listing = std::make_shared<Listing>();
    listing->fetch = fetch;
    listing->list = rootFolders_;
    listing->includeMyFolder = false;
    listing->progress = std::move(progress);
    fetches_[fetch].abandon = [this, list = listing->list] { removeTrailingSentinel(*list); };
    listPage(listing);
}

void BRVFoldersModel::fetchChildFoldersForParentFolder(const NodePtr& parentFolder, Progress progress,
                                                       Completion completion) {
    const std::uint64_t fetch = begin(std::move(completion));
    if (!fetch) return;
    // The old children go as soon as the fetch is registered, so a later error does not bring them
    // back. A refused fetch leaves them alone.
    parentFolder->mutableChildNodes().clear();
    auto listing = std::make_shared<Listing>();
    listing->fetch = fetch;
    listing->parent = parentFolder->representedObject();
    // The list is the node's own children; the listing keeps the node.
    listing->list = std::shared_ptr<NodeList>(parentFolder, &parentFolder->mutableChildNodes());
    listing->includeMyFolder = true;
    listing->progress = std::move(progress);
    fetches_[fetch].abandon = [this, list = listing->list] { removeTrailingSentinel(*list); };
    listPage(listing);
}

void BRVFoldersModel::listPage(const std::shared_ptr<Listing>& listing) {
    // Only the first page adds the sentinel here. For later pages listedPage() has already left
    // one at the end of the list before it calls back in.
    if (listing->page == 0) {
        listing->list->push_back(fetchingSentinel_);
        announceStart(listing->fetch, listing->progress);
    }
    const std::optional<std::string> parentId = listing->parent ? listing->parent->ID : std::nullopt;
    client_->getFoldersWithParentID(
        parentId, listing->page, std::nullopt, BRVFolderSortType::Depth, BRVFolderSortType::Name, std::nullopt,
        listing->includeMyFolder,
        [weak = weak_from_this(), listing](const std::vector<BRVFolder>& folders, bool more) {
            const auto self = weak.lock();
            if (self && self->running(listing->fetch)) self->listedPage(listing, folders, more);
        },
        [weak = weak_from_this(), listing](const brv::Error& error) {
            const auto self = weak.lock();
            if (!self || !self->running(listing->fetch)) return;
            // Only the sentinel goes; folders from earlier pages stay in the list although the
            // fetch ends with an error.
            self->removeTrailingSentinel(*listing->list);
            self->finish(listing->fetch, error);
        });
}

void BRVFoldersModel::listedPage(const std::shared_ptr<Listing>& listing, const std::vector<BRVFolder>& folders,
                                 bool more) {
    NodeList& list = *listing->list;
    removeTrailingSentinel(list);
    // A listing by depth goes on below the parent's children; the first
    // folder of another parent ends this level.
    const std::optional<std::string> parentId = listing->parent ? listing->parent->ID : std::nullopt;
    bool tookAll = true;
    // With parent P and a page holding children of P, P and Q, the first two are added and the
    // loop stops at the third. The listing then ends even if the server has more pages, while the
    // progress callback is still told 3, the size of the page.
    for (const auto& folder : folders) {
        if (folder.parentID != parentId) {
            tookAll = false;
            break;
        }
        list.push_back(std::make_shared<BRVFolderNode>(folder));
    }
    // Put back before the progress call, so the caller sees the list in its final state for this
    // page. If the caller stops the paging, the sentinel stays as the sign that more folders
    // exist.
    if (tookAll && more) list.push_back(fetchingSentinel_);
    // Without a progress callback nobody can ask for more, so only the first page is fetched.
    const bool goOn = listing->progress ? listing->progress(folders.size()) : false;
    // running() is asked again because the progress callback is the caller's code and may have led
    // to a sign-out. The finish() below then finds no entry and does nothing.
    if (tookAll && more && goOn && running(listing->fetch)) {
        ++listing->page;
        listPage(listing);
        return;
    }
    // Reaching the end of the level and being stopped by the caller both count as success.
    finish(listing->fetch, std::nullopt);
}

void BRVFoldersModel::fetchFolderSearchResultsForTerm(const std::string& term, Progress progress,
                                                      Completion completion) {
    const std::uint64_t fetch = begin(std::move(completion));
    if (!fetch) return;
    // As with the root folders, a new search gets a new list, so results of an older term that
    // arrive late stay out of it.
    searchResults_ = std::make_shared<SearchResults>();
    auto search = std::make_shared<Search>();
    search->fetch = fetch;
    search->term = term;
    search->list = searchResults_;
    search->progress = std::move(progress);
    fetches_[fetch].abandon = [this, list = search->list] { removeTrailingSentinel(*list); };
    searchPage(search);
}

void BRVFoldersModel::searchPage(const std::shared_ptr<Search>& search) {
    if (search->page == 0) {
        // Stored as the node alternative of the variant; the results themselves are folder
        // records.
        search->list->emplace_back(fetchingSentinel_);
        announceStart(search->fetch, search->progress);
    }
    client_->getFolderSearchResultsForTerm(
        search->term, search->page,
        [weak = weak_from_this(), search](const std::vector<BRVFolder>& folders, bool more) {
            const auto self = weak.lock();
            if (self && self->running(search->fetch)) self->searchedPage(search, folders, more);
        },
        [weak = weak_from_this(), search](const brv::Error& error) {
            const auto self = weak.lock();
            if (!self || !self->running(search->fetch)) return;
            self->removeTrailingSentinel(*search->list);
            self->finish(search->fetch, error);
        });
}

void BRVFoldersModel::searchedPage(const std::shared_ptr<Search>& search, const std::vector<BRVFolder>& folders,
                                   bool more) {
    SearchResults& list = *search->list;
    removeTrailingSentinel(list);
    // Unlike a listing, a search takes every folder of the page whatever its parent, so only the
    // server's flag and the caller decide whether to go on.
    for (const auto& folder : folders) list.emplace_back(folder);
    if (more) list.emplace_back(fetchingSentinel_);
    const bool goOn = search->progress ? search->progress(folders.size()) : false;
    if (more && goOn && running(search->fetch)) {
        ++search->page;
        searchPage(search);
        return;
    }
    finish(search->fetch, std::nullopt);
}

void BRVFoldersModel::removeTrailingSentinel(NodeList& list) const {
    // Compares pointers, not content: a node for "no folder" is just as empty as the sentinel but
    // must stay in its list.
    if (!list.empty() && list.back() == fetchingSentinel_) list.pop_back();
}

void BRVFoldersModel::removeTrailingSentinel(SearchResults& list) const {
    if (list.empty()) return;
    // Yields null when the last result is a folder record, which is then left in place.
    const auto* node = std::get_if<NodePtr>(&list.back());
    if (node && *node == fetchingSentinel_) list.pop_back();
}

}  // namespace brivaro
