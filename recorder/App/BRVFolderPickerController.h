#pragma once

// The folder picker's decisions: what the browse outline and the search list
// hold and which of their rows can be chosen, the search as the user types,
// paging, refreshing, and what a click or a key does while the picker shows.
// The folders come from the folders model; the view only draws.
//
// Modes: 0 not shown (made, or dismissed), 1 browse, 2 search. A fetch asks
// at each page whether it should go on: it stops once the picker is
// dismissed or gone, and a search page for an older text, or a listing made
// before a refresh, is dropped without being shown.
//
// Main queue only, like the model that calls back here; the set of folders
// whose children are being fetched needs no lock for that reason.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "recorder/App/BRVFolderPickerView.h"
#include "recorder/App/FolderPicker.h"
#include "recorder/Models/BRVFoldersModel.h"

namespace brivaro {

class LoginController;

class BRVFolderPickerController final : public FolderPicker {
public:
    struct Environment {
        std::shared_ptr<BRVFoldersModel> model;            // required
        std::shared_ptr<LoginController> loginController;  // required: the site of the create-folder link
        brv::Clock* clock = nullptr;                       // required: the search waits on it
        // Opens the site's create-folder page.
        std::function<bool(const std::string& url)> openUrl;
    };

    static constexpr double kSearchDelay = 0.25;
    static constexpr unsigned kRecentFolderCount = 3;

    BRVFolderPickerController(Environment environment, BRVFolderPickerOwner& owner, bool offlineRecordingOptionEnabled);
    ~BRVFolderPickerController() override;
    BRVFolderPickerController(const BRVFolderPickerController&) = delete;
    BRVFolderPickerController& operator=(const BRVFolderPickerController&) = delete;

    // Before presentView(); the view outlives the controller or is detached with nullptr.
    void setView(BRVFolderPickerView* view);

    void presentView() override;
    void dismissView() override;

    int currentMode() const { return mode_; }
    // Nothing while nobody was signed in when the picker was made.
    const std::optional<std::string>& createFolderURL() const { return createFolderURL_; }

    // Over the button's title (leaving its arrow free), the drop-down under
    // it, or above it when its lower edge would leave the screen.
    static FolderPickerPlacement placement(const FolderPickerPlacementInput& input);
    // A folder that may not be listed shows as private.
    static std::string displayNameForFolder(const BRVFolder& folder);

    // --- Input from the view --------------------------------------------
    // Every change of the search field's text.
    void searchTextChanged(const std::string& text);
    void selectOfflineRecording();
    void refresh();
    // The link opens the site's page; the folder tree is fetched again the next time.
    void createNewFolder();
    // nullptr / nothing: no row selected.
    void browseSelectionChanged(const void* key);
    void browseRowClicked(const void* key);
    void browseRowWillExpand(const void* key);
    void searchSelectionChanged(std::optional<std::size_t> row);
    void searchRowClicked(std::size_t row);
    // The application-wide watch: true when the event goes on, false when it is consumed.
    bool mouseDown(FolderPickerClickPlace place);
    bool keyDown(FolderPickerKey key);
    // A key the search field is about to handle.
    FolderPickerKeyAnswer searchFieldCommand(FolderPickerKey key);
    void applicationResignedActive();

private:
    using NodePtr = BRVFoldersModel::NodePtr;
    using NodeList = BRVFoldersModel::NodeList;
    struct Known {
        NodePtr node;
        FolderPickerRow row;
        bool expandable = false;
    };

    void switchToMode(int mode);
    void buildBrowseView();
    void buildQuickAccessSection();
    void completeQuickAccessSection(std::uint64_t generation);
    void buildAllFoldersSection();
    void getSubfoldersForNode(const NodePtr& node);
    void searchWithTermFromField();
    void searchFinished(const std::string& term, const std::optional<brv::Error>& error);

    void reloadBrowse();
    std::vector<FolderPickerItem> browseSections();
    FolderPickerItem itemForNode(const NodePtr& node, bool inQuickAccess);
    void showSearchResults();
    void reloadSearch(std::vector<FolderPickerRow> rows);

    void choose(const std::optional<std::string>& folderId);
    void cancel();
    bool stale(std::uint64_t generation) const { return mode_ == 0 || generation != browseGeneration_; }

    Environment env_;
    BRVFolderPickerOwner& owner_;
    const bool offlineRecordingOptionEnabled_;
    BRVFolderPickerView* view_ = nullptr;
    // Callbacks of the model and the clock hold this weakly: the picker may go first.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    int mode_ = 0;
    std::optional<std::string> createFolderURL_;

    // Browse: the sections' rows, made again by refreshing.
    bool browseBuilt_ = false;
    std::uint64_t browseGeneration_ = 0;
    NodeList quickAccess_;
    NodePtr ownFolderNode_;
    NodeList allFolders_;
    const NodePtr quickAccessSection_ = std::make_shared<BRVFolderNode>();
    const NodePtr allFoldersSection_ = std::make_shared<BRVFolderNode>();
    const NodePtr errorSentinel_ = std::make_shared<BRVFolderNode>(BRVFolder{});
    std::set<const BRVFolderNode*> subfoldersBeingFetched_;
    std::map<const void*, Known> browseRows_;
    const void* selectedBrowseRow_ = nullptr;

    // Search.
    std::string searchText_;
    std::unique_ptr<brv::Timer> searchInputDelayTimer_;
    std::uint64_t searchGeneration_ = 0;
    std::vector<FolderPickerRow> searchRows_;
    std::optional<std::size_t> selectedSearchRow_;
};

}  // namespace brivaro
