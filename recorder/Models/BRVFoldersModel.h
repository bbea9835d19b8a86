#pragma once

// The application's one cache of the folders the signed-in user may record
// into, for the folder picker: the user's own folder, the recently used ones,
// the folder tree page by page and the results of a search. Fetches run in
// pages, report each page and let the caller stop the paging. Signing out
// forgets every list. Main queue only; every callback runs there, never
// inside the call that started the fetch.
//
// A fetch asked for while nobody is signed in fails at once; one still
// running when the signed-in state changes fails then, and what it would
// have brought goes nowhere, so no list of one sign-in carries folders of
// another.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/Error.h"
#include "recorder/Models/BRVFolderNode.h"
#include "recorder/Services/REST/BRVFoldersAPIClient.h"

namespace brivaro {

class LoginController;

class BRVFoldersModel : public std::enable_shared_from_this<BRVFoldersModel> {
public:
    static constexpr const char* kErrorDomain = "BRVFoldersModelErrorDomain";
    // Nobody is signed in, or the sign-in changed while the fetch ran.
    static constexpr long kErrorNotSignedIn = 1;

    using NodePtr = std::shared_ptr<BRVFolderNode>;
    using NodeList = BRVFolderNode::List;
    // A search result is a folder record; the one node that may end the list
    // is the fetching sentinel.
    using SearchResult = std::variant<BRVFolder, NodePtr>;
    using SearchResults = std::vector<SearchResult>;
    // Nothing on success, else the error that ended the fetch.
    using Completion = std::function<void(const std::optional<brv::Error>& error)>;
    // The number of folders the page just received brought (0 once at the
    // start); true goes on to the next page.
    using Progress = std::function<bool(std::size_t received)>;
    using ClientFactory = std::function<std::unique_ptr<BRVFoldersAPIClient>(const std::string& server)>;

    // `makeClient` nullptr: the site's REST API (BRVRESTAPIClient).
    static std::shared_ptr<BRVFoldersModel> create(std::shared_ptr<LoginController> loginController,
                                                   ClientFactory makeClient = nullptr);
    ~BRVFoldersModel();
    BRVFoldersModel(const BRVFoldersModel&) = delete;
    BRVFoldersModel& operator=(const BRVFoldersModel&) = delete;

    void fetchMyFolder(Completion completion);
    void fetchRecentFoldersWithCount(unsigned count, Completion completion);
    void fetchRootFoldersWithProgress(Progress progress, Completion completion);
    // Replaces the node's child nodes.
    void fetchChildFoldersForParentFolder(const NodePtr& parentFolder, Progress progress, Completion completion);
    void fetchFolderSearchResultsForTerm(const std::string& term, Progress progress, Completion completion);

    void flushMyFolder() { myFolder_.reset(); }
    void flushRecentFolders() { recentFolders_.reset(); }
    void flushRootFolders() { rootFolders_.reset(); }
    void flushSearchResults() { searchResults_.reset(); }
    void flushAllData();

    // nullptr / nothing: not fetched.
    const NodePtr& myFolder() const { return myFolder_; }
    const std::optional<NodeList>& recentFolders() const { return recentFolders_; }
    const std::shared_ptr<NodeList>& rootFolders() const { return rootFolders_; }
    const std::shared_ptr<SearchResults>& searchResults() const { return searchResults_; }
    // Stands at the end of a list while a further page is being fetched or
    // may follow; never a folder.
    const NodePtr& fetchingSentinel() const { return fetchingSentinel_; }

private:
    struct Listing;
    struct Search;

    BRVFoldersModel(std::shared_ptr<LoginController> loginController, ClientFactory makeClient);
    void start();
    void loggedInChanged(bool loggedIn);

    // Registers a fetch; 0 when nobody is signed in, and then the completion
    // is already posted with the error.
    std::uint64_t begin(Completion completion);
    bool running(std::uint64_t fetch) const { return fetches_.count(fetch) != 0; }
    void finish(std::uint64_t fetch, const std::optional<brv::Error>& error);
    void abandonFetches();
    void announceStart(std::uint64_t fetch, const Progress& progress);

    void listPage(const std::shared_ptr<Listing>& listing);
    void listedPage(const std::shared_ptr<Listing>& listing, const std::vector<BRVFolder>& folders, bool more);
    void searchPage(const std::shared_ptr<Search>& search);
    void searchedPage(const std::shared_ptr<Search>& search, const std::vector<BRVFolder>& folders, bool more);
    void removeTrailingSentinel(NodeList& list) const;
    void removeTrailingSentinel(SearchResults& list) const;

    std::shared_ptr<LoginController> loginController_;
    ClientFactory makeClient_;
    std::unique_ptr<BRVFoldersAPIClient> client_;
    int loggedInObserver_ = 0;
    struct Fetch {
        Completion completion;
        // Takes the fetch's traces out of a list that stays (a trailing sentinel).
        std::function<void()> abandon;
    };
    std::map<std::uint64_t, Fetch> fetches_;
    std::uint64_t nextFetch_ = 1;

    NodePtr myFolder_;
    std::optional<NodeList> recentFolders_;
    std::shared_ptr<NodeList> rootFolders_;
    std::shared_ptr<SearchResults> searchResults_;
    const NodePtr fetchingSentinel_ = std::make_shared<BRVFolderNode>();
};

}  // namespace brivaro
