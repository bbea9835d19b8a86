/*
 * Runs a drop-down folder picker with two faces, a tree to browse and a list of search results,
 * and reports the chosen folder or a cancel to its owner. Folder data comes from the model in
 * pages; each page is turned into rows, which are remembered in browseRows_ or searchRows_ and
 * handed to the view. The view reports clicks and selections back as node keys or row numbers,
 * which are looked up there. Model callbacks can outlive a rebuild, a closing or the controller
 * itself, so they check alive_, a generation counter and mode_ before they act. Choosing or
 * cancelling does not close the picker: that happens when dismissView() is called.
 */
#include "recorder/App/BRVFolderPickerController.h"

#include <QString>

#include <algorithm>

#include "Groundwork/BRVAssert.h"
#include "Groundwork/BRVLog.h"
#include "dispatch/MainThread.h"
#include "recorder/App/FolderPickerRows.h"
#include "recorder/Services/LoginController.h"

namespace brivaro {

namespace {

// Values of mode_ while the picker is open. Zero has no name here and means closed; most input
// handlers test for it first.
constexpr int kBrowse = 1;
constexpr int kSearch = 2;
constexpr const char* kCreateFolderPage = "/Brivaro/Pages/Sessions/List.aspx#modalPage=CreateFolder";

std::string describe(const brv::Error& error) { return error.localizedDescription(); }

// Counts code points, not bytes: "é" takes two bytes in UTF-8 but counts as one, and so does an
// emoji that needs two UTF-16 units. The minimum search length depends on this.
std::size_t characters(const std::string& text) { return std::size_t(QString::fromStdString(text).toUcs4().size()); }

}  // namespace

BRVFolderPickerController::BRVFolderPickerController(Environment environment, BRVFolderPickerOwner& owner,
                                                     bool offlineRecordingOptionEnabled)
    : env_(std::move(environment)), owner_(owner), offlineRecordingOptionEnabled_(offlineRecordingOptionEnabled) {
    BRV_CHECK_ON_MAIN_QUEUE();
    BRV_ASSERT(env_.model && env_.loginController && env_.clock,
               "BRVFolderPickerController needs the folders model, the sign-in coordinator and a clock");
    // Decided once, at construction. Without a sign-in at that moment the URL stays empty, and
    // presentView() then passes no link text to the view.
    if (env_.loginController->loggedIn())
        createFolderURL_ = "https://" + env_.loginController->server() + kCreateFolderPage;
}

BRVFolderPickerController::~BRVFolderPickerController() { dismissView(); }

// The view is not owned. presentView() refuses to open without one, but while the picker is open
// switchToMode(), selectOfflineRecording(), mouseDown() and keyDown() use it unchecked, so it has
// to stay set until dismissView() has run.
void BRVFolderPickerController::setView(BRVFolderPickerView* view) { view_ = view; }

// The search field stays in the button's coordinates, while the drop-down is moved to screen
// coordinates by adding the window's position. With the window at (100, 200) and a button {10, 20,
// 200, 24}, the field is {13, 21, 180, 24}. A drop-down 180 wide and 200 high then starts at (114,
// 242) and is widened to 193, the button's width less 7.
FolderPickerPlacement BRVFolderPickerController::placement(const FolderPickerPlacementInput& input) {
    const FolderPickerRect& button = input.button;
    FolderPickerPlacement placement;
    placement.searchField = {button.x + 3, button.y + 1, button.width - button.height + 4, button.height};
    const int left = input.windowX + placement.searchField.x;
    const int top = input.windowY + placement.searchField.y;
    const int height = input.dropDownHeight;
    FolderPickerRect dropDown{left + 1, top + placement.searchField.height - 3,
                              std::max(input.dropDownWidth, button.width - 7), height};
    // The drop-down's lower left corner must lie on the screen.
    const FolderPickerRect& screen = input.screen;
    // Touching the lower screen edge exactly still counts as fitting. In the example above the
    // bottom is 242 + 200 = 442; on a screen 400 high that is too low, so the drop-down moves
    // above the field, to y = 221 - 200 = 21.
    const int bottom = dropDown.y + height;
    const bool onScreen = dropDown.x >= screen.x && dropDown.x < screen.x + screen.width && bottom > screen.y &&
                          bottom <= screen.y + screen.height;
    if (!onScreen) {
        dropDown.y = top - height;
        placement.above = true;
    }
    placement.dropDown = dropDown;
    return placement;
}

std::string BRVFolderPickerController::displayNameForFolder(const BRVFolder& folder) {
    return folderpicker::displayName(folder);
}

// --- Presenting and modes -----------------------------------------------

void BRVFolderPickerController::presentView() {
    BRV_CHECK_ON_MAIN_QUEUE();
    // A second call while the picker is open does nothing, so the current face and search stay as
    // they are.
    if (!view_ || mode_ != 0) return;
    view_->showOfflineRecordingOption(offlineRecordingOptionEnabled_);
    view_->showCreateFolderLink(createFolderURL_ ? std::optional<std::string>(folderpicker::texts().createNewFolder)
                                                 : std::nullopt);
    view_->showPicker(placement(view_->placementInput()));
    // The mode has to be set before any listing starts, because the progress callbacks treat mode
    // 0 as a closed picker and throw their partial results away.
    switchToMode(kBrowse);
    // Quick Access is fetched on every opening; the folder tree stays cached.
    env_.model->flushMyFolder();
    env_.model->flushRecentFolders();
    if (!browseBuilt_) buildBrowseView();
}

// Clears the mode before hiding, so that any input event caused by the hiding finds the picker
// already closed. It may be called repeatedly, and the owner is not notified.
void BRVFolderPickerController::dismissView() {
    BRV_CHECK_ON_MAIN_QUEUE();
    if (mode_ == 0) return;
    searchInputDelayTimer_.reset();
    mode_ = 0;
    if (view_) view_->hidePicker();
}

void BRVFolderPickerController::switchToMode(int mode) {
    if (mode == mode_) return;
    mode_ = mode;
    // Returning to browsing drops the pending search and its rows. A search already under way ends
    // at its next page, because it requires kSearch. Typing on within a search does not come this
    // far, since the mode is unchanged.
    if (mode == kBrowse) {
        searchInputDelayTimer_.reset();
        reloadSearch({});
        view_->showFace(FolderPickerFace::Browse);
        view_->focusSearchField();
    } else {
        view_->showFace(FolderPickerFace::Search);
    }
}

// --- Browse ---------------------------------------------------------------

void BRVFolderPickerController::buildBrowseView() {
    browseBuilt_ = true;
    // Callbacks of an earlier build carry the old number and are ignored from here on, so they
    // cannot write into the lists cleared below.
    ++browseGeneration_;
    quickAccess_.clear();
    ownFolderNode_.reset();
    allFolders_.clear();
    subfoldersBeingFetched_.clear();
    reloadBrowse();
    buildQuickAccessSection();
    buildAllFoldersSection();
}

// Starts whichever of the two fetches is still needed. Both callbacks end in
// completeQuickAccessSection(), which does nothing until both results are there, so the order in
// which they arrive does not matter. As long as one is missing, the section stays empty.
void BRVFolderPickerController::buildQuickAccessSection() {
    BRVFoldersModel& model = *env_.model;
    const std::uint64_t generation = browseGeneration_;
    if (model.myFolder() && model.recentFolders()) return completeQuickAccessSection(generation);
    const std::weak_ptr<int> alive = alive_;
    if (!model.myFolder()) {
        model.fetchMyFolder([this, alive, generation](const std::optional<brv::Error>& error) {
            if (error)
                groundwork::BRVLog("%s - Failed to fetch My Folder.  Error = %s", "fetchMyFolder",
                                   describe(*error).c_str());
            if (!alive.expired()) completeQuickAccessSection(generation);
        });
    }
    if (!model.recentFolders()) {
        model.fetchRecentFoldersWithCount(kRecentFolderCount, [this, alive, generation](const auto& error) {
            if (error)
                groundwork::BRVLog("%s - Failed to fetch recent folders.  Error = %s", "fetchRecentFoldersWithCount",
                                   describe(*error).c_str());
            if (!alive.expired()) completeQuickAccessSection(generation);
        });
    }
}

void BRVFolderPickerController::completeQuickAccessSection(std::uint64_t generation) {
    const BRVFoldersModel& model = *env_.model;
    // The test for a filled list keeps a second callback from adding the same folders again.
    if (stale(generation) || !model.myFolder() || !model.recentFolders() || !quickAccess_.empty()) return;
    const std::optional<BRVFolder>& own = model.myFolder()->representedObject();
    const std::optional<std::string> ownId = own ? own->ID : std::nullopt;
    const std::optional<SimpleSessionGroup>& selected = owner_.selectedSessionGroup();
    const std::optional<std::string> selectedId = selected ? selected->publicID : std::nullopt;
    // The order is the selected folder, the recent ones, then the user's own, each ID once. With
    // recent folders A, B and C, own folder B and selection C, the loop keeps only A, B is
    // appended and C is put in front: C, A, B. If B is also the selection, the result is A, C, B.
    for (const NodePtr& recent : *model.recentFolders()) {
        const std::optional<BRVFolder>& folder = recent->representedObject();
        if (folder && folder->ID != ownId && (!selected || folder->ID != selectedId)) quickAccess_.push_back(recent);
    }
    if (own) {
        // Remembered by pointer so that itemForNode() can recognise it: it is the one Quick Access
        // entry that can be expanded.
        ownFolderNode_ = model.myFolder();
        quickAccess_.push_back(ownFolderNode_);
    }
    if (selected && selectedId != ownId) {
        // This node is made from the owner's selection instead of being looked up in the model, so
        // its flags are set by hand.
        BRVFolder chosen;
        chosen.ID = selectedId;
        chosen.name = selected->displayName();
        chosen.isEnumerable = true;
        chosen.userCanCreateSessions = true;
        quickAccess_.insert(quickAccess_.begin(), std::make_shared<BRVFolderNode>(chosen));
    }
    reloadBrowse();
}

void BRVFolderPickerController::buildAllFoldersSection() {
    const std::shared_ptr<BRVFoldersModel>& model = env_.model;
    // Any list found in the model is taken as complete. That is why a listing broken off below
    // must flush its partial list.
    if (model->rootFolders()) {
        allFolders_ = *model->rootFolders();
        return reloadBrowse();
    }
    const std::uint64_t generation = browseGeneration_;
    const std::weak_ptr<int> alive = alive_;
    // The list this listing fills: the model's only while no newer listing replaced it.
    auto list = std::make_shared<std::weak_ptr<BRVFoldersModel::NodeList>>();
    auto ours = [model, list] { return model->rootFolders() && model->rootFolders() == list->lock(); };
    // The list is noted only after this call returns, and until then ours() is false. The
    // callbacks therefore count on not being run from inside the call.
    model->fetchRootFoldersWithProgress(
        [this, alive, generation, model, ours](std::size_t) {
            // A newer listing has replaced the list, so this one stops and leaves the model alone.
            if (!ours()) return false;
            // Nobody is watching any more. The half-filled list is removed, or a later build would
            // show it as the whole tree.
            if (alive.expired() || mode_ == 0) {
                model->flushRootFolders();
                return false;
            }
            if (generation != browseGeneration_) return false;
            allFolders_ = *model->rootFolders();
            reloadBrowse();
            return true;
        },
        [this, alive, generation, model, ours](const std::optional<brv::Error>& error) {
            if (!error) return;
            groundwork::BRVLog("%s - Failed to fetch root folders.  Error = %s", "fetchRootFoldersWithProgress",
                               describe(*error).c_str());
            // Worked out before the flush, because ours() is false afterwards. A model with no
            // list at all also counts as current, so the error still gets shown when the list was
            // dropped in the meantime.
            const bool current = ours() || !model->rootFolders();
            if (ours()) model->flushRootFolders();
            if (alive.expired() || !current || stale(generation)) return;
            allFolders_ = {errorSentinel_};
            reloadBrowse();
        });
    *list = model->rootFolders();
}

void BRVFolderPickerController::getSubfoldersForNode(const NodePtr& node) {
    // The insertion fails when the node is already in the set, so expanding it again during a
    // fetch starts no second one. The callbacks hold the node itself, which keeps this raw pointer
    // valid as a key.
    if (!subfoldersBeingFetched_.insert(node.get()).second) return;
    const std::uint64_t generation = browseGeneration_;
    const std::weak_ptr<int> alive = alive_;
    env_.model->fetchChildFoldersForParentFolder(
        node,
        [this, alive, generation, node](std::size_t) {
            if (alive.expired() || mode_ == 0) {
                // Partial children are removed, because browseRowWillExpand() fetches only for a
                // node without any and would otherwise take them for the full set.
                node->mutableChildNodes().clear();
                return false;
            }
            if (generation != browseGeneration_) return false;
            reloadBrowse();
            return true;
        },
        [this, alive, generation, node](const std::optional<brv::Error>& error) {
            if (alive.expired()) return;
            // Done on success and failure alike, and before the generation test, so the node does
            // not stay marked as being fetched.
            subfoldersBeingFetched_.erase(node.get());
            if (!error) return;
            groundwork::BRVLog("%s - Failed to fetch subfolders for folder %s.  Error = %s",
                               "fetchChildFoldersForParentFolder",
                               node->representedObject() ? node->representedObject()->description().c_str() : "(null)",
                               describe(*error).c_str());
            node->mutableChildNodes() = {errorSentinel_};
            if (!stale(generation)) reloadBrowse();
        });
}

void BRVFolderPickerController::reloadBrowse() {
    if (!view_) return;
    view_->reloadBrowseItems(browseSections());
    // Keys are node addresses, so the selection survives a reload as long as its node is still
    // shown. Clearing it otherwise is what lets searchFieldCommand() look it up with at() without
    // an exception.
    if (!browseRows_.count(selectedBrowseRow_)) selectedBrowseRow_ = nullptr;
}

// Besides building the tree for the view, this refills browseRows_ from scratch. The entries hold
// their nodes, so the raw keys given to the view stay valid until the next reload.
std::vector<FolderPickerItem> BRVFolderPickerController::browseSections() {
    browseRows_.clear();
    std::vector<FolderPickerItem> sections;
    const std::pair<const NodePtr*, const NodeList*> parts[] = {{&quickAccessSection_, &quickAccess_},
                                                                {&allFoldersSection_, &allFolders_}};
    for (const auto& [section, children] : parts) {
        FolderPickerItem item;
        item.key = section->get();
        item.row = folderpicker::plainRow(FolderPickerRowKind::SectionHeader, section == &quickAccessSection_
                                                                                  ? folderpicker::texts().quickAccess
                                                                                  : folderpicker::texts().allFolders);
        item.expandable = true;
        item.isGroup = true;
        for (const NodePtr& child : *children) {
            FolderPickerItem row = itemForNode(child, section == &quickAccessSection_);
            if (row.key) item.children.push_back(std::move(row));
        }
        browseRows_[item.key] = Known{*section, item.row, true};
        sections.push_back(std::move(item));
    }
    return sections;
}

// Builds the row of a node and, recursively, those of the children loaded so far, and records each
// in browseRows_. The fetching and error placeholders are recognised by identity, not by content.
// A node with nothing to show returns an item with a null key, which the callers leave out.
FolderPickerItem BRVFolderPickerController::itemForNode(const NodePtr& node, bool inQuickAccess) {
    FolderPickerItem item;
    if (node == env_.model->fetchingSentinel()) {
        item.row = folderpicker::plainRow(FolderPickerRowKind::Progress);
    } else if (node == errorSentinel_) {
        item.row = folderpicker::plainRow(FolderPickerRowKind::Error, folderpicker::texts().fetchFailed);
    } else if (node->representedObject()) {
        const BRVFolder& folder = *node->representedObject();
        // Recent and chosen folders stand alone: their place in the tree is named instead.
        const bool standsAlone = inQuickAccess && node != ownFolderNode_;
        item.row = folderpicker::folderRow(folder, standsAlone);
        // Taken from the folder's flag and not from its loaded children, so that a folder can be
        // expanded before its subfolders have been fetched.
        item.expandable = !standsAlone && folder.hasAccessibleChildren;
        item.showsDisclosure = item.expandable;
        for (const NodePtr& child : node->childNodes()) {
            FolderPickerItem row = itemForNode(child, false);
            if (row.key) item.children.push_back(std::move(row));
        }
    } else {
        return item;
    }
    item.key = node.get();
    browseRows_[item.key] = Known{node, item.row, item.expandable};
    return item;
}

void BRVFolderPickerController::browseSelectionChanged(const void* key) {
    const auto found = browseRows_.find(key);
    // An unknown key or a row that cannot be chosen clears the selection, so Return has nothing to
    // act on.
    selectedBrowseRow_ = found != browseRows_.end() && found->second.row.selectable ? key : nullptr;
}

void BRVFolderPickerController::browseRowClicked(const void* key) {
    const auto found = browseRows_.find(key);
    // A click can refer to a row that a reload has just removed; it is ignored.
    if (found == browseRows_.end() || !found->second.row.selectable) return;
    selectedBrowseRow_ = key;
    choose(found->second.row.folderId);
}

void BRVFolderPickerController::browseRowWillExpand(const void* key) {
    const auto found = browseRows_.find(key);
    if (found == browseRows_.end() || !found->second.expandable) return;
    // Copied, because a reload clears browseRows_ and would leave a reference into it dangling.
    const NodePtr node = found->second.node;
    if (node->representedObject() && node->representedObject()->hasAccessibleChildren && node->childNodes().empty())
        getSubfoldersForNode(node);
}

// --- Search ---------------------------------------------------------------

void BRVFolderPickerController::searchTextChanged(const std::string& text) {
    if (mode_ == 0) return;
    searchText_ = text;
    // No characters return to browsing, one leaves the face as it is, and two or more show the
    // search face and start the delay.
    const std::size_t length = characters(text);
    if (length == 0) return switchToMode(kBrowse);
    if (length < 2) return;
    switchToMode(kSearch);
    // Replacing the timer drops the one set by the previous keystroke, so the search begins only
    // once typing has paused for kSearchDelay.
    searchInputDelayTimer_ =
        brv::dispatch::scheduleOnce(*env_.clock, brv::Clock::Seconds(kSearchDelay), brv::dispatch::mainQueue(),
                                    [this, alive = std::weak_ptr<int>(alive_)] {
                                        if (!alive.expired()) searchWithTermFromField();
                                    });
}

void BRVFolderPickerController::searchWithTermFromField() {
    const std::string term = searchText_;
    // The number tells apart two searches for the same text, for example after a refresh, which
    // comparing the terms could not do.
    const std::uint64_t generation = ++searchGeneration_;
    const std::weak_ptr<int> alive = alive_;
    // A page for an older text, or after the picker left the search, ends that search unseen.
    auto current = [this, alive, term, generation] {
        // The liveness test comes first, because the tests after it read members of the
        // controller.
        return !alive.expired() && mode_ == kSearch && searchText_ == term && generation == searchGeneration_;
    };
    env_.model->fetchFolderSearchResultsForTerm(
        term,
        [this, current](std::size_t) {
            if (!current()) return false;
            showSearchResults();
            return true;
        },
        [this, current, term](const std::optional<brv::Error>& error) {
            if (current()) searchFinished(term, error);
        });
}

// On success with results there is nothing left to do, as the progress callback has already shown
// them. An error replaces even the pages shown so far with a single error row.
void BRVFolderPickerController::searchFinished(const std::string& term, const std::optional<brv::Error>& error) {
    if (error) {
        groundwork::BRVLog("%s - Failed to fetch search results for search term '%s'.  Error = %s",
                           "fetchFolderSearchResultsForTerm", term.c_str(), describe(*error).c_str());
        return reloadSearch({folderpicker::plainRow(FolderPickerRowKind::Error, folderpicker::texts().fetchFailed)});
    }
    const auto& results = env_.model->searchResults();
    if (!results || results->empty())
        reloadSearch({folderpicker::plainRow(FolderPickerRowKind::NoResults,
                                             folderpicker::fill(folderpicker::texts().noMatches, term))});
}

void BRVFolderPickerController::showSearchResults() {
    std::vector<FolderPickerRow> rows;
    if (const auto& results = env_.model->searchResults())
        for (const auto& result : *results) {
            // An entry that holds no folder stands for the part still being searched. Each result
            // gives one row, so row numbers match positions in the results.
            const auto* folder = std::get_if<BRVFolder>(&result);
            rows.push_back(
                folder ? folderpicker::searchRow(*folder, searchText_)
                       : folderpicker::plainRow(FolderPickerRowKind::Progress, folderpicker::texts().searching));
        }
    reloadSearch(std::move(rows));
}

void BRVFolderPickerController::reloadSearch(std::vector<FolderPickerRow> rows) {
    searchRows_ = std::move(rows);
    // Keeps the index within the new rows: with two rows left, a selection of 3 is cleared while 1
    // stays.
    if (selectedSearchRow_ && *selectedSearchRow_ >= searchRows_.size()) selectedSearchRow_.reset();
    if (view_) view_->reloadSearchRows(searchRows_);
}

// Stored without a range check, and searchFieldCommand() indexes searchRows_ with it. The view
// must therefore pass a row of the list it was last given, or nothing.
void BRVFolderPickerController::searchSelectionChanged(std::optional<std::size_t> row) { selectedSearchRow_ = row; }

void BRVFolderPickerController::searchRowClicked(std::size_t row) {
    if (row >= searchRows_.size() || !searchRows_[row].selectable) return;
    selectedSearchRow_ = row;
    choose(searchRows_[row].folderId);
}

// --- Buttons --------------------------------------------------------------

void BRVFolderPickerController::selectOfflineRecording() {
    if (mode_ == 0) return;
    view_->deselectAll();
    selectedBrowseRow_ = nullptr;
    selectedSearchRow_.reset();
    // No folder ID stands for offline recording.
    choose(std::nullopt);
}

void BRVFolderPickerController::refresh() {
    if (mode_ == kBrowse) {
        // The lists are flushed before the rebuild, because buildBrowseView() would otherwise take
        // the model's cached ones and fetch nothing.
        env_.model->flushMyFolder();
        env_.model->flushRecentFolders();
        env_.model->flushRootFolders();
        buildBrowseView();
    } else if (mode_ == kSearch) {
        env_.model->flushSearchResults();
        // Treats the unchanged text as newly typed, so the search is repeated after the usual
        // delay and under a new generation.
        searchTextChanged(searchText_);
    }
}

void BRVFolderPickerController::createNewFolder() {
    // The cached tree would not contain the folder about to be created. The rows on screen stay,
    // since allFolders_ is a copy, but a listing still running sees that its list is gone and
    // stops.
    env_.model->flushRootFolders();
    if (createFolderURL_ && env_.openUrl) env_.openUrl(*createFolderURL_);
}

// --- Clicks and keys ------------------------------------------------------

bool BRVFolderPickerController::mouseDown(FolderPickerClickPlace place) {
    // True lets the event go on to its usual target, false means the picker has used it up. A
    // closed picker lets everything through.
    if (mode_ == 0) return true;
    switch (place) {
    case FolderPickerClickPlace::DropDown: view_->focusDropDown(); return true;
    case FolderPickerClickPlace::SearchField: return true;
    case FolderPickerClickPlace::Elsewhere: break;
    }
    cancel();
    return false;
}

bool BRVFolderPickerController::keyDown(FolderPickerKey key) {
    if (mode_ == 0) return true;
    if (key == FolderPickerKey::Escape) {
        // The search field clears itself, which returns to browsing.
        if (mode_ == kSearch && !searchText_.empty()) return true;
        cancel();
        return false;
    }
    if (key == FolderPickerKey::Tab) {
        // Only the focus is moved here; the key itself is still passed on.
        const FolderPickerFocus focus = view_->focus();
        if (focus == FolderPickerFocus::SearchField)
            view_->focusDropDown();
        else if (focus == FolderPickerFocus::RefreshButton)
            view_->focusSearchField();
    }
    return true;
}

FolderPickerKeyAnswer BRVFolderPickerController::searchFieldCommand(FolderPickerKey key) {
    if (mode_ == 0) return FolderPickerKeyAnswer::NotHandled;
    if (key == FolderPickerKey::Escape) {
        if (!searchText_.empty()) return FolderPickerKeyAnswer::NotHandled;
        cancel();
        return FolderPickerKeyAnswer::Handled;
    }
    const bool vertical = key == FolderPickerKey::Up || key == FolderPickerKey::Down;
    const bool horizontal = key == FolderPickerKey::Left || key == FolderPickerKey::Right;
    if (mode_ == kBrowse) {
        // While browsing, all four arrows go to the tree. In a search only Up and Down go to the
        // list, and Left and Right remain with the text field.
        if (vertical || horizontal) return FolderPickerKeyAnswer::HandToList;
        if (key != FolderPickerKey::Return || !selectedBrowseRow_) return FolderPickerKeyAnswer::NotHandled;
        choose(browseRows_.at(selectedBrowseRow_).row.folderId);
        return FolderPickerKeyAnswer::Handled;
    }
    if (vertical) return FolderPickerKeyAnswer::HandToList;
    if (key != FolderPickerKey::Return) return FolderPickerKeyAnswer::NotHandled;
    if (selectedSearchRow_ && searchRows_[*selectedSearchRow_].selectable)
        choose(searchRows_[*selectedSearchRow_].folderId);
    // Return is used up during a search even when no selectable row is marked, so it has no other
    // effect in the field.
    return FolderPickerKeyAnswer::Handled;
}

void BRVFolderPickerController::applicationResignedActive() {
    if (mode_ != 0) cancel();
}

// The chooser drops the picker from inside these calls, so they never run
// inside the view's own handling of the input.
void BRVFolderPickerController::choose(const std::optional<std::string>& folderId) {
    // The ID is captured by value, because the reference may point into rows that a reload
    // replaces before this runs. The mode is tested at that later moment: if a click and a cancel
    // are both queued and the owner closes the picker on the first, the second does nothing.
    brv::dispatch::mainQueue().async([this, alive = std::weak_ptr<int>(alive_), folderId] {
        if (!alive.expired() && mode_ != 0) owner_.folderPickerDidSelectFolderWithID(folderId);
    });
}

void BRVFolderPickerController::cancel() {
    brv::dispatch::mainQueue().async([this, alive = std::weak_ptr<int>(alive_)] {
        if (!alive.expired() && mode_ != 0) owner_.folderPickerDidCancel();
    });
}

}  // namespace brivaro
